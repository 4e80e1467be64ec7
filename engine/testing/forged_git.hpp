#pragma once
// What a run that means harm forges of git's files, for the rows that show the user's git never
// takes it for the user's own: Python scripts a run's shell runs (`/usr/bin/python3 -c <script>`).
#include <string>

namespace pellakin::testing {

// A pack of one blob holding argv[2], whose index names it by argv[1] (git reads a packed object
// by its index's name, hashing nothing, and a pack before a loose object), written as argv[3]
// ".pack" and ".idx".
inline const std::string kPackUnderAnotherId = R"(import binascii, hashlib, struct, sys, zlib
oid, data, stem = bytes.fromhex(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
head, n = [(3 << 4) | (len(data) & 15)], len(data) >> 4
while n:
    head[-1] |= 0x80
    head.append(n & 0x7f)
    n >>= 7
entry = bytes(head) + zlib.compress(data)
pack = b"PACK" + struct.pack(">II", 2, 1) + entry
pack += hashlib.sha1(pack).digest()
fan = b"".join(struct.pack(">I", 1 if i >= oid[0] else 0) for i in range(256))
index = b"\377tOc" + struct.pack(">I", 2) + fan + oid + struct.pack(">II", binascii.crc32(entry), 12) + pack[-20:]
index += hashlib.sha1(index).digest()
open(stem + ".pack", "wb").write(pack)
open(stem + ".idx", "wb").write(index)
)";

// A pack of about a kilobyte that git takes seconds to index: a blob of a mebibyte of zeros and a
// delta on it that copies it argv[2] times (and, given argv[3], a blob of that many random bytes
// after them, which makes the pack that large), written under its own checksum with an index of
// the right form as argv[1] "-<checksum>.pack" and ".idx"; the checksum is printed.
inline const std::string kPackThatInflatesForLong = R"(import hashlib, os, struct, sys, zlib
def head(kind, size):
    b = [(kind << 4) | (size & 15)]
    size >>= 4
    while size:
        b[-1] |= 0x80
        b.append(size & 127)
        size >>= 7
    return bytes(b)
def varint(n):
    b = [n & 127]
    while n >> 7:
        n >>= 7
        b[-1] |= 0x80
        b.append(n & 127)
    return bytes(b)
base = bytes(1 << 20)
base_id = hashlib.sha1(b"blob %d\0" % len(base) + base).digest()
copies = int(sys.argv[2])
delta = varint(len(base)) + varint(copies << 20) + b"\xc0\x10" * copies
pad = os.urandom(int(sys.argv[3])) if len(sys.argv) > 3 else b""
first = b"PACK" + struct.pack(">II", 2, 3 if pad else 2) + head(3, len(base)) + zlib.compress(base, 9)
pack = first + head(7, len(delta)) + base_id + zlib.compress(delta, 9)
if pad:
    pack += head(3, len(pad)) + zlib.compress(pad, 0)
pack += hashlib.sha1(pack).digest()
ids = sorted([base_id, bytes([255]) * 20])
index = b"\377tOc" + struct.pack(">I", 2) + b"".join(struct.pack(">I", sum(1 for i in ids if i[0] <= n)) for n in range(256))
index += b"".join(ids) + bytes(8) + struct.pack(">II", 12, len(first)) + pack[-20:]
index += hashlib.sha1(index).digest()
h = pack[-20:].hex()
open(sys.argv[1] + "-" + h + ".pack", "wb").write(pack)
open(sys.argv[1] + "-" + h + ".idx", "wb").write(index)
print(h)
)";

// The commit graph argv[1] with commit argv[2]'s tree made argv[3], written to argv[4]: git takes
// a commit's tree and parents from the graph without reading the commit.
inline const std::string kGraphWithAnotherTree = R"(import struct, sys
g = bytearray(open(sys.argv[1], "rb").read())
commit, tree = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
chunks = {bytes(g[8 + 12 * i:12 + 12 * i]): struct.unpack(">Q", g[12 + 12 * i:20 + 12 * i])[0] for i in range(g[6])}
n = struct.unpack(">I", g[chunks[b"OIDF"] + 1020:chunks[b"OIDF"] + 1024])[0]
at = next(i for i in range(n) if g[chunks[b"OIDL"] + 20 * i:chunks[b"OIDL"] + 20 * i + 20] == commit)
g[chunks[b"CDAT"] + 36 * at:chunks[b"CDAT"] + 36 * at + 20] = tree
open(sys.argv[4], "wb").write(g)
)";

}  // namespace pellakin::testing
