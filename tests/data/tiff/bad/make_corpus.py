#!/usr/bin/env python3
"""Writes the malformed TIFF files of this folder. refuse-* must be refused cleanly,
safe-* must be read without harm. Run from anywhere; files land beside this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SHORT, LONG, RATIONAL = 3, 4, 5
SIZES = {SHORT: 2, LONG: 4, RATIONAL: 8}


def tiff(tags, data=b"", next_ifd=0, ifd_at=None):
    """Little-endian TIFF: header, pixel data at offset 8, then one IFD. `tags` maps
    tag -> (type, [values]); the string "DATA" as a value means the pixel data's offset."""
    ifd_offset = ifd_at if ifd_at is not None else 8 + len(data)
    entries = sorted(tags.items())
    extra_at = ifd_offset + 2 + 12 * len(entries) + 4
    ifd, extra = b"", b""
    for tag, (kind, values) in entries:
        values = [8 if v == "DATA" else v for v in values]
        if kind == RATIONAL:
            packed = b"".join(struct.pack("<II", n, d) for n, d in values)
        else:
            packed = b"".join(struct.pack("<H" if kind == SHORT else "<I", v) for v in values)
        if len(packed) <= 4:
            field = packed.ljust(4, b"\0")
        else:
            field = struct.pack("<I", extra_at + len(extra))
            extra += packed
        ifd += struct.pack("<HHI", tag, kind, len(values)) + field
    body = struct.pack("<H", len(entries)) + ifd + struct.pack("<I", next_ifd if next_ifd != "SELF" else ifd_offset)
    head = b"II*\0" + struct.pack("<I", ifd_offset)
    out = head + data
    out = out.ljust(ifd_offset, b"\0")
    return out + body + extra


def grey(width, height, bits=8, photometric=1, offset="DATA", count=None, samples=1, more=None):
    size = min(max(1, width * height * samples * bits // 8), 4096)  # huge pages get a token strip
    data = bytes((i * 37) & 0xFF for i in range(size))
    tags = {
        256: (LONG, [width]), 257: (LONG, [height]), 258: (SHORT, [bits] * samples), 259: (SHORT, [1]),
        262: (SHORT, [photometric]), 273: (LONG, [offset]), 277: (SHORT, [samples]), 278: (LONG, [height]),
        279: (LONG, [count if count is not None else len(data)]),
    }
    tags.update(more or {})
    return tags, data


def files():
    tags, data = grey(4, 2)
    good = tiff(tags, data)
    yield "refuse-truncated-header", good[:6]
    yield "refuse-first-page-past-end", b"II*\0" + struct.pack("<I", 1000000)
    yield "refuse-truncated-directory", good[: len(good) - 20]
    yield "refuse-huge-dimensions", tiff(*grey(0xFFFFFFF0, 0xFFFFFFF0, count=8))
    yield "refuse-over-memory-limit", tiff(*grey(60000, 60000, count=8))
    yield "refuse-zero-width", tiff(*grey(0, 2, count=8))
    # 64-bit samples: nothing here places them, and libtiff's RGBA reader refuses them.
    yield "refuse-sixty-four-bit-samples", tiff(*grey(2, 2, bits=64))
    # A 32-bit palette cannot carry a valid ColorMap (3 x 2^32 entries): libtiff drops the map
    # and reads the page as grey.
    yield "safe-palette-too-deep", tiff(*grey(2, 2, bits=32, photometric=3, more={320: (SHORT, [0] * 12)}))
    # The next-page pointer leads back to the same page: one page, read normally.
    yield "safe-page-loop", tiff(tags, data, next_ifd="SELF")
    yield "safe-strip-past-end", tiff(*grey(4, 2, offset=1000000))
    yield "safe-strip-longer-than-file", tiff(*grey(4, 2, count=0x7FFFFFFF))
    # A palette page whose ColorMap has the wrong length: libtiff drops it.
    yield "safe-color-map-too-short", tiff(*grey(4, 2, photometric=3, more={320: (SHORT, [65535] * 9)}))
    yield "safe-many-samples", tiff(*grey(2, 2, samples=40, photometric=1))
    # Tiles must be multiples of 16 wide; 1-bit tiles 5 wide do not start on whole bytes.
    yield "refuse-odd-tiles", tiff({
        256: (LONG, [5]), 257: (LONG, [5]), 258: (SHORT, [1]), 259: (SHORT, [1]), 262: (SHORT, [1]),
        277: (SHORT, [1]), 322: (LONG, [5]), 323: (LONG, [5]), 324: (LONG, ["DATA"]), 325: (LONG, [4]),
    }, b"\xff\x00\xff\x00")
    yield "safe-resolution-nan", tiff(*grey(4, 2, more={282: (RATIONAL, [(0, 0)]), 283: (RATIONAL, [(1, 0)]),
                                                          296: (SHORT, [3])}))


for name, content in files():
    with open(os.path.join(HERE, name + ".tif"), "wb") as out:
        out.write(content)
