"""Keeps the fakes' compiled modules in a private folder of the temporary directory, never in
the source tree: the fakes start thousands of times per test run, and compiling the shared
bodies at each start was a large part of every start's CPU.

Call `use_private_cache()` before importing the shared bodies. The folder is used only when it
is this user's own, a real folder and closed to others; otherwise nothing is written at all.
Python checks each cached module against its source's time and size, so edits take effect."""
import os
import stat
import sys


def use_private_cache():
    folder = os.path.join(os.environ.get("TMPDIR") or "/tmp", "pellakin-fakes-pycache-%d" % os.getuid())
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return
    try:
        info = os.lstat(folder)
    except OSError:
        return
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
        return
    sys.pycache_prefix = folder
    sys.dont_write_bytecode = False
