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
