// The window program, started by the pixtrim command (or the desktop) when the window is
// wanted: `pixtrim-window [--size N] [--prefix | --subfolder] [--] [FILE...]`.
#include "pixtrim_app.h"

int main(int argc, char** argv) { return RunWindow(argc, argv); }
