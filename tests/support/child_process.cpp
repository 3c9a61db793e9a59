/*
 * Runs a test's work in a forked child, and turns a root process into an ordinary one.
 */
#include "support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace support {

int RunInChild(const std::function<int()>& work) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool GiveUpRoot() {
  if (::geteuid() != 0) return true;
  // The group goes first: once root is gone, setgid would be refused.
  return ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

}  // namespace support
