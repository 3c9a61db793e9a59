// The EXIF and XMP of a source carried into its copy (--keep-metadata), brought up to date
// with what the shrink changed: the copy is upright (Orientation 1) and has its own pixel
// size, and the embedded thumbnail, which would show the old picture, is dropped. Exiv2 reads
// the source's blocks from the stream the picture was read from (the source is not opened
// again), with the blocks only its reader found (Picture::Metadata: a PNG's eXIf, HEIF items,
// JPEG XL boxes), and writes them into the copy's encoded bytes; the writers themselves know
// nothing of it. HEIF, AVIF and JPEG XL, which Exiv2 cannot write, get the updated blocks
// instead, for their writers to store (UpdatedMetadata).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/io/byte_stream.h"
#include "codecs/metadata_blocks.h"

struct MetadataUpdate {
  int32_t width = 0;  // the copy's pixels
  int32_t height = 0;
  // Every property that says where the picture was taken, in EXIF and XMP, is left out (see
  // the rule in copy_metadata.cpp).
  bool stripLocation = false;
};

enum class MetadataResult {
  Kept,           // the copy's bytes now hold the source's EXIF and XMP
  NothingToKeep,  // the source holds neither, or the copy's format cannot hold them: bytes unchanged
  Failed,         // bytes unchanged; the outcome's text says why
};

struct MetadataOutcome {
  MetadataResult result = MetadataResult::NothingToKeep;
  // For Failed: Exiv2's text, or ours. Otherwise a block of the source that could not be read
  // and was left out (a damaged XMP packet), the others being kept; empty when none was.
  std::string problem;
};

// Why the copy lacks metadata that was asked for; empty when it lacks none.
std::string WhatWasNotKept(const MetadataOutcome& outcome);

// Rewrites `copy`, the encoded bytes of the copy of the picture read from `source` (whose
// reader found `fromReader`), with the source's EXIF and XMP. Every Exiv2 failure (an
// unreadable block, a format it cannot write) leaves `copy` as it was: the copy is never lost
// for its metadata.
MetadataOutcome CarryMetadata(ByteStream& source, const MetadataBlocks& fromReader, std::vector<uint8_t>& copy,
                              const MetadataUpdate& update);

// The source's EXIF and XMP, updated as CarryMetadata updates them, encoded on their own
// into `blocks` (Kept); empty blocks for NothingToKeep and Failed.
MetadataOutcome UpdatedMetadata(ByteStream& source, const MetadataBlocks& fromReader, const MetadataUpdate& update,
                                MetadataBlocks& blocks);
