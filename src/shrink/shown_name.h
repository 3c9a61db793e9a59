// File names and reasons as they are shown to the user: a name may hold any byte but "/" and
// NUL, and control characters sent raw to a terminal can erase lines, move the cursor or
// retitle the window; a newline would split one report into several.
#pragma once

#include <string>
#include <string_view>

// The text with every control character (C0, DEL, C1) and every byte that is not part of
// valid UTF-8 written as \xHH; everything else is kept.
std::string ShownText(std::string_view text);
