// Reading files into a Picture (typed, then by recognition) and writing them back out.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "codecs/io/byte_stream.h"
#include "codecs/formats.h"
#include "picture/picture.h"

// Reads the file at `path` as `id`; when that fails (or id is 0) tries every reader in
// recognition order. False without touching lastError when the file cannot be opened.
bool LoadFile(Picture& picture, const std::string& path, int32_t id);

// Writes the picture to `path` as `id`. The copy is written to a temporary file beside the
// target and renamed over it only when the writer succeeded, so a failed write leaves
// neither a partial file nor a damaged older file behind.
bool SaveFile(Picture& picture, const std::string& path, int32_t id);

bool Decode(Picture& picture, ByteStream* file, int32_t id);
bool Encode(Picture& picture, ByteStream* file, int32_t id);
bool Decode(Picture& picture, FILE* file, int32_t id);
bool Encode(Picture& picture, FILE* file, int32_t id);

// True when a write must not go on (no stream, or a picture without pixels); sets the text.
bool WriterPrecheck(Picture& picture, ByteStream* file);

// Runs `write` on a temporary file in the target's folder and renames it to `path` when
// `write` returned true and every byte reached the disk; otherwise removes the temporary
// file and leaves `path` as it was. False when the temporary file cannot be made.
bool WriteFileReplacing(const std::string& path, const std::function<bool(ByteStream&)>& write);
