// libwebp's handles and buffers, owned: both WebP files (the still picture and the animation)
// use them.
#pragma once

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <memory>

#include "codecs/io/unique_handle.h"
#include "picture/picture.h"

using AnimDecoder = UniqueHandle<WebPAnimDecoder, WebPAnimDecoderDelete>;
using Demuxer = UniqueHandle<WebPDemuxer, WebPDemuxDelete>;
using ChunkIterator = std::unique_ptr<WebPChunkIterator, ReleaseWith<WebPDemuxReleaseChunkIterator>>;
using FrameIterator = std::unique_ptr<WebPIterator, ReleaseWith<WebPDemuxReleaseIterator>>;

// The picture an encoder takes, freed with it.
struct EncoderPicture {
  WebPPicture picture;
  EncoderPicture() { WebPPictureInit(&picture); }
  ~EncoderPicture() { WebPPictureFree(&picture); }
  EncoderPicture(const EncoderPicture&) = delete;
  EncoderPicture& operator=(const EncoderPicture&) = delete;
};

// The encoder's settings for a copy whose settings are `view`'s: lossless for a picture read
// from a lossless WebP (its format word), else lossy at the copy's quality (--quality on
// libwebp's scale). False when libwebp refuses them.
bool CopyEncoderConfig(const Picture& view, WebPConfig& config);

// Bytes the muxer or the animation encoder assembled.
struct AssembledBytes {
  WebPData data{};
  AssembledBytes() { WebPDataInit(&data); }
  ~AssembledBytes() { WebPDataClear(&data); }
  AssembledBytes(const AssembledBytes&) = delete;
  AssembledBytes& operator=(const AssembledBytes&) = delete;
};
