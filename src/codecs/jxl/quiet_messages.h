// libjxl's own lines on stderr (quiet_messages.cpp).
#pragma once

// Keeps the lines libjxl prints of its own out of the program's stderr. Called where a decoder
// is made; it also links the interposed functions into every program that reads JPEG XL.
void QuietLibjxlMessages();
