#include "picture/streamed_scale.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "picture/bilinear_scale.h"
#include "picture/opacity_weights.h"
#include "picture/top_down_shrink.h"

namespace {

float ScaleFactor(int64_t from, int64_t to) { return float(double(from) / double(to)); }

// The source row whose opacity destination row (or column) i takes, as ScaleTo picks it.
int64_t NearestSample(int64_t i, float scale) { return int64_t(static_cast<float>(double(i) * double(scale))); }

}  // namespace

bool StreamedScale::Handles(uint32_t bitCount, int64_t width, int64_t height, int64_t newWidth, int64_t newHeight) {
  if (newWidth <= 0 || newHeight <= 0 || newWidth >= width || newHeight >= height) return false;
  return bitCount == 24 || bitCount == 8 || bitCount == 4 || bitCount == 1;
}

uint64_t StreamedScale::HeldBytes(uint32_t bitCount, bool alpha, int64_t width, int64_t newWidth, int64_t newHeight) {
  const uint64_t w = uint64_t(width), nw = uint64_t(newWidth), nh = uint64_t(newHeight);
  uint64_t bytes = uint64_t(StrideFor(uint32_t(nw), bitCount)) * nh + 1024 + 64 * 1024;  // copy, palette, spare
  if (alpha) bytes += nw * nh;
  // Split plans or sample points of both axes.
  bytes += 24 * (nw + nh + 2);
  if (bitCount == 24) {
    // column sums, their weighed form, the split row kept back (21 per source pixel), the
    // straddling columns' plan and scratch (73 per cell) and two accumulator rows
    const uint64_t areaShrink = 21 * w + 80 * nw + 2 * 8 * (3 * nw + 6) + 128;
    bytes += areaShrink;
    // With opacity, a second area shrink and its 24-bit copy, and three source rows.
    if (alpha) bytes += areaShrink + 24 * (nw + nh + 2) + 3 * nw * nh + 9 * w;
  } else {
    bytes += 2 * uint64_t(StrideFor(uint32_t(w), bitCount)) + 12 * w + 16 * nw + 4 * nw + 2 * 4096 * 5;
  }
  return bytes;
}

StreamedScale::StreamedScale(const Picture& layout, int32_t height, int32_t newWidth, int32_t newHeight)
    : layout_(layout),
      width_(layout.Width()),
      height_(height),
      newWidth_(newWidth),
      newHeight_(newHeight),
      xScale_(ScaleFactor(layout.Width(), newWidth)),
      yScale_(ScaleFactor(height, newHeight)),
      scaled_(0) {}

StreamedScale::~StreamedScale() = default;

// The copy is made as ScaleTo makes it: the source's settings, bit count, type and palette.
bool StreamedScale::Start() {
  scaled_.CopySettings(layout_);
  if (!scaled_.Create(uint32_t(newWidth_), uint32_t(newHeight_), layout_.BitCount(), layout_.TypeId())) return false;
  scaled_.LoadPalette(layout_.Palette(), 256);
  std::memset(scaled_.Pixels(), 0, scaled_.Header().biSizeImage);
  if (layout_.HasAlphaPlane()) {
    if (!scaled_.EnsureAlphaPlane()) return false;
    // Destination rows whose sample lies below the source are transparent, as AlphaAt answers.
    std::memset(scaled_.AlphaPointer(0, 0), 0, size_t(newWidth_) * size_t(newHeight_));
  }
  nextRow_ = 0;
  nextY_ = nextAlphaY_ = newHeight_ - 1;
  if (layout_.BitCount() == 24) {
    area_ = std::make_unique<TopDownAreaShrink>(int32_t(width_), int32_t(height_), scaled_);
    return area_->Start() && (!scaled_.HasAlphaPlane() || StartWeighted());
  }
  const size_t stride = layout_.Stride();
  current_ = area_average::TryAllocateArray<uint8_t>(stride);
  previous_ = area_average::TryAllocateArray<uint8_t>(stride);
  bilinear_ = std::make_unique<bilinear::Scale>(layout_, width_, height_, scaled_, xScale_, yScale_);
  return current_ && previous_ && bilinear_->Start();
}

bool StreamedScale::StartWeighted() {
  const size_t bytes = 3 * size_t(width_);
  weighed_ = area_average::TryAllocateArray<uint8_t>(bytes);
  spread_ = area_average::TryAllocateArray<uint8_t>(bytes);
  blank_ = area_average::TryAllocateArray<uint8_t>(bytes);
  if (!weighed_ || !spread_ || !blank_ ||
      !opacity_.Create(uint32_t(newWidth_), uint32_t(newHeight_), 24, layout_.TypeId())) {
    return false;
  }
  opacityArea_ = std::make_unique<TopDownAreaShrink>(int32_t(width_), int32_t(height_), opacity_);
  seen_ = Opacity::NoRows;
  return opacityArea_->Start();
}

void StreamedScale::AddRow(const uint8_t* pixels, const uint8_t* alpha) {
  if (nextRow_ >= height_) return;
  if (opacityArea_) return AddWeightedRow(pixels, alpha);
  const int64_t r = height_ - 1 - nextRow_++;  // bottom-up index of this row
  if (area_) {
    area_->AddRow(pixels);
  } else {
    AddBilinearRow(r, pixels);
  }
  if (alpha && scaled_.HasAlphaPlane()) AddAlphaRow(r, alpha);
}

// Destination rows are written from the top down: row y needs source rows low and low + 1,
// and a row's `low` never rises going down, so once row `low` is in, row low + 1 (the row
// before it) is the one held back.
void StreamedScale::AddBilinearRow(int64_t r, const uint8_t* pixels) {
  std::swap(current_, previous_);
  std::memcpy(current_.get(), pixels, layout_.Stride());
  for (; nextY_ >= 0; --nextY_) {
    const bilinear::SamplePoint p = bilinear_->RowsFor(nextY_);
    if (p.low != r) break;
    bilinear_->WriteRow(nextY_, current_.get(), p.high == r ? current_.get() : previous_.get());
  }
}

void StreamedScale::AddAlphaRow(int64_t r, const uint8_t* alpha) {
  for (; nextAlphaY_ >= 0; --nextAlphaY_) {
    const int64_t sy = NearestSample(nextAlphaY_, yScale_);
    if (sy < r) break;
    if (sy > r) continue;  // below the source: stays transparent
    uint8_t* out = scaled_.AlphaPointer(0, int32_t(nextAlphaY_));
    for (int64_t x = 0; x < newWidth_; ++x) {
      const int64_t sx = NearestSample(x, xScale_);
      out[x] = sx < width_ ? alpha[sx] : 0;
    }
  }
}

void StreamedScale::AddWeightedRow(const uint8_t* pixels, const uint8_t* alpha) {
  const size_t width = size_t(width_);
  if (seen_ != Opacity::Mixed) {
    const bool opaque = !alpha || std::all_of(alpha, alpha + width, [](uint8_t a) { return a == 255; });
    const bool clear = alpha && !opaque && std::all_of(alpha, alpha + width, [](uint8_t a) { return a == 0; });
    const Opacity row = opaque ? Opacity::AllOpaque : clear ? Opacity::AllClear : Opacity::Mixed;
    if (row != Opacity::Mixed && (seen_ == Opacity::NoRows || seen_ == row)) {
      seen_ = row;
      ++nextRow_;
      area_->AddRow(pixels);  // weighted by 255 a colour is itself; by 0 it is made black later
      return;
    }
    BeginMixed();
  }
  ++nextRow_;
  if (!alpha) {  // a row without opacity is opaque
    area_->AddRow(pixels);
    std::fill_n(spread_.get(), 3 * width, uint8_t(255));
    opacityArea_->AddRow(spread_.get());
    return;
  }
  opacity_weights::WeighRow(pixels, alpha, width, weighed_.get());
  area_->AddRow(weighed_.get());
  opacity_weights::SpreadOpacity(alpha, width, spread_.get());
  opacityArea_->AddRow(spread_.get());
}

// The rows given so far were all opaque or all clear: the opacity shrink gets them, and clear
// rows' colours are taken again as the black they weigh.
void StreamedScale::BeginMixed() {
  const int64_t given = nextRow_;
  if (seen_ == Opacity::AllClear) {
    area_->Restart();
    for (int64_t i = 0; i < given; ++i) area_->AddRow(blank_.get());
  }
  const uint8_t* opacity = blank_.get();
  if (seen_ == Opacity::AllOpaque) {
    std::fill_n(spread_.get(), 3 * size_t(width_), uint8_t(255));
    opacity = spread_.get();
  }
  for (int64_t i = 0; i < given; ++i) opacityArea_->AddRow(opacity);
  seen_ = Opacity::Mixed;
}

void StreamedScale::FinishWeighted(bool opacityUnused) {
  // Rows never given are transparent black, as in a picture whose file ended early.
  while (nextRow_ < height_) AddWeightedRow(blank_.get(), blank_.get());
  area_->Finish();
  const size_t cells = size_t(newWidth_) * size_t(newHeight_);
  switch (seen_) {
    case Opacity::Mixed:
      opacityArea_->Finish();
      opacity_weights::Unweigh(scaled_, opacity_);
      break;
    case Opacity::AllClear:
      // Kept, a plane of no opacity weighs every colour to black.
      if (!opacityUnused) std::memset(scaled_.Pixels(), 0, scaled_.Header().biSizeImage);
      std::memset(scaled_.AlphaPointer(0, 0), 0, cells);
      break;
    case Opacity::NoRows:
    case Opacity::AllOpaque:
      // ScaleTo shrinks a picture all opaque as one without opacity; every sample is opaque.
      std::memset(scaled_.AlphaPointer(0, 0), 255, cells);
      break;
  }
  opacityArea_.reset();
  opacity_.Discard();
}

void StreamedScale::Finish(bool opacityUnused) {
  if (opacityArea_) {
    FinishWeighted(opacityUnused);
  } else if (area_) {
    area_->Finish();
  }
  bilinear_.reset();  // leaves the copy's palette memo as ScaleTo's does
}
