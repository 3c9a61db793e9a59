// The one harness every fuzz target and the corpus replay share: decode arbitrary bytes as a
// picture type id (0 = recognition), then resize what was read and write it in every format.
// Along the way it checks that recognition's signature checks never rule out a file that
// the reader they stand for accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Pictures larger than this many pixels are refused by Create while fuzzing. Every reader
// checks its header's sizes before Create, so the limit hides no size arithmetic; it keeps a
// tiny file that claims millions of pixels from costing a quarter of a second per run (at
// 16 million pixels a fuzzer spends most of its time filling and resizing such pictures).
inline constexpr uint64_t kFuzzAreaLimit = 1024 * 1024;

void FuzzDecodeAndReencode(int32_t id, const uint8_t* data, size_t size);

// The fuzz target and corpus folder of recognition.
inline constexpr const char* kRecognitionTarget = "any";

// The name of a format's fuzz target and corpus folder: its table name in lower case.
std::string FuzzName(int32_t id);
// The id a fuzz target or corpus folder name stands for (0 for recognition).
std::optional<int32_t> FuzzIdFor(const std::string& name);
