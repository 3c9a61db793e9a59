// Work run in a child process: a hang, a crash or a lost privilege stays there.
#pragma once

#include <functional>

namespace support {

// Runs `work` in a child process and returns its exit code (-1 when it did not exit normally).
int RunInChild(const std::function<int()>& work);

// Root reads and writes past every permission: a child that must meet them gives up root
// for an ordinary user (nobody) first. True when it runs as an ordinary user afterwards.
bool GiveUpRoot();

// What a child returns when GiveUpRoot failed, for the test to skip.
inline constexpr int kCannotGiveUpRoot = 100;

}  // namespace support
