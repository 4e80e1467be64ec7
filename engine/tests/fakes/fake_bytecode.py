"""Keeps the fakes' compiled modules in a private folder of the temporary directory, never in
the source tree: the fakes start thousands of times per test run, and compiling the shared
bodies at each start was a large part of every start's CPU.

Call `use_private_cache()` before importing the shared bodies. The folder is used only when it
is this user's own, a real folder and closed to others; otherwise nothing is written at all.
Python checks each cached module against its source's time and size, so edits take effect.

Only the modules of the fakes' own folder are cached there: the standard library's modules are
read from the system's compiled files as they are. (With `sys.pycache_prefix` set for the whole
start, each start in a fresh temporary directory, as a run's is, compiled json, re, enum and the
rest again: 72 ms a start against 22.)"""
import os
import stat
import sys
from importlib import machinery


def _private_folder():
    folder = os.path.join(os.environ.get("TMPDIR") or "/tmp", "pellakin-fakes-pycache-%d" % os.getuid())
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return None
    try:
        info = os.lstat(folder)
    except OSError:
        return None
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
        return None
    return folder


def use_private_cache():
    folder = _private_folder()
    if folder is None:
        return
    fakes = os.path.dirname(os.path.realpath(__file__))

    class PrivateCacheLoader(machinery.SourceFileLoader):
        # The code is read or compiled (and written) with the prefix set; the module runs, and
        # imports what it imports, with it unset again.
        def get_code(self, fullname):
            kept = sys.pycache_prefix, sys.dont_write_bytecode
            sys.pycache_prefix, sys.dont_write_bytecode = folder, False
            try:
                return super().get_code(fullname)
            finally:
                sys.pycache_prefix, sys.dont_write_bytecode = kept

    default_finder = machinery.FileFinder.path_hook((PrivateCacheLoader, machinery.SOURCE_SUFFIXES))

    def fakes_only(path):
        if os.path.realpath(path or ".") != fakes:
            raise ImportError("not the fakes' folder")
        return default_finder(path)

    sys.path_hooks.insert(0, fakes_only)
    for path in list(sys.path_importer_cache):
        if os.path.realpath(path or ".") == fakes:
            del sys.path_importer_cache[path]
