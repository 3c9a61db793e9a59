// Pictures stored as grids of tiles, as phones store their photos: shrunk a row of tiles at a
// time, they give the copy of the whole read byte for byte (turned as the grid says), also
// where the whole read would be refused for its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/library_threads.h"
#include "codecs/picture_files.h"
#include "picture/size_gate.h"
#include "shrink/shrink.h"
#include "support/heif_grid.h"
#include "support/lending_share.h"
#include "support/memory_codec.h"
#include "support/memory_limit.h"
#include "support/pictures.h"
#include "support/shrunk_read.h"

namespace {

using support::Bytes;
using support::GridPlan;

constexpr uint32_t kTile = 64;

std::function<PictureSize(PictureSize)> LongerSideTo(int32_t size) {
  return [size](PictureSize full) {
    const TargetSize target = ComputeTargetSize(full.width, full.height, size);
    return PictureSize{target.width, target.height};
  };
}

enum class Drawn { Colour, Grey, GreyInColour };

// The tiles of one drawn picture, each coded by the writer: grey ones without colour, grey
// pixels drawn in colour with it.
std::vector<Bytes> Tiles(const GridPlan& plan, Drawn drawn = Drawn::Colour) {
  std::vector<Bytes> tiles;
  for (uint32_t row = 0; row < plan.rows; ++row)
    for (uint32_t column = 0; column < plan.columns; ++column) {
      const uint32_t left = column * kTile, top = row * kTile;
      Picture tile;
      const auto level = [&](uint32_t x, uint32_t y) { return uint8_t((left + x) * 3 + top + y); };
      if (drawn == Drawn::Grey) {
        support::DrawGrey(tile, kTile, kTile, level);
      } else if (drawn == Drawn::GreyInColour) {
        support::DrawRgb(tile, kTile, kTile, [&](uint32_t x, uint32_t y) {
          return support::Rgb(level(x, y), level(x, y), level(x, y));
        });
      } else {
        support::DrawRgb(tile, kTile, kTile, [&](uint32_t x, uint32_t y) {
          return support::Rgb(uint8_t(2 * (left + x)), uint8_t(255 - 2 * (top + y)), uint8_t((left + x) ^ (top + y)));
        });
      }
      tiles.push_back(support::Encoded(tile, plan.avif ? type_id::kAvif : type_id::kHeic));
    }
  return tiles;
}

bool ReadWholeAndScale(Picture& picture, const Bytes& bytes, int32_t id, int32_t size) {
  MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
  if (!Decode(picture, &in, id)) return false;
  const PictureSize target = LongerSideTo(size)({picture.Width(), picture.Height()});
  return picture.ScaleTo(target.width, target.height);
}

using support::LendingShare;

// The shrinking read, with `lent` threads lent to it: a row's tiles are then decoded side by
// side.
StreamedOutcome ReadStreamed(Picture& picture, const Bytes& bytes, int32_t id, int32_t size, int lent = 0,
                             int* taken = nullptr) {
  MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
  LendingShare share(lent);
  const ScopedThreadShare lending(lent > 0 ? &share : nullptr);
  const StreamedOutcome outcome = support::ShrinkWhileDecoding(picture, in, *FormatForId(id), LongerSideTo(size));
  if (taken) *taken = share.taken;
  return outcome;
}

// With or without threads lent for its tiles.
constexpr int kLentThreads[] = {0, 3};

TEST(HeifGrid, GivesTheCopyOfTheWholeRead) {
  const struct {
    const char* name;
    GridPlan plan;
    Drawn drawn;
  } cases[] = {
      // The canvas cut at the right and at the bottom, as phones cut 512-pixel tiles.
      {"CutCanvas", {3, 2, 170, 100, 0, false}, Drawn::Colour},
      {"TurnedQuarterLeft", {3, 2, 170, 100, 1, false}, Drawn::Colour},
      {"TurnedHalf", {3, 2, 170, 100, 2, false}, Drawn::Colour},
      {"TurnedQuarterRight", {3, 2, 170, 100, 3, false}, Drawn::Colour},
      {"OneColumn", {1, 3, 64, 150, 0, false}, Drawn::Colour},
      {"Grey", {3, 2, 170, 100, 0, false}, Drawn::Grey},
      {"Avif", {2, 2, 120, 100, 0, true}, Drawn::Colour},
      {"AvifTurned", {2, 2, 120, 100, 3, true}, Drawn::Colour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t id = c.plan.avif ? type_id::kAvif : type_id::kHeic;
    const Bytes file = support::HeifGrid(c.plan, Tiles(c.plan, c.drawn));
    Picture whole;
    ASSERT_TRUE(ReadWholeAndScale(whole, file, id, 41)) << whole.LastError();
    for (const int lent : kLentThreads) {
      SCOPED_TRACE(lent);
      Picture streamed;
      int taken = 0;
      ASSERT_EQ(ReadStreamed(streamed, file, id, 41, lent, &taken).result, StreamedResult::Read);
      support::ExpectSameCopy(streamed, whole);
      EXPECT_EQ(taken > 0, lent > 0 && c.plan.columns > 1) << "a row of tiles asks for threads";
    }
  }
}

// A grid coded in colour whose pixels are all grey is a grey picture to the whole read, shrunk
// another way: the rows decline once that is known, and the whole read makes the copy.
TEST(HeifGrid, LeavesAnAllGreyPictureInColourToTheWholeRead) {
  const GridPlan plan{2, 2, 100, 90, 0, false};
  const Bytes file = support::HeifGrid(plan, Tiles(plan, Drawn::GreyInColour));
  Picture whole, streamed;
  ASSERT_TRUE(ReadWholeAndScale(whole, file, type_id::kHeic, 30)) << whole.LastError();
  EXPECT_EQ(whole.BitCount(), 8u);
  EXPECT_EQ(ReadStreamed(streamed, file, type_id::kHeic, 30).result, StreamedResult::NotThisWay);
}

using support::MemoryLimit;

// A grid larger than a whole read may hold is shrunk within the limit (the file, a row of
// tiles, one tile's decode); the whole read refuses it as it always did. Two tiles coded once
// stand for all of them.
TEST(HeifGrid, LargerThanTheWholeReadMayHoldIsShrunkRowOfTilesByRowOfTiles) {
  const GridPlan plan{25, 10, 1580, 630, 0, false};
  GridPlan coded = plan;
  coded.columns = 2;
  coded.rows = 1;
  const Bytes file = support::HeifGrid(plan, Tiles(coded));
  Picture whole;
  ASSERT_TRUE(ReadWholeAndScale(whole, file, type_id::kHeic, 200)) << whole.LastError();

  const MemoryLimit limit(2500 * 1024);
  Picture refused;
  MemoryStream in = ReadOnlyMemory(file.data(), file.size());
  EXPECT_FALSE(Decode(refused, &in, type_id::kHeic));
  // Lent threads too: the limit leaves room for one tile's decode at a time.
  for (const int lent : kLentThreads) {
    SCOPED_TRACE(lent);
    Picture streamed;
    const StreamedOutcome outcome = ReadStreamed(streamed, file, type_id::kHeic, 200, lent);
    ASSERT_EQ(outcome.result, StreamedResult::Read) << outcome.refusedBytes.value_or(0);
    support::ExpectSameCopy(streamed, whole);
  }
}

// A grid cut short in its tiles is refused as the whole read refuses it.
TEST(HeifGrid, CutShortIsRefusedAsTheWholeReadRefusesIt) {
  const GridPlan plan{3, 2, 170, 100, 0, false};
  Bytes file = support::HeifGrid(plan, Tiles(plan));
  file.resize(file.size() - 300);
  Picture whole;
  EXPECT_FALSE(ReadWholeAndScale(whole, file, type_id::kHeic, 41));
  for (const int lent : kLentThreads) {
    SCOPED_TRACE(lent);
    Picture streamed;
    EXPECT_NE(ReadStreamed(streamed, file, type_id::kHeic, 41, lent).result, StreamedResult::Read);
    EXPECT_FALSE(streamed.HasPixels());
  }
}

}  // namespace
