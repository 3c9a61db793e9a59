// The ceilings that keep hostile files cheap. Each one bounds the work or the memory that a
// few crafted bytes could otherwise ask for, and lies far above what real files need. The
// size of a Picture itself is bounded by the Picture (PICTURE_MAX_MEMORY).
#pragma once

#include <cstddef>
#include <cstdint>

#include "picture/picture.h"

namespace limits {

// ---- JPEG

// Each scan of a progressive file is a pass over the coefficients of the whole picture, and
// a scan can take 14 bytes: a file of repeated scans keeps the decoder busy for minutes per
// megabyte. Encoders write about ten scans, a few dozen at the most.
inline constexpr int kMaxJpegScans = 500;

// A progressive picture too large for its coefficients to stay in memory keeps them in a
// temporary file while it is shrunk: up to 8 GiB of disk, the coefficients of a 2.8-gigapixel
// photo (colour at half resolution) or of a 1.4-gigapixel one with full colour. Larger ones
// are refused for their size.
inline constexpr uint64_t kMaxJpegCoefficientFileBytes = 32 * PICTURE_MAX_MEMORY;

// ---- ICC profiles

// The largest profile kept from a file: real ones (matrix profiles of a few hundred bytes,
// printer tables of one to three MB) stay below it; larger ones are dropped, the picture kept.
inline constexpr size_t kMaxIccProfileBytes = 4 * 1024 * 1024;

// ---- EXIF (read in front of a JPEG's first scan)

// Sections looked at in front of the first scan; APP0, APP1 and repeated comments are not
// counted.
inline constexpr int kMaxExifSections = 20;
// 0xFF fill bytes in front of a marker.
inline constexpr int kMaxExifFillBytes = 6;
// Directories nested through sub-directory and next-directory links.
inline constexpr int kMaxExifDepth = 4;
// Sub-directory links may point back at their own directory many times over; without a
// budget a 64 KiB segment could ask for billions of directory reads.
inline constexpr int kMaxExifDirectoriesPerSegment = 64;

// ---- MNG

// libmng sizes its own image buffers from the chunks it reads; its allocations stop at this
// many live bytes, so a crafted header fails as "out of memory" instead of taking the
// machine's memory.
inline constexpr uint64_t kMngMemoryBudget = 4 * PICTURE_MAX_MEMORY;
// A LOOP chunk can make a tiny stream show frames for ever, and with zero delays libmng
// loops inside one call without coming back. The drawing work is counted in canvas lines
// handed out (each weighed as its pixels plus kMngLineCost): past the soft limit no further
// frame is asked for; eight whole frames beyond it, libmng's next allocation fails, which
// ends the call with an error.
inline constexpr uint64_t kMngLineCost = 128;
inline constexpr uint64_t kMngSoftDrawLimit = uint64_t(1) << 27;
// Frames counted (and shown) in one stream.
inline constexpr int32_t kMaxMngFrames = 10000;
// A LOOP whose body draws nothing never comes back to us either: libmng replays the body's
// chunks inside one call, about 100 ns a chunk, 2^31 times if the LOOP asks. Before libmng
// sees the stream, iteration counts are lowered so that all loops together replay at most
// this many chunks (well over kMaxMngFrames frames for any real animation).
inline constexpr uint64_t kMngLoopChunkBudget = uint64_t(1) << 20;
// LOOP, ENDL and TERM chunks planned for in one stream; a stream with more is refused.
inline constexpr size_t kMaxMngRepeatMarks = 8192;

// ---- TIFF

// Neither libtiff nor our strip and tile buffers may ask for more than this in one piece; no
// page that fits a Picture needs more.
inline constexpr uint64_t kMaxTiffBufferBytes = 2 * PICTURE_MAX_MEMORY;

// ---- JPEG 2000 and the other component formats

// Components a file may declare.
inline constexpr int kMaxComponents = 64;
// OpenJPEG holds every decoded sample as a 32-bit integer; a file whose components hold more
// samples than this is refused before decoding (the Picture's own limit is far below what
// OpenJPEG would need for it).
inline constexpr uint64_t kMaxJpeg2000Samples = PICTURE_MAX_MEMORY / 2;

// ---- WMF and EMF

// A metafile is read whole before it is played; beyond this it is not taken.
inline constexpr int64_t kMaxMetafileBytes = int64_t(256) << 20;
// The canvas a metafile is played onto, at most this many pixels a side.
inline constexpr int64_t kMaxMetafileSide = 4000;
// Drawing work allowed for one file, in canvas areas (each call counts the canvas pixels its
// bounding box covers), and at least kMinDrawBudget pixels: a few KB of records that each
// fill the whole canvas would otherwise keep the player busy for minutes, and a large file
// for hours.
inline constexpr uint64_t kDrawnCanvasesLimit = 1024;
inline constexpr uint64_t kMinDrawBudget = uint64_t(1) << 32;
// A shape or path bracket of more points than this is not drawn: the points come from the
// file, and each one grows several times over in memory.
inline constexpr size_t kMaxShapePoints = size_t(1) << 20;
// Canvas coordinates are held within this range before they reach cairo: its fixed-point
// numbers overflow far beyond it, and dashed or flattened shapes stay a bounded amount of work.
inline constexpr double kCoordLimit = 32768;
// Pens and fonts are drawn at most this many canvas pixels wide and high.
inline constexpr double kMaxPenPixels = 4096;
inline constexpr double kMaxFontPixels = 2048;
// Saved device contexts and object table slots; records beyond them are ignored.
inline constexpr size_t kMaxSavedContexts = 1024;
inline constexpr uint32_t kMaxObjects = 65536;
// Bitmaps in records: larger ones are not decoded.
inline constexpr int64_t kMaxDibPixels = int64_t(1) << 24;
// Pattern brushes live as long as their object; larger bitmaps are not kept as patterns.
inline constexpr int32_t kMaxPatternSide = 256;
// Rectangles of one clipping region.
inline constexpr uint64_t kMaxClipRects = 65536;

// ---- Animations (GIF, APNG, animated WebP)

// Each frame of an animated copy is composited onto the whole canvas, shrunk and encoded, so
// the work grows with the frames times the canvas, not with the file's bytes: a GIF frame of
// one pixel costs a dozen bytes, and its canvas may be 65535 pixels a side. A file over
// either ceiling is refused with its count. Real animations stay far below both: a minute of
// 30 frames a second is 1800 frames, and 600 frames of 1280 x 720 are 0.55 gigapixels.
inline constexpr int32_t kMaxAnimationFrames = 10000;
inline constexpr uint64_t kMaxAnimationPixels = uint64_t(1) << 32;

// ---- WebP, HEIF/AVIF and JPEG XL

// These libraries decode from one block of bytes, so the whole file is read into memory
// first; a file longer than this is refused before it is read.
inline constexpr uint64_t kMaxEncodedFileBytes = PICTURE_MAX_MEMORY;
// HEIF keeps its pictures in items that may be tiles of a grid or carry their own size:
// libheif refuses any image (tile or whole) wider or higher than this before decoding it.
inline constexpr uint32_t kMaxHeifSide = 65535;
// libjxl decodes into planes of 32-bit floats, one per channel: a file whose channels hold
// more samples than this is refused before decoding, as JPEG 2000 is.
inline constexpr uint64_t kMaxJxlSamples = PICTURE_MAX_MEMORY / 2;

}  // namespace limits
