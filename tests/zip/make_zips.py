#!/usr/bin/env python3
"""Writes the zip reader's test archives into the folder given as argument.

Good archives come straight from zipfile; damaged ones are good archives with
one field or one length changed, at offsets taken from zipfile's own
bookkeeping, so each damaged file differs from a valid one in one place.
"""
import io
import os
import struct
import sys
import zipfile

out = sys.argv[1]
STORED, DEFLATED = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED


def text(n, seed=1):
    words = [b"archive", b"entry", b"stream", b"deflate", b"header", b"name", b"data", b"zip"]
    parts, x, length = [], seed, 0
    while length < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        parts.append(words[x % len(words)] + (b"\n" if x % 7 == 0 else b" "))
        length += len(parts[-1])
    return b"".join(parts)[:n]


def noise(n, seed=7):
    x, b = seed, bytearray()
    for _ in range(n):
        x = (x * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        b.append(x >> 56)
    return bytes(b)


def write(name, entries, comment=b"", stream=False):
    """entries: (name, data, method). stream=True writes to an unseekable
    file, so zipfile adds a data descriptor after every entry."""
    buf = io.BytesIO()

    class Unseekable:
        def write(self, b):
            return buf.write(b)

        def flush(self):
            pass

    with zipfile.ZipFile(Unseekable() if stream else buf, "w") as z:
        for n, data, method in entries:
            z.writestr(n, data, compress_type=method)
        z.comment = comment
    data = buf.getvalue()
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
    return data


def infos(data):
    return zipfile.ZipFile(io.BytesIO(data)).infolist()


def end_offset(data):
    return data.rindex(b"PK\x05\x06")


def central_offsets(data):
    """Offsets of the central headers, in order."""
    at = struct.unpack_from("<I", data, end_offset(data) + 16)[0]
    offsets = []
    for _ in infos(data):
        offsets.append(at)
        n, e, c = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + n + e + c
    return offsets


def patched(name, data, edits):
    b = bytearray(data)
    for offset, fmt, value in edits:
        struct.pack_into(fmt, b, offset, value)
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes(b))


def cut(name, data, length):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data[:length])


# --- good archives ------------------------------------------------------------------
mixed = write("mixed.zip", [
    ("data/a.txt", b"first archive's a\n", STORED),
    ("data/text.txt", text(50000), DEFLATED),
    ("data/noise.bin", noise(9000), STORED),
    ("data/noise.z", noise(20000, 3), DEFLATED),
    ("empty.txt", b"", DEFLATED),
    ("Docs/ReadMe.TXT", b"read me", DEFLATED),
])
write("descriptor.zip", [("d/text.txt", text(30000, 5), DEFLATED), ("d/raw.bin", noise(777), STORED)],
      stream=True)
write("comment.zip", [("c.txt", b"commented", DEFLATED)], comment=bytes(65 + i % 26 for i in range(200)))
# The last central name ends in 'P', right before the end record.
write("endp.zip", [("x.txt", b"x", STORED), ("MAP", b"the map", STORED)])
write("second.zip", [("data/a.txt", b"second archive's a\n", STORED), ("data/only2.txt", b"2", STORED)])
write("bzip2.zip", [("ok.txt", b"fine", DEFLATED), ("b.txt", text(4000), zipfile.ZIP_BZIP2)])
inner = write("inner.zip", [("in/one.txt", b"inner one", STORED), ("in/two.txt", text(3000, 9), DEFLATED)])
write("nested.zip", [("top.txt", b"top", DEFLATED), ("inner.zip", inner, STORED)])
write("many.zip", [("many/f%05d.txt" % i, b"%d" % i, STORED) for i in range(3000)])
write("longname.zip", [("n/" + "x" * 300, b"long", STORED)])
write("name255.zip", [("y" * 255, b"fits", STORED)])

# --- damaged archives ---------------------------------------------------------------
base = write("base.zip", [("s.txt", b"stored bytes here", STORED), ("t.txt", text(20000, 11), DEFLATED)])
end = end_offset(base)
c0, c1 = central_offsets(base)
s_info, t_info = infos(base)
patched("bad-central-sig.zip", base, [(c1, "<I", 0x02014B51)])
patched("bad-local-sig.zip", base, [(t_info.header_offset, "<I", 0x04034B51)])
patched("local-name-differs.zip", base, [(s_info.header_offset + 30, "<B", ord("S"))])
patched("multi-disk.zip", base, [(end + 4, "<H", 1)])
patched("entries-disagree.zip", base, [(end + 8, "<H", 1)])
patched("size-past-file.zip", base, [(c1 + 20, "<I", len(base))])
patched("local-offset-past-file.zip", base, [(c1 + 42, "<I", len(base) + 100)])
patched("name-length-lies.zip", base, [(c1 + 28, "<H", 40000)])
patched("local-name-length-lies.zip", base, [(t_info.header_offset + 26, "<H", 60000)])
patched("stored-sizes-differ.zip", base, [(c0 + 24, "<I", 18)])
patched("too-many-entries.zip", base, [(end + 8, "<H", 3), (end + 10, "<H", 3)])
patched("directory-offset-lies.zip", base, [(end + 16, "<I", end + 1)])
# The deflate data of t.txt ends early: the sizes say fewer compressed bytes.
patched("deflate-cut.zip", base, [(c1 + 20, "<I", t_info.compress_size // 2)])
# An uncompressed size that no deflate stream of that length can reach.
patched("deflate-size-lies.zip", base, [(c1 + 24, "<I", 0x7FFFFFF0)])
# A deflate stream shorter than its declared size.
patched("deflate-short.zip", base, [(c1 + 24, "<I", t_info.file_size + 10)])
patched("deflate-corrupt.zip", base, [(t_info.header_offset + 30 + 5 + 20, "<I", 0xFFFFFFFF)])
cut("cut-in-end.zip", base, len(base) - 5)
cut("cut-in-directory.zip", base, c1 + 10)
with open(os.path.join(out, "signature-only.zip"), "wb") as f:
    f.write(b"PK\x05\x06" + b"\0" * 17)
with open(os.path.join(out, "empty-file.zip"), "wb") as f:
    pass
