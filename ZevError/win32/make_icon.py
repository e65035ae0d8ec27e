#!/usr/bin/env python3
"""make_icon - builds the Windows icon file of ZevError from its XPM art.

    make_icon.py ICON16.xpm ICON32.xpm OUT.ico

The icon holds three images: 32x32 in 16 colours, 32x32 in 256 colours and
16x16 in 256 colours. Each image is a device-independent bitmap with its
palette (the art's own colours, so the 16-colour image loses nothing) and a
1-bit mask where the art is transparent ("None").
"""
import re
import struct
import sys


def read_xpm(path):
    """The image as rows of palette indices, the palette as (r, g, b), and
    the index that stands for transparency (None when there is none)."""
    with open(path, "r", encoding="ascii") as source:
        strings = re.findall(r'"((?:[^"\\]|\\.)*)"', source.read())
    width, height, count, per_pixel = (int(field) for field in strings[0].split()[:4])
    palette, codes, transparent = [], {}, None
    for line in strings[1:1 + count]:
        code, rest = line[:per_pixel], line[per_pixel:].split()
        colour = rest[rest.index("c") + 1]
        codes[code] = len(palette)
        if colour.lower() == "none":
            transparent = len(palette)
            palette.append((0, 0, 0))
        else:
            value = int(colour.lstrip("#"), 16)
            palette.append((value >> 16 & 0xFF, value >> 8 & 0xFF, value & 0xFF))
    rows = []
    for line in strings[1 + count:1 + count + height]:
        rows.append([codes[line[i:i + per_pixel]] for i in range(0, width * per_pixel, per_pixel)])
    if len(rows) != height or any(len(row) != width for row in rows):
        raise SystemExit("make_icon: %s: the image does not match its size" % path)
    return width, height, rows, palette, transparent


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def dib(width, height, rows, palette, transparent, bits):
    """An icon image: header, palette, colour bits and mask, rows bottom-up."""
    colours = 1 << bits
    if len(palette) > colours:
        raise SystemExit("make_icon: %d colours do not fit %d bits" % (len(palette), bits))
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, bits, 0, 0, 0, 0, 0, 0)
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    table += b"\0" * (4 * (colours - len(palette)))
    pixels, mask = b"", b""
    for row in reversed(rows):
        # A transparent pixel keeps its palette entry, which is black.
        if bits == 8:
            line = bytes(row)
        else:
            line = bytes(row[i] << 4 | (row[i + 1] if i + 1 < width else 0) for i in range(0, width, 2))
        pixels += padded(line)
        masked = 0
        line = b""
        for i, index in enumerate(row):
            masked = masked << 1 | (1 if index == transparent else 0)
            if i % 8 == 7:
                line += bytes([masked])
                masked = 0
        if width % 8:
            line += bytes([masked << (8 - width % 8)])
        mask += padded(line)
    return header + table + pixels + mask


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    small = read_xpm(sys.argv[1])
    large = read_xpm(sys.argv[2])
    images = [(large, 4), (large, 8), (small, 8)]
    blobs = [dib(*image, bits) for image, bits in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (image, bits), blob in zip(images, blobs):
        width, height = image[0], image[1]
        out += struct.pack("<BBBBHHII", width % 256, height % 256, 16 if bits == 4 else 0, 0, 1, bits,
                           len(blob), offset)
        offset += len(blob)
    out += b"".join(blobs)
    with open(sys.argv[3], "wb") as target:
        target.write(out)


if __name__ == "__main__":
    main()
