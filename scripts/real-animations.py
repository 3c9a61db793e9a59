#!/usr/bin/python3
"""Animated GIFs from Debian packages (the real-file script's cache), and animated WebPs and
APNGs made from them (gif2webp from the webp package, Pillow's APNG writer), through Pixtrim:
each is shrunk to half its longer side in its own format, and the copy's frames are compared
with the source's frames as Pillow composites them, shrunk the same way (each colour weighted by
its opacity, box filter). Prints one line per file: frames and total duration of source and
copy, the loop count, and how far the copy's frames are from the reference (mean and largest
frame mean of the levels, both laid on white; and how many pixels' opacity differs by more
than half).
The reference is shrunk by the exact area average, each colour weighted by its opacity, as
Pixtrim shrinks a frame (Pillow's box filter gives whole source pixels to each copy pixel, which
at a ratio such as 17 to 11 is not the same average). A GIF copy can only show a pixel or not:
its reference is the shrunk frame with each pixel shown where it is at least half opaque.

Pillow paints the GIF's background colour where nothing is drawn yet or where a frame is
disposed of to the background; a viewer (and Pixtrim) leaves those pixels transparent. The
GIF test suite's dispose-restore-background and images-combine differ from Pillow's frames for
that reason, and high-color (small images of their own tables, with no delays) is one picture,
as the suite expects, where Pillow counts its four images as frames.

Usage: scripts/real-animations.py [PIXTRIM] [CACHE_ROOT]
Needs python3-pil, python3-numpy and webp (gif2webp); run scripts/real-files.sh once first so
that its cache holds the packages."""
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image, ImageSequence

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
pixtrim = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "build/src/pixtrim")
root = sys.argv[2] if len(sys.argv) > 2 else os.path.expanduser("~/.cache/pixtrim-real-files/root")


def frames_of(path):
    """Every frame composited as Pillow shows it, as RGBA arrays, with the durations."""
    im = Image.open(path)
    frames, durations = [], []
    for frame in ImageSequence.Iterator(im):
        frames.append(np.asarray(frame.convert("RGBA"), dtype=np.float64))
        durations.append(int(frame.info.get("duration", im.info.get("duration", 0)) or 0))
    return frames, durations, im.info.get("loop", None)


def area_weights(source, copy):
    """Row i: how much of each source pixel lies under copy pixel i, the shares adding to 1."""
    weights = np.zeros((copy, source))
    step = source / copy
    for i in range(copy):
        low, high = i * step, (i + 1) * step
        for j in range(int(low), min(source, int(np.ceil(high)))):
            weights[i, j] = max(0.0, min(high, j + 1) - max(low, j))
    return weights / weights.sum(axis=1, keepdims=True)


def shrink(frame, size):
    """Weighted by opacity, the exact area average (bilinear to enlarge): as Pixtrim resizes a frame."""
    height, width = frame.shape[:2]
    if size[0] > width:
        image = Image.fromarray(frame.astype(np.uint8), "RGBA").convert("RGBa").resize(size, Image.BILINEAR)
        return np.asarray(image.convert("RGBA"), dtype=np.float64)
    opacity = frame[..., 3:4] / 255.0
    weighted = np.concatenate([frame[..., :3] * opacity, frame[..., 3:4]], axis=2)
    if height % size[1] == 0 and width % size[0] == 0:  # whole blocks: their means (the quick way)
        fy, fx = height // size[1], width // size[0]
        shrunk = weighted.reshape(size[1], fy, size[0], fx, 4).mean(axis=(1, 3))
    else:
        rows, columns = area_weights(height, size[1]), area_weights(width, size[0])
        shrunk = np.einsum("yr,rxp->yxp", rows, np.einsum("xc,rcp->rxp", columns, weighted))
    alpha = shrunk[..., 3:4]
    colour = np.where(alpha > 0, shrunk[..., :3] / np.maximum(alpha / 255.0, 1e-9), 0.0)
    return np.concatenate([colour, alpha], axis=2)


def shown_or_not(frame):
    """What a GIF can keep of a frame: each pixel shown (more than half opaque) or not. A pixel
    within a level of half (a frame's edge halving a pixel) may go either way: it stays half."""
    shown = frame.copy()
    alpha = frame[..., 3]
    shown[..., 3] = np.where(alpha > 128.5, 255.0, np.where(alpha < 126.5, 0.0, alpha))
    return shown


def on_white(frame):
    alpha = frame[..., 3:4] / 255.0
    return frame[..., :3] * alpha + 255.0 * (1 - alpha)


def animated_gifs():
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if not name.lower().endswith(".gif"):
                continue
            path = os.path.join(folder, name)
            try:
                if getattr(Image.open(path), "n_frames", 1) > 1:
                    yield path
            except Exception:
                pass


def compare(source, work, kind):
    frames, durations, loop = frames_of(source)
    height, width = frames[0].shape[:2]
    longer = max(width, height)
    # Half the longer side; the copies may not be smaller than 11 pixels, so the tiny test
    # animations are made 11 pixels long (enlarged, compared with a bilinear reference).
    size = max(11, longer // 2)
    result = subprocess.run([pixtrim, "--size", str(size), "--output-dir", work, source],
                            capture_output=True, text=True)
    copy = os.path.join(work, os.path.basename(source))
    if result.returncode != 0 or not os.path.exists(copy):
        return f"{kind:5} {os.path.basename(source):45} not written: {result.stderr.strip()[:80]}"
    copied, copied_durations, copied_loop = frames_of(copy)
    ch, cw = copied[0].shape[:2]
    means, alpha_off = [], 0
    for reference, got in zip(frames, copied):
        expected = shrink(reference, (cw, ch))
        if copy.lower().endswith(".gif"):
            expected = shown_or_not(expected)
        means.append(float(np.abs(on_white(expected) - on_white(got)).mean()))
        alpha_off += int((np.abs(expected[..., 3] - got[..., 3]) > 128.5).sum())
    os.remove(copy)
    # Enlarged copies are compared with Pillow's bilinear enlargement, which places its samples
    # otherwise: their levels say little.
    note = " (enlarged)" if size > longer else ""
    return (f"{kind:5} {os.path.basename(source):45} {width}x{height}->{cw}x{ch}{note} frames {len(frames)}/{len(copied)} "
            f"ms {sum(durations)}/{sum(copied_durations)} loop {loop}/{copied_loop} "
            f"levels mean {np.mean(means):.2f} worst {max(means):.2f} alpha-off {alpha_off}")


def main():
    lines = []
    with tempfile.TemporaryDirectory() as work:
        made = os.path.join(work, "made")
        out = os.path.join(work, "out")
        os.makedirs(made)
        os.makedirs(out)
        for gif in animated_gifs():
            base = os.path.join(made, os.path.basename(gif)[:-4])
            sources = [(gif, "gif")]
            if subprocess.run(["gif2webp", "-quiet", gif, "-o", base + ".webp"]).returncode == 0:
                sources.append((base + ".webp", "webp"))
            frames = [f.convert("RGBA") for f in ImageSequence.Iterator(Image.open(gif))]
            durations = [int(f.info.get("duration", 0) or 0) for f in ImageSequence.Iterator(Image.open(gif))]
            frames[0].save(base + ".png", save_all=True, append_images=frames[1:], duration=durations,
                           loop=Image.open(gif).info.get("loop", 0), default_image=False)
            sources.append((base + ".png", "apng"))
            for source, kind in sources:
                line = compare(source, out, kind)
                print(line, flush=True)
                lines.append(line)
    # The summary: files, those whose frame count, duration or loop count differ, the worst means.
    written = [l for l in lines if "frames" in l]
    print(f"{len(lines)} files, {len(written)} written, "
          f"{sum(1 for l in written if not SameCounts(l))} with other frames, durations or loops")
    return 0


def SameCounts(line):
    words = line.split()
    pairs = [words[i + 1] for i, w in enumerate(words) if w in ("frames", "ms", "loop")]
    return all(a == b for a, b in (p.split("/") for p in pairs))


if __name__ == "__main__":
    sys.exit(main())
