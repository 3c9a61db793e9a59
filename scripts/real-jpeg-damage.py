#!/usr/bin/python3
"""Checks that Pixtrim names no intact real JPEG damaged, and names the damaged ones.

Usage: scripts/real-jpeg-damage.py [--pixtrim PATH] [--show N] DIR...

Every file under the folders whose content is a JPEG (FF D8 FF, whatever its name) is read by
djpeg, whose warnings say whether libjpeg finds it whole, and by Pixtrim twice: at its own size
(the whole read) and at a quarter of it (the read that shrinks while it decodes). A file is
"named" when Pixtrim calls it damaged or skips it for its data in either run. The table counts
files by what djpeg says of them:

  intact      djpeg warns of nothing
  header junk djpeg warns only of stray bytes in front of a marker of the header, before the
              first scan (harmless: the picture is whole)
  damaged     djpeg warns that the data is corrupt or ends early
  unreadable  djpeg refuses it with an error

and prints every file that is named against djpeg's verdict, or not named though damaged, with
both texts. Expected: no intact file and no header-junk file named. Not part of ./test.sh.
Suggested folders: the real-file script's cache (~/.cache/pixtrim-real-files/root), the photo
corpus (/tmp/pixtrim-photos) and /usr/share.
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile

from PIL import Image

Image.MAX_IMAGE_PIXELS = None


def jpegs(folders):
    seen = set()
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            dirs[:] = [d for d in dirs if not d.isdigit()]  # Pixtrim's own copy folders
            for name in sorted(files):
                path = os.path.join(root, name)
                try:
                    if not os.path.isfile(path) or os.path.islink(path):
                        continue
                    key = os.stat(path).st_ino, os.stat(path).st_dev
                    if key in seen:
                        continue
                    with open(path, 'rb') as f:
                        if f.read(3) != b'\xff\xd8\xff':
                            continue
                    seen.add(key)
                    yield path
                except OSError:
                    continue


def djpeg_verdict(path):
    """'intact', 'header junk', 'damaged' or 'unreadable', and djpeg's warnings."""
    r = subprocess.run(['djpeg', '-outfile', os.devnull, path], capture_output=True, timeout=300)
    text = r.stderr.decode('utf-8', 'replace').strip()
    # djpeg ends with 1 on an error, 2 when it met warnings.
    if r.returncode not in (0, 2):
        return 'unreadable', text or f'djpeg exit {r.returncode}'
    if not text:
        return 'intact', ''
    lines = text.splitlines()
    if all('extraneous bytes before marker' in line for line in lines) and first_scan_after_junk(path, lines):
        return 'header junk', text
    return 'damaged', text


def first_scan_after_junk(path, lines):
    """Whether every stray byte djpeg counted lies in front of the first scan: the same count of
    bytes that are no marker sits between the header's segments there."""
    with open(path, 'rb') as f:
        data = f.read()
    junk = []
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            start = i
            while i < len(data) and data[i] != 0xFF:
                i += 1
            junk.append(i - start)
            continue
        while i < len(data) and data[i] == 0xFF:
            i += 1
        if i >= len(data):
            break
        marker = data[i]
        i += 1
        if marker == 0xDA:
            break
        if 0xD0 <= marker <= 0xD9 or marker == 0x01:
            continue
        if i + 2 > len(data):
            break
        i += (data[i] << 8) | data[i + 1]
    counts = [int(line.split('Corrupt JPEG data: ')[1].split()[0]) for line in lines]
    return sorted(counts) == sorted(junk)


def pixtrim_verdict(pixtrim, path, size, work):
    out = os.path.join(work, 'out')
    os.makedirs(out, exist_ok=True)
    link = os.path.join(work, 'in.jpg')
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.abspath(path), link)
    r = subprocess.run([pixtrim, '--json', '--quiet', '--size', str(size), '--output-dir', out, link],
                       capture_output=True, timeout=600)
    for line in r.stdout.decode('utf-8', 'replace').splitlines():
        entry = json.loads(line)
        if 'src' in entry:
            return entry['status'], entry.get('reason', '')
    return 'crashed', f'exit {r.returncode}'


def names_damage(status, reason):
    """Pixtrim called the file damaged, or skipped it for its data."""
    return status == 'damaged' or (status == 'skipped' and any(
        word in reason for word in ('Corrupt JPEG data', 'Premature end', 'no picture data', 'damaged')))


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument('--pixtrim', default=os.path.join(here, 'build', 'src', 'pixtrim'))
    ap.add_argument('folders', nargs='+')
    args = ap.parse_args()
    table = collections.Counter()
    notes = []
    with tempfile.TemporaryDirectory(prefix='pixtrim-jpeg-damage.') as work:
        for path in jpegs(args.folders):
            try:
                with Image.open(path) as im:
                    longer = max(im.size)
            except Exception:
                longer = 0
            verdict, djpeg_text = djpeg_verdict(path)
            runs = []
            for size in ([longer, max(11, longer // 4)] if longer >= 11 else [100]):
                runs.append(pixtrim_verdict(args.pixtrim, path, size, work))
            named = [f'{status}: {reason}' for status, reason in runs if names_damage(status, reason)]
            others = [f'{status}: {reason}' for status, reason in runs
                      if status != 'written' and not names_damage(status, reason)]
            if others:
                notes.append(f'{"not written":11} {path}\n    pixtrim: {" | ".join(others)}')
            table[verdict, 'checked'] += 1
            if named:
                table[verdict, 'named'] += 1
            if (verdict in ('intact', 'header junk') and named) or (verdict == 'damaged' and not named):
                notes.append(f'{verdict:11} {path}\n    djpeg:   {djpeg_text or "-"}\n'
                             f'    pixtrim: {" | ".join(named + others) or "written"}')
    print(f'{"djpeg says":12} {"checked":>8} {"named":>8}')
    for verdict in ('intact', 'header junk', 'damaged', 'unreadable'):
        print(f'{verdict:12} {table[verdict, "checked"]:8} {table[verdict, "named"]:8}')
    for note in notes:
        print(note)
    return 0


if __name__ == '__main__':
    sys.exit(main())
