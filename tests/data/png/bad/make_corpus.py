#!/usr/bin/env python3
"""Writes the malformed PNG files of this folder. refuse-* must be refused cleanly,
safe-* must be read without harm. Run from anywhere; files land beside this script."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data, crc=None):
    body = kind + data
    if crc is None:
        crc = zlib.crc32(body) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + body + struct.pack(">I", crc)


def ihdr(width, height, depth, color_type, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, interlace))


def idat(rows):
    return chunk(b"IDAT", zlib.compress(b"".join(b"\x00" + r for r in rows)))


IEND = chunk(b"IEND", b"")


def rgb_2x2():
    return SIGNATURE + ihdr(2, 2, 8, 2) + idat([b"\x10" * 6, b"\x20" * 6]) + IEND


def files():
    good = rgb_2x2()
    yield "refuse-truncated-header", good[:20]
    yield "refuse-truncated-image-data", good[: len(good) - 20]
    yield "refuse-huge-dimensions", SIGNATURE + ihdr(0x7FFFFFFF, 0x7FFFFFFF, 8, 2) + idat([b""]) + IEND
    # Within libpng's limits but far beyond what a Picture may hold: refused before allocating.
    yield "refuse-over-memory-limit", SIGNATURE + ihdr(60000, 60000, 8, 2) + idat([b"\x00" * 3]) + IEND
    yield "refuse-zero-width", SIGNATURE + ihdr(0, 2, 8, 2) + idat([b"", b""]) + IEND
    yield "refuse-bad-bit-depth", SIGNATURE + ihdr(2, 2, 5, 2) + idat([b"\x00" * 4] * 2) + IEND
    yield "refuse-bad-header-crc", SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0), crc=1) + IEND
    yield "refuse-palette-missing", SIGNATURE + ihdr(2, 2, 8, 3) + idat([b"\x00\x01"] * 2) + IEND
    yield "refuse-palette-odd-length", SIGNATURE + ihdr(2, 2, 8, 3) + chunk(b"PLTE", b"\x01" * 7) + idat(
        [b"\x00\x01"] * 2) + IEND
    yield "refuse-image-data-not-zlib", SIGNATURE + ihdr(2, 2, 8, 2) + chunk(b"IDAT", b"not zlib at all") + IEND
    # Indices past the end of a two-entry palette.
    yield "safe-index-beyond-palette", SIGNATURE + ihdr(2, 2, 8, 3) + chunk(b"PLTE", b"\xff\x00\x00\x00\xff\x00") + idat(
        [b"\xc8\x01", b"\xff\x00"]) + IEND
    yield "safe-transparency-longer-than-palette", SIGNATURE + ihdr(2, 1, 8, 3) + chunk(
        b"PLTE", b"\xff\x00\x00\x00\xff\x00") + chunk(b"tRNS", b"\x00\x10\x20\x30\x40") + idat([b"\x00\x01"]) + IEND
    yield "safe-grey-key-out-of-range", SIGNATURE + ihdr(2, 1, 8, 0) + chunk(b"tRNS", struct.pack(">H", 1000)) + idat(
        [b"\x00\x01"]) + IEND
    yield "safe-huge-resolution", SIGNATURE + ihdr(2, 1, 8, 0) + chunk(
        b"pHYs", struct.pack(">IIB", 0xFFFFFFFF, 0xFFFFFFFF, 1)) + idat([b"\x00\x01"]) + IEND


for name, data in files():
    with open(os.path.join(HERE, name + ".png"), "wb") as out:
        out.write(data)
