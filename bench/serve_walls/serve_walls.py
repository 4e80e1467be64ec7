#!/usr/bin/env python3
"""What the sandbox adds to a user's presses, through a real `pellakin serve`. One engine with a
data folder and a home of its own serves four claude coding agents, each on a git workspace of
its own: 100 files and 20,000 files (about 1,000 folders), each size once with the sandbox on and
once with it off. Their agent program is the compiled scripted claude, which changes one tracked
file of its workspace at each turn (PK_BENCH_FAKE_WRITE) and answers at once. Each press goes
through /rpc as the desktop's do and is timed PRESSES times (after one untimed press), the
sandbox-on agent and the sandbox-off agent of a size in turn (which goes first alternates):
- turn: send_message to the task's final `agent://task` event on GET /events;
- Commit: git_commit of the one changed file (the file changed before the press, untimed);
- Commit with hooks: the same with pre-commit, prepare-commit-msg, commit-msg and post-commit
  hooks in the repository that do nothing but `exit 0`;
- status refresh: git_status, each agent's more than a second after its last (the engine keeps
  a folder's status for a second).
The p50 and p90 of each side are printed beside each other with the p50's difference; the load
before each part is printed above it.

With PELLAKIN_BENCH_STARTS=1 (strace installed), serve runs under `strace -f` instead and, for
STARTS_PRESSES presses of each kind and side, the programs each press starts are counted
(pk-sandbox-exec and the programs started inside it apart): where a press's extra time goes. Its
times are strace's, not a user's. PELLAKIN_BENCH_TRACE names a file to keep strace's record in."""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "turn_overhead"))
from turn_overhead import Events, env_for, http  # noqa: E402  (the serve wire the turn bench speaks)

ENGINE, FAKE = sys.argv[1], os.path.realpath(sys.argv[2])
PRESSES = int(os.environ.get("PELLAKIN_BENCH_PRESSES", "20"))
SIZES = [int(s) for s in os.environ.get("PELLAKIN_BENCH_SIZES", "100,20000").split(",")]
STARTS = os.environ.get("PELLAKIN_BENCH_STARTS") == "1"
STARTS_PRESSES = int(os.environ.get("PELLAKIN_BENCH_STARTS_PRESSES", "3"))
CHANGED = "d0/f0.txt"  # the file each turn changes
COMMITTED = "d1/f1.txt"  # the file changed before each Commit
HOOKS = ("pre-commit", "prepare-commit-msg", "commit-msg", "post-commit")
SIDES = ("off", "on")


def git(folder, *args, env):
    subprocess.run(["git", *args], cwd=folder, env=env, check=True, stdout=subprocess.DEVNULL)


def make_repo(folder, files, env):
    """`files` files in about one folder per 20, committed, the index refreshed once."""
    folders = max(1, files // 20)
    old = time.time() - 10  # older than the index: no file is racily clean at each status
    for i in range(files):
        path = os.path.join(folder, f"d{i % folders}", f"f{i}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"line {i}\n")
        os.utime(path, (old, old))
    git(folder, "init", "-q", "-b", "main", env=env)
    git(folder, "config", "gc.auto", "0", env=env)
    git(folder, "add", "-A", env=env)
    git(folder, "commit", "-q", "-m", "files", env=env)
    git(folder, "status", "--porcelain", env=env)


def put_hooks(folder):
    for name in HOOKS:
        path = os.path.join(folder, ".git", "hooks", name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o755)


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


class Serve:
    """The engine, paired, with its event stream open; under strace when `trace` names a file."""

    def __init__(self, tmp, home, trace=None):
        self.data = os.path.join(tmp, "data")
        env = env_for({"HOME": home, "TMPDIR": tmp, "GIT_CONFIG_NOSYSTEM": "1"})
        pair = subprocess.run([ENGINE, "serve", "pair", "--data-dir", self.data], env=env, capture_output=True,
                              text=True)
        code = pair.stdout[len("Pairing code: "):][:6]
        command = [ENGINE, "serve", "--port", "0", "--data-dir", self.data]
        self.traced = trace is not None
        if trace:
            command = ["strace", "-f", "-q", "-ttt", "-e", "trace=execve,clone,clone3,fork,vfork", "-e", "signal=none", "-s", "256", "-o", trace,
                       *command]
        self.process = subprocess.Popen(command, env=dict(env, PELLAKIN_CLAUDE_BIN=FAKE, PK_BENCH_FAKE_WRITE=CHANGED),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        banner = self.process.stdout.readline()
        if "remote http://127.0.0.1:" not in banner:
            self.stop()
            sys.exit(f"serve did not start: {banner.strip()!r}")
        self.port = int(banner.split("remote http://127.0.0.1:", 1)[1].split()[0].rstrip(",;"))
        self.token = http(self.port, "POST", "/pair", {"code": code, "deviceName": "bench"})["token"]
        self.events = Events(self.port, self.token)

    def rpc(self, cmd, args):
        reply = http(self.port, "POST", "/rpc", {"cmd": cmd, "args": args}, self.token)
        if not isinstance(reply, dict) or "result" not in reply:
            sys.exit(f"{cmd} failed: {reply}")
        result = reply["result"]
        if isinstance(result, dict) and result.get("error"):
            sys.exit(f"{cmd} failed: {result['error']}")
        return result

    def agent(self, name, workspace, sandbox):
        made = self.rpc("create_agent", {"name": name, "provider": "claude", "workspace": workspace, "access": "edit"})
        self.rpc("set_agent_coding", {"agentId": made["id"], "coding": {"enabled": True, "sandbox": sandbox}})
        return made["id"]

    def stop(self):
        # Under strace the signal is the engine's, not strace's: strace would only let go of it.
        engine = self.process.pid
        try:
            with open(f"/proc/{engine}/task/{engine}/children") as f:
                engine = int(f.read().split()[0]) if self.traced else engine
        except (OSError, IndexError):
            pass
        os.kill(engine, signal.SIGTERM)
        self.process.wait(timeout=60)


class Press:
    """The presses of one agent, each timed in milliseconds."""

    def __init__(self, serve, agent, workspace):
        self.serve, self.agent, self.workspace, self.round = serve, agent, workspace, 0
        self.notices = set()

    def turn(self):
        self.round += 1
        start = time.perf_counter()
        task = self.serve.rpc("send_message", {"agentId": self.agent, "content": f"turn {self.round}"})["id"]
        status = self.serve.events.wait_final(task)
        elapsed = (time.perf_counter() - start) * 1000
        if status != "done":
            sys.exit(f"a turn ended {status}")
        with open(os.path.join(self.workspace, CHANGED)) as f:
            if f"turn {self.round}" not in f.read():
                sys.exit(f"the turn did not change {CHANGED}")
        return elapsed

    def commit(self):
        self.round += 1
        with open(os.path.join(self.workspace, COMMITTED), "w") as f:
            f.write(f"commit {self.round}\n")
        start = time.perf_counter()
        reply = self.serve.rpc("git_commit", {"agentId": self.agent, "message": f"bench {self.round}"})
        elapsed = (time.perf_counter() - start) * 1000
        if not reply.get("sha"):
            sys.exit(f"a Commit made no commit: {reply}")
        if reply.get("notice"):
            self.notices.add(reply["notice"])
        return elapsed

    def status(self):
        start = time.perf_counter()
        self.serve.rpc("git_status", {"agentId": self.agent})
        return (time.perf_counter() - start) * 1000


def timed(sides, kind, presses, pause=0.0, between=None):
    """One untimed press of each side, then `presses` of each, the sides in turn."""
    times = {side: [] for side in SIDES}
    for i in range(presses + 1):
        order = SIDES if i % 2 == 0 else tuple(reversed(SIDES))
        for side in order:
            ms = getattr(sides[side], kind)()
            if i > 0:
                times[side].append(ms)
            if between:
                between(side)
        time.sleep(pause)
    return times


def row(label, times):
    off, on = times["off"], times["on"]
    added = statistics.median(on) - statistics.median(off)
    print(f"{label:36} {statistics.median(off):8.1f} {quantile(off, 0.9):8.1f} "
          f"{statistics.median(on):8.1f} {quantile(on, 0.9):8.1f} {added:+9.1f}", flush=True)


# The press kinds: the label, the Press method, the pause after each round (the status is kept a
# second), whether the hooks are in place.
KINDS = [("turn", "turn", 0.05, False), ("Commit", "commit", 0.05, False),
         ("Commit, 4 trivial hooks", "commit", 0.05, True), ("status refresh", "status", 1.1, False)]
if os.environ.get("PELLAKIN_BENCH_KINDS"):  # a part of them, by their labels
    KINDS = [k for k in KINDS if k[0] in os.environ["PELLAKIN_BENCH_KINDS"].split(",")]


def make_workspaces(tmp, env):
    workspaces = {}
    for files in SIZES:
        for side in SIDES:
            folder = os.path.join(tmp, "work", f"{files}-{side}")
            os.makedirs(folder)
            make_repo(folder, files, env)
            workspaces[(files, side)] = folder
    return workspaces


def make_home(tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    with open(os.path.join(home, ".gitconfig"), "w") as f:
        f.write("[user]\n\tname = Bench\n\temail = bench@example.com\n")
    return home


def bench_times(tmp):
    home = make_home(tmp)
    env = env_for({"HOME": home, "GIT_CONFIG_NOSYSTEM": "1"})
    workspaces = make_workspaces(tmp, env)
    serve = Serve(tmp, home)
    try:
        presses = {files: {side: Press(serve, serve.agent(f"Bench {files} {side}", workspaces[(files, side)],
                                                          side == "on"), workspaces[(files, side)])
                           for side in SIDES} for files in SIZES}
        print(f"{PRESSES} presses each, milliseconds; {os.cpu_count()} CPUs, uid {os.getuid()}")
        print(f"{'':36} {'off p50':>8} {'off p90':>8} {'on p50':>8} {'on p90':>8} {'on-off':>9}")
        for label, kind, pause, hooks in KINDS:
            print(f"-- {label} ({load()})", flush=True)
            for files in SIZES:
                if hooks:
                    for side in SIDES:
                        put_hooks(workspaces[(files, side)])
                row(f"{label}, {files} files", timed(presses[files], kind, PRESSES, pause))
        for files in SIZES:
            for side in SIDES:
                for notice in sorted(presses[files][side].notices):
                    print(f"notice to the {files}-file sandbox-{side} agent's Commit: {notice}")
    finally:
        serve.stop()


# strace's lines: the process, the time, the call.
EXEC = re.compile(r'^(\d+) +[\d.]+ execve\("([^"]*)"')
EXEC_RESUMED = re.compile(r'^(\d+) +[\d.]+ <\.\.\. execve resumed>')
CHILD = re.compile(r'^(\d+) +[\d.]+ (?:<\.\.\. )?(?:clone|clone3|fork|vfork)\b.*= (\d+)$')


class Starts:
    """The programs started in strace's file, read as it grows: pk-sandbox-exec's own starts, the
    programs started under one (its descendants) and the others apart."""

    def __init__(self, trace):
        self.trace, self.offset, self.parent, self.walled, self.pending = trace, 0, {}, set(), {}
        self.engine = None

    def under_walls(self, pid):
        # A process made inside the walls' pid namespace is told its child's number there, so a
        # process whose making strace never showed with its number here was made inside.
        while pid != self.engine:
            if pid in self.walled or pid not in self.parent:
                return True
            pid = self.parent[pid]
        return False

    def since_last(self):
        with open(self.trace, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        data = data[:data.rfind(b"\n") + 1]  # a line strace is still writing waits for the next read
        self.offset += len(data)
        walls, inside, outside = 0, {}, {}
        for line in data.decode(errors="replace").splitlines():
            if self.engine is None:
                self.engine = line.split()[0]
            if m := CHILD.match(line):
                self.parent[m.group(2)] = m.group(1)
                continue
            # A call another process interrupts is split in two lines: the start and its end.
            if m := EXEC.match(line):
                if "<unfinished ...>" in line:
                    self.pending[m.group(1)] = m.group(2)
                    continue
                started = m.group(2) if line.endswith("= 0") else None
            elif m := EXEC_RESUMED.match(line):
                started = self.pending.pop(m.group(1), None) if line.endswith("= 0") else None
            else:
                continue
            if started:
                pid, program = m.group(1), os.path.basename(started)
                if program == "pk-sandbox-exec":
                    walls += 1
                    self.walled.add(pid)
                    continue
                where = inside if self.under_walls(pid) else outside
                where[program] = where.get(program, 0) + 1
        return walls, inside, outside


def bench_starts(tmp):
    """The programs each press starts, under strace."""
    if not shutil.which("strace"):
        sys.exit("PELLAKIN_BENCH_STARTS=1 needs strace")
    home = make_home(tmp)
    env = env_for({"HOME": home, "GIT_CONFIG_NOSYSTEM": "1"})
    workspaces = make_workspaces(tmp, env)
    trace = os.environ.get("PELLAKIN_BENCH_TRACE") or os.path.join(tmp, "trace")
    serve = Serve(tmp, home, trace)
    try:
        presses = {files: {side: Press(serve, serve.agent(f"Bench {files} {side}", workspaces[(files, side)],
                                                          side == "on"), workspaces[(files, side)])
                           for side in SIDES} for files in SIZES}
        starts = Starts(trace)
        time.sleep(2)
        starts.since_last()
        for label, kind, _, hooks in KINDS:
            for files in SIZES:
                if hooks:
                    for side in SIDES:
                        put_hooks(workspaces[(files, side)])
                for side in SIDES:
                    getattr(presses[files][side], kind)()  # the first press of each is apart
                    time.sleep(1.5)
                    starts.since_last()
                    counts = []
                    for _ in range(STARTS_PRESSES):
                        getattr(presses[files][side], kind)()
                        time.sleep(1.5)  # what follows the press (its status, the warm agent) counts to it
                        walls, inside, outside = starts.since_last()
                        counts.append((walls, inside, outside))
                    walls, inside, outside = counts[len(counts) // 2]
                    print(f"{label}, {files} files, sandbox {side}: pk-sandbox-exec {walls}; inside "
                          f"{dict(sorted(inside.items()))}; outside {dict(sorted(outside.items()))}", flush=True)
    finally:
        serve.stop()


def main():
    tmp = tempfile.mkdtemp(prefix="pk-serve-walls-")
    try:
        (bench_starts if STARTS else bench_times)(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
