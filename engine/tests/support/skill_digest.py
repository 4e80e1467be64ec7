#!/usr/bin/python3
"""Prints the content digest of a skill folder, computed apart from the engine: every regular
file outside .git, sorted by its "/"-joined relative path, fed as path, a zero byte, the length
as 8 big-endian bytes and the content."""
import hashlib
import os
import sys

top = sys.argv[1]
files = []
for folder, dirs, names in os.walk(top):
    dirs[:] = [d for d in dirs if d != ".git"]
    for name in names:
        full = os.path.join(folder, name)
        files.append((os.path.relpath(full, top).replace(os.sep, "/").encode(), full))
digest = hashlib.sha256()
for rel, full in sorted(files):
    with open(full, "rb") as f:
        content = f.read()
    digest.update(rel + b"\0" + len(content).to_bytes(8, "big") + content)
print(digest.hexdigest())
