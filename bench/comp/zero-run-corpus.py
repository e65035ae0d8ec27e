#!/usr/bin/env python3
"""Writes the compressor benchmark's two files with real zero runs, the same
bytes on every run: a sprite atlas (raw RGBA, transparent pixels are zero) and
a saved-game image (fixed-size records, unused slots and tables left zero).
Usage: zero-run-corpus.py <folder>"""
import random
import struct
import sys

SIZE = 4 * 1024 * 1024


def sprite_atlas(rng):
    # 1024 x 1024 RGBA in cells of 64 x 64; a tenth of the cells unused.
    width = cell = 64
    side = 1024
    image = bytearray(side * side * 4)
    for cy in range(side // cell):
        for cx in range(side // cell):
            if rng.random() < 0.1:
                continue
            radius = rng.randint(12, 30)
            squash = rng.uniform(0.5, 1.0)
            diamond = rng.random() < 0.3
            base = [rng.randint(40, 255) for _ in range(3)]
            for y in range(width):
                dy = (y - 32) / squash
                row = ((cy * cell + y) * side + cx * cell) * 4
                for x in range(width):
                    dx = x - 32
                    inside = (abs(dx) + abs(dy) <= radius) if diamond else (dx * dx + dy * dy <= radius * radius)
                    if not inside:
                        continue
                    shade = 1.0 - 0.5 * (y / width)
                    noise = rng.randint(-6, 6)
                    at = row + x * 4
                    image[at] = max(1, min(255, int(base[0] * shade) + noise))
                    image[at + 1] = max(0, min(255, int(base[1] * shade) + noise))
                    image[at + 2] = max(0, min(255, int(base[2] * shade) + noise))
                    image[at + 3] = 255
    return bytes(image)


def saved_game(rng):
    out = bytearray()
    out += struct.pack("<4sIII", b"SAVE", 7, 1, rng.getrandbits(32))
    out += b"Ranger Kael".ljust(64, b"\0")
    out += struct.pack("<8i", *(rng.randint(1, 500) for _ in range(8)))
    # Entity table: 8192 slots of 256 bytes, 40 % in use.
    for slot in range(8192):
        record = bytearray(256)
        if rng.random() < 0.4:
            struct.pack_into("<IHHfff", record, 0, slot + 1, rng.randint(1, 90), rng.randint(0, 3),
                             rng.uniform(0, 4096), rng.uniform(0, 4096), rng.uniform(0, 64))
            struct.pack_into("<hh", record, 24, rng.randint(1, 400), rng.randint(0, 400))
            for item in range(rng.randint(0, 6)):  # 16 inventory slots, mostly empty
                struct.pack_into("<HH", record, 32 + 4 * item, rng.randint(1, 2000), rng.randint(1, 99))
            name = ("mob%d" % rng.randint(0, 999)).encode()
            record[96:96 + len(name)] = name
        out += record
    # Tile map: 512 x 512 16-bit tiles, unexplored areas zero.
    explored = [[rng.random() < 0.35 for _ in range(16)] for _ in range(16)]
    for y in range(512):
        for x in range(512):
            tile = rng.randint(1, 300) if explored[y // 32][x // 32] else 0
            out += struct.pack("<H", tile)
    # Quest flags: 64 KB of bits, few set.
    flags = bytearray(65536)
    for _ in range(900):
        flags[rng.randrange(len(flags))] |= 1 << rng.randrange(8)
    out += flags
    # The event log, text, up to the save slot's last 256 KB of free space.
    words = [b"found", b"gold", b"the", b"north", b"gate", b"quest", b"done", b"lost", b"sword", b"of", b"Kael"]
    while len(out) < SIZE - 256 * 1024:
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(3, 9)))
        out += struct.pack("<IH", rng.getrandbits(32), len(line)) + line
    out += bytes(SIZE - len(out))
    return bytes(out[:SIZE])


def main():
    folder = sys.argv[1]
    rng = random.Random(20240613)
    with open(folder + "/sprites.rgba", "wb") as f:
        f.write(sprite_atlas(rng))
    with open(folder + "/savegame", "wb") as f:
        f.write(saved_game(rng))


if __name__ == "__main__":
    main()
