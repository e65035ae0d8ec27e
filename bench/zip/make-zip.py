#!/usr/bin/env python3
"""Writes the benchmark's archive: 4000 files of 200 bytes to 16 KB in 40
folders, text deflated at zip's default level, every tenth file stored."""
import random
import sys
import zipfile

words = b"the archive entry stream is read and inflated into one buffer per file of the game".split()
rng = random.Random(12)
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(4000):
        size = rng.randint(200, 16384)
        data = b" ".join(rng.choice(words) for _ in range(size // 4))[:size]
        method = zipfile.ZIP_STORED if i % 10 == 0 else zipfile.ZIP_DEFLATED
        z.writestr("folder%02d/file%05d.txt" % (i % 40, i), data, compress_type=method)
