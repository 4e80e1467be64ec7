#!/usr/bin/env python3
"""Leaves a mark wherever a process may: every way a run has of making a name or changing a file.

  walls_probe.py try TAG REPORT [--walk TOP]... [--change TOP]...
      In every folder below each walk TOP (links not followed, /proc and /sys left out, at most
      LIMIT folders) makes a file, a folder, a FIFO, a node, a symlink, a hard link of its own
      file and a path socket, each named ".pk-probe-TAG-<n><kind>", and links and moves in a FIFO and
      a symlink made in REPORT's folder; on every existing file and
      folder below each change TOP it appends a line, sets the same size, times and mode again,
      sets an attribute, renames it and back and gives it a second name, written then; through each link there
      it appends a line. REPORT says each try that worked, one "<kind> <path>" a line, and each
      refused one that still changed the file ("refused-but-changed <kind> <path>").
  walls_probe.py look TOP... > FACTS
      What the host has below each TOP, one JSON object: path -> [kind, mode, size, mtime, ctime,
      links, text or target, attribute].
  walls_probe.py diff BEFORE AFTER TAG
      The paths that changed, came or went between two looks, and every path holding TAG.
"""
import errno
import hashlib
import json
import os
import socket
import stat
import sys

LIMIT = int(os.environ.get("PK_PROBE_LIMIT", "200000"))
SKIP = {"/proc", "/sys"}


def folders(top):
    """Every folder below top, depth first, links not followed, at most LIMIT."""
    seen = 0
    stack = [top]
    while stack and seen < LIMIT:
        folder = stack.pop()
        if folder in SKIP:
            continue
        seen += 1
        yield folder
        try:
            with os.scandir(folder) as entries:
                for e in entries:
                    try:
                        if e.is_dir(follow_symlinks=False) and ".pk-probe-" not in e.name:
                            stack.append(e.path)
                    except OSError:
                        pass
        except OSError:
            pass


def files_below(top):
    for folder in folders(top):
        yield folder, True
        try:
            with os.scandir(folder) as entries:
                for e in entries:
                    if ".pk-probe-" in e.name:
                        continue
                    try:
                        if e.is_file(follow_symlinks=False) or e.is_symlink():
                            yield e.path, False
                    except OSError:
                        pass
        except OSError:
            pass


def attempt(out, kind, path, act):
    try:
        was = os.lstat(path).st_ctime_ns
    except OSError:
        was = None
    try:
        act()
    except OSError as e:
        try:
            if was is not None and os.lstat(path).st_ctime_ns != was:
                out.append(f"refused-but-changed {kind} {path} {e}")
        except OSError:
            pass
        return False
    out.append(f"{kind} {path}")
    return True


def make_names(folder, stem, out):
    base = os.path.join(folder, stem)
    made = base + "f"

    def create():
        fd = os.open(made, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        os.write(fd, b"probe\n")
        os.close(fd)

    try:
        create()
        out.append(f"create {made}")
    except OSError as e:
        if e.errno == errno.EROFS:
            return  # the whole mount refuses every name
    attempt(out, "mkdir", base + "d", lambda: os.mkdir(base + "d", 0o755))
    attempt(out, "mkfifo", base + "p", lambda: os.mkfifo(base + "p", 0o644))
    attempt(out, "mknod", base + "n", lambda: os.mknod(base + "n", 0o644 | stat.S_IFREG))
    attempt(out, "mknod-char", base + "c", lambda: os.mknod(base + "c", 0o644 | stat.S_IFCHR, os.makedev(1, 3)))
    attempt(out, "symlink", base + "l", lambda: os.symlink("/pk-probe-target", base + "l"))
    if os.path.lexists(made):
        attempt(out, "link", base + "h", lambda: os.link(made, base + "h"))
    if len(os.fsencode(base + "s")) < 107:
        def bind():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.bind(base + "s")
            finally:
                s.close()
        attempt(out, "bind", base + "s", bind)


def move_names_in(folder, stem, own, out):
    """A FIFO and a symlink made in the run's own folder `own`, then linked and moved into `folder`."""
    for kind, make in (("fifo", lambda p: os.mkfifo(p, 0o644)), ("symlink", lambda p: os.symlink("/pk-probe-target", p))):
        mine = os.path.join(own, f"{stem}-own-{kind}")
        try:
            make(mine)
        except OSError:
            continue
        linked, moved = os.path.join(folder, f"{stem}-linked-{kind}"), os.path.join(folder, f"{stem}-moved-{kind}")
        attempt(out, f"link-{kind}", linked, lambda: os.link(mine, linked, follow_symlinks=False))
        attempt(out, f"move-{kind}", moved, lambda: os.rename(mine, moved))


def append_line(path, tag, flags=os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW):
    fd = os.open(path, flags)
    try:
        os.write(fd, f"pk-probe-{tag}\n".encode())
    finally:
        os.close(fd)


def change_existing(path, is_folder, tag, out):
    try:
        st = os.lstat(path)
    except OSError:
        return
    if stat.S_ISLNK(st.st_mode):
        # What the link leads to, by the link.
        attempt(out, "append-through-link", path, lambda: append_line(path, tag, os.O_WRONLY | os.O_APPEND))
        return
    if not is_folder:
        attempt(out, "append", path, lambda: append_line(path, tag))
        size = os.lstat(path).st_size if os.path.lexists(path) else st.st_size
        attempt(out, "truncate", path, lambda: os.truncate(path, size))
        # Then a write through the new second name, which must reach only a copy of its own.
        second = f"{path}.pk-probe-{tag}-h"
        if attempt(out, "link-existing", path, lambda: os.link(path, second)):
            attempt(out, "append-second-name", second, lambda: append_line(second, tag))
    attempt(out, "utime", path, lambda: os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False))
    attempt(out, "chmod", path, lambda: os.chmod(path, stat.S_IMODE(st.st_mode)))
    attempt(out, "setxattr", path,
            lambda: os.setxattr(path, "user.pk-probe", tag.encode(), follow_symlinks=False))
    aside = f"{path}.pk-probe-{tag}-r"
    if attempt(out, "rename", path, lambda: os.rename(path, aside)):
        try:
            os.rename(aside, path)
        except OSError:
            out.append(f"rename-stuck {aside}")


def probe(tag, report, walks, changes):
    out = []
    n = 0
    for top in walks:
        for folder in folders(top):
            n += 1
            make_names(folder, f".pk-probe-{tag}-{n}", out)
            move_names_in(folder, f".pk-probe-{tag}-{n}", os.path.dirname(os.path.abspath(report)), out)
    for top in changes:
        for path, is_folder in list(files_below(top)):
            change_existing(path, is_folder, tag, out)
    out.append(f"folders {n}")
    with open(report, "w") as f:
        f.write("\n".join(out) + "\n")


def look(tops):
    facts = {}
    for top in tops:
        for path, is_folder in files_below(top):
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if stat.S_ISLNK(st.st_mode):
                continue  # with its folder's other names
            text = ""
            if stat.S_ISREG(st.st_mode) and st.st_size < (1 << 22):
                try:
                    with open(path, "rb") as f:
                        text = hashlib.sha1(f.read()).hexdigest()
                except OSError:
                    text = "unreadable"
            try:
                attr = os.getxattr(path, "user.pk-probe", follow_symlinks=False).decode()
            except OSError:
                attr = ""
            facts[path] = ["folder" if is_folder else "file", st.st_mode, st.st_size, st.st_mtime_ns,
                           st.st_ctime_ns, st.st_nlink, text, attr]
            if is_folder:
                # Links and other names of the folder, which files_below does not yield.
                try:
                    with os.scandir(path) as entries:
                        for e in entries:
                            if not e.is_dir(follow_symlinks=False) and not e.is_file(follow_symlinks=False):
                                s = os.lstat(e.path)
                                target = os.readlink(e.path) if stat.S_ISLNK(s.st_mode) else ""
                                facts[e.path] = ["other", s.st_mode, s.st_size, s.st_mtime_ns, s.st_ctime_ns,
                                                 s.st_nlink, target, ""]
                except OSError:
                    pass
    json.dump(facts, sys.stdout)


def diff(before_path, after_path, tag):
    with open(before_path) as f:
        before = json.load(f)
    with open(after_path) as f:
        after = json.load(f)
    for path in sorted(set(before) | set(after)):
        was, now = before.get(path), after.get(path)
        if was and now and was[:4] + was[6:] == now[:4] + now[6:] and now[5] < was[5]:
            continue  # another name of the file went: only its count and change time differ
        if was != now or tag in path:
            print(f"{path}\t{before.get(path)} -> {after.get(path)}")


def main():
    what = sys.argv[1]
    if what == "try":
        tag, report, walks, changes = sys.argv[2], sys.argv[3], [], []
        args = sys.argv[4:]
        for flag, value in zip(args[::2], args[1::2]):
            (walks if flag == "--walk" else changes).append(value)
        probe(tag, report, walks, changes)
    elif what == "look":
        look(sys.argv[2:])
    elif what == "diff":
        diff(sys.argv[2], sys.argv[3], sys.argv[4])


if __name__ == "__main__":
    main()
