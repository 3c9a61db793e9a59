// The command-line front end: parses the arguments and runs the shrink run without a window.
#pragma once

// Returns the process exit status.
int RunCommandLine(int argc, char** argv);
