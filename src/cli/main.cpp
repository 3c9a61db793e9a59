#include <cstdio>

int main(int argc, char**) {
  if (argc < 2) {
    std::printf("usage: pixtrim [--size N] [--prefix | --subfolder | --output-dir DIR] [--quiet] FILE...\n");
    return 0;
  }
  std::fprintf(stderr, "pixtrim: the command line is not built yet\n");
  return 2;
}
