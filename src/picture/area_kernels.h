// The inner loops of the area-averaging shrink, compiled for every instruction set the SIMD
// library targets and chosen at run time for the processor at hand. Every kernel adds exact
// integers only, so each instruction set gives the same sums as the plain loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace area_average {

// Running sums per source byte of rows that lie wholly inside one destination row. 16 bits
// hold 257 rows of 255; the sums are moved into the 64-bit accumulators before that.
inline constexpr int kRowsPerColumnSum = 257;
// The first row of a new run of sums: stored, so the sums need no clearing between runs.
void StartColumnSums(uint16_t* sums, const uint8_t* row, size_t count);
void AddRowToColumnSums(uint16_t* sums, const uint8_t* row, size_t count);

// out[i] = 1000 * sums[i] + aWeight * a[i] + bWeight * b[i], where a null input adds nothing:
// whole rows (weighted 1000 thousandths each) and up to two split rows' shares, per source byte.
// At most 66 045 000, so 64 of them add up within 32 bits.
void WeighColumns(uint32_t* out, const uint16_t* sums, const uint8_t* a, uint32_t aWeight, const uint8_t* b,
                  uint32_t bWeight, size_t count);

// The per-channel sums of runs of 3-value pixels: run r holds the pixels between boundary
// r - 1 and boundary r (neither included; the first run starts at pixel 0, the last ends at
// `width`), and its three sums are added to firstRun[step * r + 0..2]. The boundaries rise;
// `values` has one readable value past its 3 * width.
void AddRunSums(const uint32_t* values, int64_t width, const int64_t* boundaries, int64_t count, int64_t* firstRun,
                ptrdiff_t step);

// The columns of a split plan where a pixel straddles two destination cells, as the straddle
// kernel reads them. Lane m = 3k + j is channel j of cell k; the straddling column that closes
// cell k gives it `keep` thousandths, and the one that closes cell k - 1 gives it `give`. Lanes
// run to 3 * (cells closed + 1): the cell after the last closed one only receives.
struct StraddleLanes {
  const int64_t* offset;  // per cell closed: the first byte of its straddling pixel in a source row
  const double* keep;     // per lane; 0 for the last cell
  const double* give;     // per lane; 0 for the first cell
  size_t closing;         // 3 * cells closed
  int64_t lastByte;       // 3 * the source width - 1, the last byte of a row
  uint8_t* bytes;         // scratch for 3 + closing + 3 bytes, and 3 + closing + 3 sums
  uint16_t* sums;
};

// Adds the straddling columns' shares to the row being finished (`done`) and, with a split
// row, starts the row it opens (`opened`: its first 3 * (cells closed + 1) sums are set, the
// others, which nothing reaches, are left as they are). For whole rows (`sums`, exact): keep * s
// to the cell the column closes, give * s to the next. For the split row's byte b (`row`): (b *
// finishing * keep) / 1000 and (b * finishing * give) / 1000 to `done`, the same with 1000 -
// finishing to `opened`, each share truncated on its own. `sums` or `row` may be null; `sums`
// has one readable value past the row's.
void AddStraddles(const StraddleLanes& lanes, const uint16_t* sums, const uint8_t* row, uint32_t finishing,
                  int64_t* done, int64_t* opened);

// out[i] = the low 8 bits of sums[i] / divisor, truncated; sums are not negative. False (and
// nothing written) when the divisor is beyond what the kernel divides exactly (2^40).
bool DivideSums(const int64_t* sums, size_t count, int64_t divisor, uint8_t* out);

}  // namespace area_average
