#!/usr/bin/python3
"""Checks Pixtrim's reading and writing of real picture files against reference decoders.

Run by scripts/real-files.sh, which fetches the packages; see there for the usage. Each file
is recognised by its content, decoded by the references (Pillow, ImageMagick, netpbm,
opj_decompress, or a few lines of our own for the simplest formats), and given to Pixtrim
three times: as X.png at its own size (the pixels must match), in its own format at half its
size (the copy must be writable and hold what Pixtrim's PNG of that size holds, which is the
third run) and that PNG must keep the reference's transparency.
"""
import argparse
import collections
import concurrent.futures
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
from PIL import Image, ImageOps

# Pictures above this many pixels are left out: the references would hold gigabytes.
PIXEL_LIMIT = 40_000_000
Image.MAX_IMAGE_PIXELS = PIXEL_LIMIT
warnings.filterwarnings('ignore')

# Formats in the order of the table, with the extension Pixtrim's copy in that format takes.
OWN_EXTENSION = {
    'jpeg': 'jpg', 'png': 'png', 'tiff': 'tif', 'bmp': 'bmp', 'ico': 'ico', 'cur': 'cur',
    'gif': 'gif', 'tga': 'tga', 'pcx': 'pcx', 'wbmp': 'wbmp', 'jp2': 'jp2', 'j2k': 'j2c',
    'pgx': 'pgx', 'pnm': 'pnm', 'ras': 'ras', 'mng': 'mng', 'jng': 'jng', 'ska': 'ska',
    'wmf': None, 'emf': None,
}
FORMATS = list(OWN_EXTENSION)
# Formats whose copies can hold transparency: a copy of a transparent picture must keep it.
ALPHA_COPIES = {'png', 'tiff', 'bmp', 'ico', 'cur', 'gif', 'tga', 'jp2', 'j2k', 'mng'}
# Formats whose copies hold one bit per pixel: only written and read back, not compared.
BILEVEL_COPIES = {'wbmp'}
# Copies whose transparency the references do not read back: a BMP keeps it in the fourth byte
# of an uncompressed 32-bit pixel, which Pillow ignores; a Sun raster has none.
COLOUR_ONLY_COPIES = {'bmp', 'ras'}
LOSSY = {'jpeg', 'jng', 'jp2', 'j2k'}

# File name extensions worth a look; files named otherwise are taken only for a strong magic.
EXTENSIONS = {
    'jpg': 'jpeg', 'jpeg': 'jpeg', 'jpe': 'jpeg', 'jfif': 'jpeg', 'jfi': 'jpeg',
    'png': 'png', 'tif': 'tiff', 'tiff': 'tiff', 'bmp': 'bmp', 'dib': 'bmp',
    'ico': 'ico', 'cur': 'cur', 'gif': 'gif', 'tga': 'tga', 'icb': 'tga', 'vda': 'tga',
    'vst': 'tga', 'pcx': 'pcx', 'wbmp': 'wbmp', 'wbm': 'wbmp', 'jp2': 'jp2', 'jpx': 'jp2',
    'jpf': 'jp2', 'j2k': 'j2k', 'j2c': 'j2k', 'jpc': 'j2k', 'pgx': 'pgx', 'pnm': 'pnm',
    'pbm': 'pnm', 'pgm': 'pnm', 'ppm': 'pnm', 'pam': 'pnm', 'ras': 'ras', 'sun': 'ras',
    'rs': 'ras', 'im1': 'ras', 'im8': 'ras', 'im24': 'ras', 'im32': 'ras', 'mng': 'mng',
    'jng': 'jng', 'ska': 'ska', 'wmf': 'wmf', 'emf': 'emf',
}
PNG_SIGNATURE = b'\x89PNG\r\n\x1a\n'


class RefError(Exception):
    pass


def strong_magic(head):
    """The format that a file's first bytes prove, or None."""
    if head[:3] == b'\xff\xd8\xff':
        return 'jpeg'
    if head[:8] == PNG_SIGNATURE:
        return 'png'
    if head[:8] == b'\x8aMNG\r\n\x1a\n':
        return 'mng'
    if head[:8] == b'\x8bJNG\r\n\x1a\n':
        return 'jng'
    if head[:4] == b'GIF8':
        return 'gif'
    if head[:4] in (b'II*\x00', b'MM\x00*', b'II+\x00', b'MM\x00+'):
        return 'tiff'
    if head[:12] == b'\x00\x00\x00\x0cjP  \r\n\x87\n':
        return 'jp2'
    if head[:4] == b'\xffO\xffQ':
        return 'j2k'
    if head[:4] == b'\x59\xa6\x6a\x95':
        return 'ras'
    if head[:2] == b'BM' and len(head) >= 18 and \
            struct.unpack_from('<I', head, 14)[0] in (12, 40, 52, 56, 64, 108, 124):
        return 'bmp'
    if len(head) >= 44 and head[:4] == b'\x01\x00\x00\x00' and head[40:44] == b' EMF':
        return 'emf'
    if head[:4] == b'\xd7\xcd\xc6\x9a':
        return 'wmf'
    return None


def sniff(head, extension):
    """The format of a file by its content, falling back on the extension's format."""
    fmt = strong_magic(head)
    if fmt:
        return fmt
    by_ext = EXTENSIONS.get(extension)
    if head[:2] == b'\x00\x00' and head[2:4] in (b'\x01\x00', b'\x02\x00') and \
            by_ext in ('ico', 'cur', None):
        return 'cur' if head[2] == 2 else 'ico'
    if head[:1] == b'P' and head[1:2] in b'1234567' and head[2:3] in b' \t\r\n#':
        return 'pnm'
    if head[:2] == b'PG' and head[2:3] in b' \t':
        return 'pgx'
    if head[:1] == b'\x0a' and by_ext == 'pcx':
        return 'pcx'
    if by_ext == 'wmf' and head[:6] in (b'\x01\x00\x09\x00\x00\x03', b'\x02\x00\x09\x00\x00\x03'):
        return 'wmf'
    return by_ext


# --- Reference decoders: each returns an RGBA array (height, width, 4) of uint8 -------------

def to_rgba(im):
    """Pillow picture to RGBA uint8, scaling 16-bit grey down to 8 bits."""
    if im.mode in ('I;16', 'I;16B', 'I;16L', 'I;16N', 'I'):
        a = np.asarray(im).astype(np.int64)
        if a.min() < 0:
            raise RefError('negative samples')
        if a.max() > 255:
            if a.max() > 65535:
                raise RefError('samples above 16 bits')
            a = a >> 8
        g = a.astype(np.uint8)
        return np.dstack([g, g, g, np.full_like(g, 255)])
    if im.mode in ('F',):
        raise RefError('floating-point samples')
    return np.asarray(im.convert('RGBA')).copy()


def pillow(path, fmt):
    with Image.open(path) as im:
        if im.size[0] * im.size[1] > PIXEL_LIMIT:
            raise RefError(f'{im.size[0]}x{im.size[1]} is too large to compare')
        im.load()
        if fmt in ('jpeg', 'tiff'):
            im = ImageOps.exif_transpose(im)
        return to_rgba(im)


def parse_pam(data):
    end = data.find(b'ENDHDR\n')
    if not data.startswith(b'P7') or end < 0:
        raise RefError('no PAM from the tool')
    fields = {}
    for line in data[:end].decode('ascii', 'replace').splitlines()[1:]:
        parts = line.split()
        if len(parts) >= 2:
            fields[parts[0]] = parts[1]
    w, h, d = int(fields['WIDTH']), int(fields['HEIGHT']), int(fields['DEPTH'])
    maxval = int(fields['MAXVAL'])
    raw = data[end + 7:]
    if maxval > 255:
        a = (np.frombuffer(raw, dtype='>u2', count=w * h * d) >> 8).astype(np.uint8)
    else:
        a = np.frombuffer(raw, dtype=np.uint8, count=w * h * d)
        if maxval < 255:
            a = (a.astype(np.int32) * 255 // maxval).astype(np.uint8)
    a = a.reshape(h, w, d)
    opaque = np.full((h, w, 1), 255, np.uint8)
    if d == 1:
        return np.concatenate([a, a, a, opaque], axis=2)
    if d == 2:
        return np.concatenate([a[..., :1]] * 3 + [a[..., 1:]], axis=2)
    if d == 3:
        return np.concatenate([a, opaque], axis=2)
    return a[..., :4].copy()


IM_PREFIX = {'tga': 'tga', 'wbmp': 'wbmp', 'pcx': 'pcx', 'ras': 'sun', 'pgx': 'pgx',
             'mng': 'mng', 'jng': 'jng', 'ico': 'ico', 'cur': 'cur', 'jp2': 'jp2',
             'j2k': 'j2k', 'pnm': 'pnm'}


def imagemagick(path, fmt):
    source = f'{IM_PREFIX[fmt]}:{path}' if fmt in IM_PREFIX else path
    args = ['/usr/bin/convert', '-quiet', '-limit', 'area', str(PIXEL_LIMIT), '-limit', 'memory',
            '512MiB', source + '[0]']
    if fmt in ('jpeg', 'tiff'):
        args.append('-auto-orient')
    if fmt in ('gif', 'mng'):
        args += ['-background', 'none', '-flatten']
    args += ['-depth', '8', 'pam:-']
    r = subprocess.run(args, capture_output=True, timeout=120)
    if r.returncode != 0 or not r.stdout:
        raise RefError('ImageMagick: ' + r.stderr.decode('utf-8', 'replace').strip()[:120])
    return parse_pam(r.stdout)


def netpbm(path, fmt):
    r = subprocess.run(['pamtopng', path], capture_output=True, timeout=60)
    if r.returncode != 0:
        raise RefError('netpbm: ' + r.stderr.decode('utf-8', 'replace').strip()[:120])
    with Image.open(io.BytesIO(r.stdout)) as im:
        im.load()
        return to_rgba(im)


def openjpeg(path, fmt):
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, 'in.' + ('jp2' if fmt == 'jp2' else 'j2k'))
        os.symlink(os.path.abspath(path), source)
        out = os.path.join(tmp, 'out.png')
        r = subprocess.run(['opj_decompress', '-i', source, '-o', out], capture_output=True,
                           timeout=120)
        if r.returncode != 0 or not os.path.exists(out):
            raise RefError('opj_decompress: ' + r.stderr.decode('utf-8', 'replace').strip()[-120:])
        with Image.open(out) as im:
            im.load()
            return to_rgba(im)


def icon_first_entry(path, fmt):
    """The first image of an icon or cursor: the AND mask decides transparency, except in a
    32-bit image whose alpha says anything, where the alpha alone decides."""
    data = open(path, 'rb').read()
    reserved, kind, count = struct.unpack_from('<HHH', data, 0)
    if reserved != 0 or kind not in (1, 2) or count == 0:
        raise RefError('not an icon')
    _, _, _, _, _, _, size, offset = struct.unpack_from('<BBBBHHII', data, 6)
    blob = data[offset:offset + size]
    if blob[:8] == PNG_SIGNATURE:
        with Image.open(io.BytesIO(blob)) as im:
            im.load()
            return to_rgba(im)
    if len(blob) < 40:
        raise RefError('short icon entry')
    header_size, width, height2, _, bpp, compression = struct.unpack_from('<IiiHHI', blob, 0)
    colours_used = struct.unpack_from('<I', blob, 32)[0]
    height = height2 // 2
    if width <= 0 or height <= 0 or width > 1024 or height > 1024 or compression not in (0, 3):
        raise RefError('unusual icon entry')
    pos = header_size
    palette = None
    if bpp <= 8:
        n = colours_used or (1 << bpp)
        raw = blob[pos:pos + 4 * n]
        if len(raw) < 4 * n:
            raise RefError('short palette')
        palette = np.frombuffer(raw, np.uint8).reshape(n, 4)[:, [2, 1, 0]]
        pos += 4 * n
    elif compression == 3:
        pos += 12
    stride = (width * bpp + 31) // 32 * 4
    raw = blob[pos:pos + stride * height]
    if len(raw) < stride * height:
        raise RefError('short colour data')
    rows = np.frombuffer(raw, np.uint8).reshape(height, stride)[::-1]
    alpha = np.full((height, width), 255, np.uint8)
    if bpp in (1, 4, 8):
        bits = np.unpackbits(rows, axis=1)
        idx = bits.reshape(height, -1, bpp)[:, :width, :]
        idx = (idx * (1 << np.arange(bpp - 1, -1, -1))).sum(axis=2)
        rgb = palette[np.minimum(idx, len(palette) - 1)]
    elif bpp == 24:
        rgb = rows[:, :width * 3].reshape(height, width, 3)[..., ::-1]
    elif bpp == 32:
        px = rows[:, :width * 4].reshape(height, width, 4)
        rgb = px[..., 2::-1]
        if px[..., 3].any():
            alpha = px[..., 3].copy()
    else:
        raise RefError(f'{bpp}-bit icon')
    pos += stride * height
    mask_stride = (width + 31) // 32 * 4
    mask_raw = blob[pos:pos + mask_stride * height]
    if len(mask_raw) == mask_stride * height and not (bpp == 32 and alpha.min() < 255):
        mask = np.unpackbits(np.frombuffer(mask_raw, np.uint8).reshape(height, mask_stride),
                             axis=1)[::-1, :width]
        alpha = np.where(mask == 1, 0, 255).astype(np.uint8)
    return np.dstack([rgb, alpha]).astype(np.uint8)


def wbmp_own(path, fmt):
    data = open(path, 'rb').read()
    if len(data) < 4 or data[0] != 0 or data[1] != 0:
        raise RefError('not a WBMP')
    pos = 2

    def number():
        nonlocal pos
        value = 0
        while True:
            if pos >= len(data):
                raise RefError('short WBMP header')
            b = data[pos]
            pos += 1
            value = value * 128 + (b & 0x7F)
            if not b & 0x80:
                return value
    w, h = number(), number()
    stride = (w + 7) // 8
    if w == 0 or h == 0 or len(data) < pos + stride * h:
        raise RefError('bad WBMP size')
    bits = np.unpackbits(np.frombuffer(data[pos:pos + stride * h], np.uint8).reshape(h, stride),
                         axis=1)[:, :w]
    g = (bits * 255).astype(np.uint8)
    return np.dstack([g, g, g, np.full_like(g, 255)])


def pgx_own(path, fmt):
    data = open(path, 'rb').read()
    end = data.find(b'\n')
    parts = data[:end].decode('ascii', 'replace').replace('+', ' + ').replace('-', ' - ').split()
    if end < 0 or parts[:1] != ['PG'] or len(parts) < 5:
        raise RefError('not a PGX')
    order = parts[1]
    signed = '-' in parts
    numbers = [p for p in parts[2:] if p not in '+-']
    depth, w, h = (int(x) for x in numbers[:3])
    size = 1 if depth <= 8 else 2
    dtype = np.uint8 if size == 1 else ('>u2' if order == 'ML' else '<u2')
    if signed:
        dtype = np.int8 if size == 1 else ('>i2' if order == 'ML' else '<i2')
    raw = data[end + 1:end + 1 + w * h * size]
    if len(raw) < w * h * size:
        raise RefError('short PGX')
    a = np.frombuffer(raw, dtype).astype(np.int64).reshape(h, w)
    if signed:
        a = a + (1 << (depth - 1))
    a = np.clip(a, 0, (1 << depth) - 1)
    g = (a >> (depth - 8)) if depth > 8 else a * 255 // ((1 << depth) - 1)
    g = g.astype(np.uint8)
    return np.dstack([g, g, g, np.full_like(g, 255)])


def jng_own(path, fmt):
    """A JNG: the JPEG of its JDAT chunks, and the alpha of its IDAT (or JDAA) chunks, which
    ImageMagick drops."""
    import zlib
    data = open(path, 'rb').read()
    if data[:8] != b'\x8bJNG\r\n\x1a\n':
        raise RefError('not a JNG')
    pos, jpeg, alpha_png, alpha_jpeg, header = 8, b'', b'', b'', None
    while pos + 8 <= len(data):
        length, kind = struct.unpack_from('>I4s', data, pos)
        body = data[pos + 8:pos + 8 + length]
        if kind == b'JHDR':
            header = struct.unpack_from('>IIBBBBBBBB', body)
        elif kind == b'JDAT':
            jpeg += body
        elif kind == b'IDAT':
            alpha_png += body
        elif kind == b'JDAA':
            alpha_jpeg += body
        elif kind == b'IEND':
            break
        pos += 12 + length
    if header is None or not jpeg:
        raise RefError('no JHDR or JDAT')
    width, height, colour_type, _, _, _, alpha_depth = header[:7]
    with Image.open(io.BytesIO(jpeg)) as im:
        im.load()
        rgba = np.asarray(im.convert('RGBA')).copy()
    if colour_type in (12, 14) and alpha_png:
        def chunk(kind, body):
            return struct.pack('>I', len(body)) + kind + body + \
                struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)
        png = PNG_SIGNATURE + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, alpha_depth,
                                                           0, 0, 0, 0)) + \
            chunk(b'IDAT', alpha_png) + chunk(b'IEND', b'')
        with Image.open(io.BytesIO(png)) as im:
            im.load()
            rgba[..., 3] = to_rgba(im)[..., 0]
    elif colour_type in (12, 14) and alpha_jpeg:
        with Image.open(io.BytesIO(alpha_jpeg)) as im:
            im.load()
            rgba[..., 3] = np.asarray(im.convert('L'))
    return rgba


REFERENCES = {
    'jpeg': [pillow, imagemagick], 'png': [pillow, imagemagick], 'tiff': [pillow, imagemagick],
    'bmp': [pillow, imagemagick], 'ico': [icon_first_entry, imagemagick],
    'cur': [icon_first_entry, imagemagick], 'gif': [pillow, imagemagick],
    'tga': [pillow, imagemagick], 'pcx': [pillow, imagemagick], 'wbmp': [wbmp_own, imagemagick],
    'jp2': [openjpeg, pillow], 'j2k': [openjpeg, pillow], 'pgx': [pgx_own, imagemagick],
    'pnm': [netpbm, pillow, imagemagick], 'ras': [pillow, imagemagick],
    'mng': [imagemagick], 'jng': [jng_own, imagemagick], 'ska': [], 'wmf': [], 'emf': [],
}


def decode_all(path, fmt):
    """Every reference's reading of the file: list of (tool, rgba), and the refusals."""
    results, refusals = [], []
    for ref in REFERENCES[fmt]:
        try:
            results.append((ref.__name__, ref(path, fmt)))
        except Exception as e:  # a reference that refuses or stumbles simply does not count
            refusals.append(f'{ref.__name__}: {str(e)[:100]}')
    # Some test suites ship the picture their own decoder must give beside the file.
    if os.path.exists(path + '.ref.png'):
        try:
            results.append(('shipped .ref.png', pillow(path + '.ref.png', 'png')))
        except Exception as e:
            refusals.append(f'shipped .ref.png: {str(e)[:100]}')
    return results, refusals


def reference_size(path, fmt):
    """The (width, height) that the first reference reading the file gives, or None; and the
    references' refusals."""
    refusals = []
    for ref in REFERENCES[fmt]:
        try:
            a = ref(path, fmt)
            return (a.shape[1], a.shape[0]), refusals
        except Exception as e:
            refusals.append(f'{ref.__name__}: {str(e)[:100]}')
    if os.path.exists(path + '.ref.png'):
        with Image.open(path + '.ref.png') as im:
            return im.size, refusals
    return None, refusals


def metafile_size(path, fmt):
    """The width and height a metafile's header promises (for a plausibility check)."""
    data = open(path, 'rb').read(256)
    try:
        if fmt == 'emf':
            left, top, right, bottom = struct.unpack_from('<iiii', data, 24)  # frame, 0.01 mm
            return abs(right - left) / 2540 * 96, abs(bottom - top) / 2540 * 96
        if data[:4] == b'\xd7\xcd\xc6\x9a':
            left, top, right, bottom, inch = struct.unpack_from('<hhhhH', data, 6)
            return abs(right - left) / max(inch, 1) * 96, abs(bottom - top) / max(inch, 1) * 96
    except struct.error:
        pass
    return None


# --- Comparison -----------------------------------------------------------------------------

class SizeMismatch(Exception):
    pass


def compare(ref, got):
    """Numbers on two RGBA pictures of one size. Colour counts where both are visible, weighted
    by the smaller opacity, so a transparent pixel's colour does not matter."""
    if ref.shape[:2] != got.shape[:2]:
        raise SizeMismatch(f'{got.shape[1]}x{got.shape[0]} against {ref.shape[1]}x{ref.shape[0]}')
    ar = ref[..., 3].astype(np.int32)
    ag = got[..., 3].astype(np.int32)
    da = np.abs(ar - ag)
    weight = np.minimum(ar, ag) / 255.0
    dc = np.abs(ref[..., :3].astype(np.int32) - got[..., :3].astype(np.int32)).max(axis=2) * weight
    visible = weight > 0
    return {
        'mean': float(dc[visible].mean()) if visible.any() else 0.0,
        'max': float(dc.max()),
        'alpha_max': int(da.max()),
        'alpha_off': float((da > 2).mean()),
        'alpha_far': float((da > 128).mean()),
        'colour_off': float((dc > 2).mean()),
        'colour_far': float((dc > 24).mean()),
        'ref_clear': float((ar < 255).mean()),
        'got_clear': float((ag < 255).mean()),
    }


def verdict_same_size(fmt, c):
    """Large difference at the file's own size?"""
    if fmt in LOSSY:
        return c['mean'] > 2.5 or c['colour_far'] > 0.01 or c['alpha_off'] > 0.002
    bad = max(c['alpha_off'], c['colour_off'])
    return bad > 0.001


def copy_faults(fmt, twin, copy, small):
    """What is wrong with a half-size copy in the file's own format. twin is Pixtrim's PNG at
    the same size (the copy must hold the same picture, as far as its format can), small the
    reference made smaller (the resize must keep transparency and colours roughly)."""
    faults = []
    if twin is not None and fmt not in BILEVEL_COPIES and twin.shape == copy.shape:
        if fmt == 'jpeg':
            # The twin through a JPEG coder of the same settings (quality 90, 4:2:0): what is
            # left is the writer's own doing, not the format's loss.
            twin = jpeg_round_trip(twin)
        if fmt not in ALPHA_COPIES or fmt in COLOUR_ONLY_COPIES:
            # A format without transparency: only the pixels opaque in the twin count.
            twin = twin.copy()
            twin[..., 3] = np.where(twin[..., 3] == 255, 255, 0)
            copy = copy.copy()
            copy[..., 3] = np.where(twin[..., 3] == 255, 255, 0)
        c = compare(twin, copy)
        if (c['mean'] > (2 if fmt == 'jpeg' else 6)) if fmt in LOSSY else \
                (max(c['colour_off'], c['alpha_off']) > 0.01):
            faults.append('differs from the PNG copy of the same size: ' + fmt_numbers(c))
    if small is not None and twin is not None:
        ref_clear = float((small[..., 3] < 128).mean())
        twin_clear = float((twin[..., 3] < 128).mean())
        if ref_clear >= 0.02 and twin_clear == 0:
            faults.append(f'resize lost the transparency ({ref_clear:.0%} transparent in the '
                          f'reference)')
        elif twin_clear == 1 and ref_clear < 0.98:
            faults.append('resize made it all transparent')
        elif abs(twin_clear - ref_clear) > 0.25:
            faults.append(f'resize changed the transparent area: {ref_clear:.0%} -> {twin_clear:.0%}')
        c = compare(small, twin)
        if c['mean'] > 40:
            faults.append('resize changed the colours: ' + fmt_numbers(c))
    return faults


def jpeg_round_trip(rgba):
    rgb = rgba[..., :3]
    grey = bool((rgb[..., 0] == rgb[..., 1]).all() and (rgb[..., 1] == rgb[..., 2]).all())
    im = Image.fromarray(rgb[..., 0] if grey else rgb, 'L' if grey else 'RGB')
    buffer = io.BytesIO()
    im.save(buffer, 'JPEG', quality=90, subsampling=2)
    with Image.open(buffer) as back:
        out = np.asarray(back.convert('RGBA')).copy()
    out[..., 3] = rgba[..., 3]
    return out


def few_colours(rgba):
    """True for a picture of at most 256 colours, which is resized by interpolation and
    matched back to its palette rather than averaged: its copies may differ a lot from an area
    average without being wrong."""
    flat = rgba.reshape(-1, 4).view(np.uint32)
    return len(np.unique(flat)) <= 256


def shrink_reference(ref, size):
    """The reference made smaller by area averaging (premultiplied, so transparent colours do
    not bleed)."""
    a = ref[..., 3:4].astype(np.float32) / 255.0
    premul = np.concatenate([ref[..., :3] * a, ref[..., 3:4].astype(np.float32)], axis=2)
    channels = []
    for i in range(4):
        im = Image.fromarray(premul[..., i].astype(np.float32), 'F')
        channels.append(np.asarray(im.resize(size, Image.BOX)))
    alpha = channels[3]
    scale = np.where(alpha > 0, 255.0 / np.maximum(alpha, 1e-9), 0)
    rgb = np.dstack([np.clip(c * scale, 0, 255) for c in channels[:3]])
    return np.dstack([rgb, alpha]).round().astype(np.uint8)


MADE_STAMP = '.done-v1'


# --- Made files ---------------------------------------------------------------------------

def run_quiet(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=120, **kw).returncode == 0


def make_files(made, real, fig2dev, fig_files):
    """Files of formats that no package carries, made from real ones by real writers."""
    stamp = os.path.join(made, MADE_STAMP)
    shutil.rmtree(made, ignore_errors=True)
    os.makedirs(made)
    by = collections.defaultdict(list)
    for path, fmt, _pkg in real:
        by[fmt].append(path)

    def out(kind, src, ext):
        d = os.path.join(made, kind)
        os.makedirs(d, exist_ok=True)
        base = os.path.splitext(os.path.basename(src))[0]
        return os.path.join(d, f'{base}-{hashlib.sha1(src.encode()).hexdigest()[:6]}.{ext}')

    def info(path):
        try:
            with Image.open(path) as im:
                return im.mode, im.size, getattr(im, 'n_frames', 1)
        except Exception:
            return None, (0, 0), 0

    pngs = [p for p in by['png'] if os.path.getsize(p) < 400000]
    rgba_pngs = [p for p in pngs if info(p)[0] in ('RGBA', 'LA', 'P')][:25]
    plain_pngs = [p for p in pngs if info(p)[0] in ('RGB', 'L')][:15]
    anim_gifs = [p for p in by['gif'] if info(p)[2] > 1 and os.path.getsize(p) < 200000][:15]
    pbm = [p for p in by['pnm'] if open(p, 'rb').read(2) in (b'P1', b'P4')][:15]
    pgm_ppm = [p for p in by['pnm'] if open(p, 'rb').read(2) in (b'P2', b'P3', b'P5', b'P6')][:20]
    convert = '/usr/bin/convert'
    for p in pbm:
        with open(out('wbmp', p, 'wbmp'), 'wb') as f:
            subprocess.run(['pbmtowbmp', p], stdout=f, stderr=subprocess.DEVNULL, timeout=60)
    for p in plain_pngs[:8]:
        run_quiet([convert, p, '-threshold', '50%', 'wbmp:' + out('wbmp', p, 'wbmp')])
    for p in pgm_ppm + pbm[:5]:
        with open(out('ras', p, 'ras'), 'wb') as f:
            subprocess.run(['pnmtorast', p], stdout=f, stderr=subprocess.DEVNULL, timeout=60)
    for p in pgm_ppm[:8]:
        with open(out('ras', p, 'rle.ras'), 'wb') as f:
            subprocess.run(['pnmtorast', '-rle', p], stdout=f, stderr=subprocess.DEVNULL, timeout=60)
    for p in rgba_pngs[:10] + plain_pngs[:5]:
        run_quiet([convert, p, 'sun:' + out('ras', p, 'im.ras')])
    for p in rgba_pngs + plain_pngs:
        run_quiet(['opj_compress', '-i', p, '-o', out('jp2', p, 'jp2')])
        run_quiet(['opj_compress', '-i', p, '-o', out('j2k', p, 'j2k'), '-r', '20'])
    for p in rgba_pngs[:10]:
        run_quiet([convert, p, 'jp2:' + out('jp2', p, 'im.jp2')])
    for p in plain_pngs[:10] + pgm_ppm[:5]:
        grey = out('pgx', p, 'pgm')
        if run_quiet([convert, p, '-colorspace', 'gray', '-depth', '8', 'pgm:' + grey]):
            run_quiet([convert, grey, 'pgx:' + out('pgx', p, 'pgx')])
            os.remove(grey)
    for p in anim_gifs:
        run_quiet([convert, p, 'mng:' + out('mng', p, 'mng')])
    for p in rgba_pngs[:15] + plain_pngs[:5]:
        run_quiet([convert, p, 'mng:' + out('mng', p, 'still.mng')])
    for p in rgba_pngs[:15] + plain_pngs[:5]:
        run_quiet([convert, p, 'jng:' + out('jng', p, 'jng')])
    if fig2dev and os.access(fig2dev, os.X_OK):
        for p in fig_files[::max(1, len(fig_files) // 60)][:60]:
            run_quiet([fig2dev, '-L', 'emf', p, out('emf', p, 'emf')])
    for kind in os.listdir(made):  # drop empty results of failed conversions
        for name in os.listdir(os.path.join(made, kind)):
            f = os.path.join(made, kind, name)
            if os.path.getsize(f) == 0:
                os.remove(f)
    open(stamp, 'w').close()


# --- Gathering ------------------------------------------------------------------------------

def gather(roots, per_package, only):
    """Candidate files: (path, format, package), one per content, at most per_package of each
    format from one package (chosen by content hash, so the choice is stable)."""
    seen = set()
    groups = collections.defaultdict(list)
    fig_files = []
    for root in roots:
        package = os.path.basename(root.rstrip('/'))
        for folder, _dirs, files in os.walk(root):
            for name in files:
                path = os.path.join(folder, name)
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                extension = name.rsplit('.', 1)[-1].lower() if '.' in name else ''
                if extension == 'fig':
                    fig_files.append(path)
                    continue
                size = os.path.getsize(path)
                if size == 0 or size > 30_000_000:
                    continue
                with open(path, 'rb') as f:
                    head = f.read(64)
                if extension not in EXTENSIONS and not strong_magic(head):
                    continue
                if extension not in EXTENSIONS and strong_magic(head) in ('wmf', 'emf'):
                    continue
                fmt = sniff(head, extension)
                if fmt is None or (only and fmt not in only):
                    continue
                digest = hashlib.sha1(open(path, 'rb').read()).hexdigest()
                if digest in seen:
                    continue
                seen.add(digest)
                groups[(package, fmt)].append((digest, path))
    chosen = []
    for (package, fmt), items in sorted(groups.items()):
        for _digest, path in sorted(items)[:per_package]:
            chosen.append((path, fmt, package))
    return chosen, sorted(fig_files)


# --- Running Pixtrim ------------------------------------------------------------------------

def run_pixtrim(pixtrim, work, jobs, stage):
    """Runs Pixtrim over jobs [(id, source, extension, size)] grouped by size. Returns
    {id: ('ok', path) | ('refused', reason) | ('crashed', text)}."""
    results = {}
    by_size = collections.defaultdict(list)
    for job in jobs:
        by_size[job[3]].append(job)
    for size, group in sorted(by_size.items()):
        for start in range(0, len(group), 150):
            chunk = group[start:start + 150]
            results.update(run_batch(pixtrim, work, chunk, size, stage))
    return results


def run_batch(pixtrim, work, chunk, size, stage, single_timeout=60):
    indir = os.path.join(work, f'in{stage}')
    outdir = os.path.join(work, f'out{stage}')
    os.makedirs(indir, exist_ok=True)
    os.makedirs(outdir, exist_ok=True)
    names = {}
    for ident, source, extension, _ in chunk:
        name = f'{ident:05d}.{extension}'
        link = os.path.join(indir, name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.abspath(source), link)
        names[name] = ident

    def invoke(files, timeout):
        try:
            r = subprocess.run([pixtrim, '--size', str(size), '--output-dir', outdir, '--jobs', '2']
                               + files, cwd=indir, capture_output=True, timeout=timeout)
            return r.returncode, r.stderr.decode('utf-8', 'replace')
        except subprocess.TimeoutExpired:
            return 'hang', ''

    rc, err = invoke(list(names), 60 + 3 * len(names))
    if rc not in (0, 1) and len(names) > 1:
        results = {}
        for name in names:  # one at a time, to tell which file broke the run
            results.update(run_batch(pixtrim, work, [c for c in chunk if names[name] == c[0]],
                                     size, stage))
        return results
    results = {}
    reasons = {}
    for line in err.splitlines():
        line = line.replace('\r\x1b[K', '')
        if line.startswith('pixtrim: skipped '):
            name, _, reason = line[len('pixtrim: skipped '):].partition(': ')
            reasons[name.lstrip('./')] = reason
    for name, ident in names.items():
        out = os.path.join(outdir, name)
        if rc not in (0, 1):
            results[ident] = ('crashed', 'hang' if rc == 'hang' else f'exit {rc}')
        elif name in reasons:
            results[ident] = ('refused', reasons[name])
        elif os.path.exists(out):
            results[ident] = ('ok', out)
        else:
            results[ident] = ('refused', 'no copy and no reason')
    return results


# --- Main -----------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--pixtrim', required=True)
    ap.add_argument('--cache', required=True)
    ap.add_argument('--log', required=True)
    ap.add_argument('--fig2dev')
    ap.add_argument('--per-package', type=int, default=40)
    ap.add_argument('--only', default='')
    ap.add_argument('--keep', action='store_true', help='keep the work folder')
    ap.add_argument('roots', nargs='+')
    args = ap.parse_args()
    only = set(args.only.split(',')) - {''}
    started = time.time()

    real, fig_files = gather(args.roots, args.per_package, only)
    made_dir = os.path.join(args.cache, 'made')
    if not os.path.exists(os.path.join(made_dir, MADE_STAMP)):
        sources = real if args.per_package == 40 and not only else gather(args.roots, 40, set())[0]
        make_files(made_dir, sources, args.fig2dev, fig_files)
    made, _ = gather([os.path.join(made_dir, k) for k in sorted(os.listdir(made_dir))
                      if os.path.isdir(os.path.join(made_dir, k))], 1000, only)
    files = [(p, f, pkg, False) for p, f, pkg in real] + \
            [(p, f, 'made:' + pkg, True) for p, f, pkg in made]

    work = tempfile.mkdtemp(prefix='pixtrim-real-files.')
    records = []
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        sizes = list(pool.map(lambda f: reference_size(f[0], f[1]), files))
    for ident, ((path, fmt, package, is_made), (size, refusals)) in enumerate(zip(files, sizes)):
        rec = {'id': ident, 'path': path, 'fmt': fmt, 'package': package, 'made': is_made,
               'ref_refusals': refusals, 'notes': []}
        if size:
            rec['size'] = size
        elif fmt in ('wmf', 'emf'):
            promised = metafile_size(path, fmt)
            rec['promised'] = promised
        records.append(rec)

    # Stage 1: a lossless PNG at the file's own size.
    stage1 = []
    for rec in records:
        if 'size' in rec:
            longest = max(rec['size'])
        elif rec.get('promised'):
            longest = max(11, int(max(rec['promised']) + 0.5))
        else:
            longest = 100
        rec['size1'] = max(11, longest)
        stage1.append((rec['id'], rec['path'], 'png', rec['size1']))
    res1 = run_pixtrim(args.pixtrim, work, stage1, 1)

    # Stage 2: a copy in the file's own format at half the size.
    stage2 = []
    for rec in records:
        rec['stage1'] = res1[rec['id']]
        extension = OWN_EXTENSION[rec['fmt']]
        if rec['stage1'][0] == 'ok' and extension:
            longest = max(rec['size']) if 'size' in rec else rec['size1']
            rec['size2'] = max(11, (longest + 1) // 2)
            stage2.append((rec['id'], rec['path'], extension, rec['size2']))
    res2 = run_pixtrim(args.pixtrim, work, stage2, 2)
    # Stage 3: a PNG at that same half size, the twin the own-format copy must match.
    res3 = run_pixtrim(args.pixtrim, work, [(i, p, 'png', n) for i, p, _, n in stage2], 3)

    def judge_one(rec):
        if 'size' in rec:  # decoded again here rather than held: real photos are large
            rec['refs'], _ = decode_all(rec['path'], rec['fmt'])
        else:
            rec['refs'] = []
        judge(rec, res2.get(rec['id']), res3.get(rec['id']))
        del rec['refs']
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        list(pool.map(judge_one, records))
    write_log(args.log, records)
    print_table(records)
    print(f'{len(records)} files in {time.time() - started:.0f} s; per-file log: {args.log}')
    if args.keep:
        print('work folder:', work)
    else:
        shutil.rmtree(work, ignore_errors=True)


def read_copy(path, fmt):
    """Pixtrim's copy read back by the references of its format (the first that reads it)."""
    with open(path, 'rb') as f:
        head = f.read(64)
    actual = sniff(head, path.rsplit('.', 1)[-1].lower()) or fmt
    if actual == 'gif':
        # The copy's first image is the picture (a true-colour one quantised to one image), or an
        # animation's first frame: the whole screen, as the PNG copy of its size is.
        r = subprocess.run(['/usr/bin/convert', '-quiet', path + '[0]', '-background', 'none', '-flatten',
                            '-depth', '8', 'pam:-'], capture_output=True, timeout=120)
        if r.returncode == 0 and r.stdout:
            return [('imagemagick, first image', parse_pam(r.stdout))]
    refs, refusals = decode_all(path, actual)
    if not refs:
        raise RefError('; '.join(refusals) or 'no reference for ' + actual)
    return refs


def judge(rec, res2, res3):
    """Sorts one file into the table's columns and notes its numbers."""
    fmt = rec['fmt']
    kind, value = rec['stage1']
    rec['status'] = kind
    if kind == 'crashed':
        return
    if kind == 'refused':
        rec['reason'] = value
        if not rec['refs']:
            rec['status'] = 'broken'
        return
    try:
        with Image.open(value) as im:
            im.load()
            got = to_rgba(im)
    except Exception as e:
        rec['status'] = 'differing'
        rec['notes'].append(f'its PNG copy is unreadable: {e}')
        return
    rec['got_size'] = (got.shape[1], got.shape[0])
    if not rec['refs']:
        if fmt in ('wmf', 'emf'):
            judge_metafile(rec, got)
        else:
            rec['status'] = 'broken'
            rec['notes'].append('read, but every reference refuses it')
    else:
        judge_pixels(rec, got)
    if res2 is not None:
        judge_copy(rec, res2, res3)


def judge_metafile(rec, got):
    promised = rec.get('promised')
    # Ink: pixels visibly unlike the most common colour (the background).
    flat = got.reshape(-1, 4).astype(np.int32)
    values, counts = np.unique(flat, axis=0, return_counts=True)
    background = values[counts.argmax()]
    ink = float((np.abs(flat - background).max(axis=1) > 32).mean())
    rec['notes'].append(f'ink on {ink:.1%} of the canvas')
    if ink == 0:
        rec['status'] = 'differing'
        rec['notes'].append('nothing drawn')
    if promised and min(promised) > 0:
        ratio = promised[0] / promised[1]
        got_ratio = got.shape[1] / got.shape[0]
        rec['notes'].append(f'promised {promised[0]:.0f}x{promised[1]:.0f}')
        if abs(got_ratio / ratio - 1) > 0.05 and max(got.shape[:2]) > 20:
            rec['status'] = 'differing'
            rec['notes'].append('shape differs from the header')


def judge_pixels(rec, got):
    fmt = rec['fmt']
    verdicts = []
    for tool, ref in rec['refs']:
        if tuple(ref.shape[:2]) != tuple(got.shape[:2]):
            if max(ref.shape[:2]) <= 10:
                # Copies are at least 11 pixels long, so such a picture is enlarged: only its
                # size is checked.
                expected = round(min(ref.shape[:2]) * 11 / max(ref.shape[:2]))
                ok = max(got.shape[:2]) == 11 and abs(min(got.shape[:2]) - expected) <= 1
                verdicts.append((tool, {'enlarged': f'{got.shape[1]}x{got.shape[0]}'}, not ok))
            else:
                verdicts.append((tool, {'size': f'{ref.shape[1]}x{ref.shape[0]}'}, True))
            continue
        if fmt == 'ras':
            # A Sun raster has no transparency: the fourth byte of a 32-bit pixel is padding,
            # which one reference takes for alpha.
            ref = ref.copy()
            ref[..., 3] = 255
        c = compare(ref, got)
        verdicts.append((tool, c, verdict_same_size(fmt, c)))
    rec['verdicts'] = verdicts
    rec['best'] = next((i for i, v in enumerate(verdicts) if not v[2]), 0)
    # Large difference only when Pixtrim differs from every reference that read the file.
    if all(bad for _, _, bad in verdicts):
        rec['status'] = 'differing'
    elif verdicts[0][2]:
        rec['notes'].append('differs from the first reference only')


def judge_copy(rec, res2, res3):
    kind, value = res2
    rec['copy'] = kind
    if kind == 'crashed':
        rec['copy_reason'] = value
        return
    if kind == 'refused':
        rec['copy'] = 'nocopy'
        rec['copy_reason'] = value
        return
    try:
        tool, copy = read_copy(value, rec['fmt'])[0]
    except Exception as e:
        rec['copy'] = 'copydiff'
        rec['copy_reason'] = f'copy unreadable: {e}'
        return
    size = (copy.shape[1], copy.shape[0])
    expected = rec['size2']
    if max(size) not in (expected - 1, expected, expected + 1):
        rec['copy'] = 'copydiff'
        rec['copy_reason'] = f'copy is {size[0]}x{size[1]}, longer side should be {expected}'
        return
    twin = None
    if res3 and res3[0] == 'ok':
        with Image.open(res3[1]) as im:
            im.load()
            twin = to_rgba(im)
    elif res3:
        rec['notes'].append(f'half-size PNG copy: {res3[0]} {res3[1]}')
    small = None
    if rec['refs']:
        ref = rec['refs'][rec.get('best', 0)][1]  # the reference Pixtrim's reading matched
        if rec['fmt'] == 'ras':
            ref = ref.copy()
            ref[..., 3] = 255
        if max(ref.shape[:2]) >= 22:
            small = shrink_reference(ref, size)
    try:
        faults = copy_faults(rec['fmt'], twin, copy, small)
    except SizeMismatch as e:
        rec['copy'] = 'copydiff'
        rec['copy_reason'] = f'copy and the PNG copy of the same size differ in size: {e}'
        return
    if small is not None and few_colours(rec['refs'][rec.get('best', 0)][1]):
        for f in [f for f in faults if f.startswith('resize changed the colours')]:
            faults.remove(f)
            rec['notes'].append('paletted picture, ' + f)
    if faults:
        rec['copy'] = 'copydiff'
        rec['copy_reason'] = '; '.join(faults)


COLUMNS = ['tried', 'read', 'refused', 'differing', 'crashed', 'broken', 'nocopy', 'copydiff']


def print_table(records):
    rows = collections.OrderedDict()
    for made in (False, True):
        for fmt in FORMATS:
            sel = [r for r in records if r['fmt'] == fmt and r['made'] == made]
            if not sel:
                continue
            n = collections.Counter()
            n['tried'] = len(sel)
            for r in sel:
                n['read'] += r['stage1'][0] == 'ok'
                n[r['status']] += r['status'] in COLUMNS
                n['crashed'] += r.get('copy') == 'crashed'
                n[r.get('copy', '')] += r.get('copy') in ('nocopy', 'copydiff')
            rows[fmt + (' (made)' if made else '')] = n
    print(f'{"format":<13}' + ''.join(f'{c:>10}' for c in COLUMNS))
    total = collections.Counter()
    for name, n in rows.items():
        print(f'{name:<13}' + ''.join(f'{n[c]:>10}' for c in COLUMNS))
        total.update(n)
    print(f'{"all":<13}' + ''.join(f'{total[c]:>10}' for c in COLUMNS))
    print('read: a PNG copy at its own size was written; refused: Pixtrim refused a file a '
          'reference reads;\ndiffering: its pixels differ from every reference; broken: every '
          'reference refuses it;\nnocopy: no copy in its own format; copydiff: that copy is '
          'unreadable or unlike the PNG copy of its size,\nor the resize lost or changed the '
          'transparency (the log says which).')


def fmt_numbers(c):
    return ' '.join(f'{k}={v:.4g}' if isinstance(v, float) else f'{k}={v}' for k, v in c.items())


def write_log(path, records):
    with open(path, 'w') as f:
        for r in records:
            f.write(f"{r['status']:<9} {r['fmt']:<5} {r['package']:<24} {r['path']}\n")
            if 'size' in r:
                f.write(f"    size {r['size'][0]}x{r['size'][1]}")
                if 'got_size' in r:
                    f.write(f"  pixtrim {r['got_size'][0]}x{r['got_size'][1]}")
                f.write('\n')
            if r.get('reason'):
                f.write(f"    pixtrim refused: {r['reason']}\n")
            if r['stage1'][0] == 'crashed':
                f.write(f"    pixtrim crashed: {r['stage1'][1]}\n")
            for tool, c, bad in r.get('verdicts', []):
                f.write(f"    vs {tool}{' LARGE' if bad else ''}: {fmt_numbers(c)}\n")
            for refusal in r['ref_refusals']:
                f.write(f'    reference refused: {refusal}\n')
            if r.get('copy'):
                f.write(f"    own-format copy: {r['copy']}")
                if r.get('copy_reason'):
                    f.write(f" ({r['copy_reason']})")
                f.write('\n')
            for note in r['notes']:
                f.write(f'    {note}\n')


if __name__ == '__main__':
    sys.exit(main())
