#!/usr/bin/env python3
"""What the sandbox adds to a user's presses, through a real `pellakin serve`. One engine with a
data folder and a home of its own serves four claude coding agents, each on a git workspace of
its own: 100 files and 20,000 files (about 1,000 folders), each size once with the sandbox on and
once with it off. Their agent program is the compiled scripted claude, which changes one tracked
file of its workspace at each turn (PK_BENCH_FAKE_WRITE) and answers at once. Each press goes
through /rpc as the desktop's do and is timed PRESSES times (after one untimed press), the
sandbox-on agent and the sandbox-off agent of a size in turn (which goes first alternates):
- turn: send_message to the task's final `agent://task` event on GET /events;
- turn past keeping: the same once the agent's chat holds 50 checkpointed tasks (untimed turns
  first), so that each turn's checkpoint prunes the oldest task's refs;
- Commit: git_commit of the one changed file (the file changed before the press, untimed);
- Commit of a chosen path: the same with that file chosen (`paths`);
- Commit with hooks: the same with pre-commit, prepare-commit-msg, commit-msg and post-commit
  hooks in the repository that do nothing but `exit 0`;
- status refresh: git_status, each agent's more than a second after its last (the engine keeps
  a folder's status for a second).
The p50 and p90 of each side are printed beside each other with the p50's difference, and the
mean of the engine's own CPU time over a press (the serve process, its children excluded; the
kernel counts it in ticks, so only the mean says something); the load before each part is
printed above it. Below each turn row: the p50 of the phases the engine records of a turn
(queue, before the program's start, to its first output, its output, after it).

With PELLAKIN_BENCH_STARTS=1 (strace installed), serve runs under `strace -f` instead and, for
STARTS_PRESSES presses of each kind and side, the programs each press starts are counted
(pk-sandbox-exec and the programs started inside it apart): where a press's extra time goes. Its
times are strace's, not a user's. PELLAKIN_BENCH_TRACE names a file to keep strace's record in.
PELLAKIN_BENCH_CODING holds other coding settings of the agents, as JSON ({"warmProcess": false});
with PELLAKIN_BENCH_KEEP_ALIVE=1 the agent program waits for the chat's next message after a turn,
so the engine may keep it for the next turn (a kept program's turn);
PELLAKIN_BENCH_KINDS, PELLAKIN_BENCH_SIZES and PELLAKIN_BENCH_PRESSES choose fewer presses (turn,
pruned, commit, chosen, hooks, status; 100,20000; 20)."""
import json
import os
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "turn_overhead"))
from turn_overhead import Events, cpu_seconds, env_for, http  # noqa: E402  (the serve wire the turn bench speaks)

ENGINE, FAKE = sys.argv[1], os.path.realpath(sys.argv[2])
PRESSES = int(os.environ.get("PELLAKIN_BENCH_PRESSES", "20"))
SIZES = [int(s) for s in os.environ.get("PELLAKIN_BENCH_SIZES", "100,20000").split(",")]
STARTS = os.environ.get("PELLAKIN_BENCH_STARTS") == "1"
STARTS_PRESSES = int(os.environ.get("PELLAKIN_BENCH_STARTS_PRESSES", "3"))
CODING = json.loads(os.environ.get("PELLAKIN_BENCH_CODING", "{}"))  # the agents' other coding settings
KEEP_ALIVE = os.environ.get("PELLAKIN_BENCH_KEEP_ALIVE") == "1"
CHANGED = "d0/f0.txt"  # the file each turn changes
COMMITTED = "d1/f1.txt"  # the file changed before each Commit
HOOKS = ("pre-commit", "prepare-commit-msg", "commit-msg", "post-commit")
SIDES = ("off", "on")
KEPT_TASKS = 50  # the checkpointed tasks a chat keeps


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
        os.makedirs(self.data, exist_ok=True)
        pair = subprocess.run([ENGINE, "serve", "pair", "--data-dir", self.data], env=env, capture_output=True,
                              text=True)
        code = pair.stdout[len("Pairing code: "):][:6]
        command = [ENGINE, "serve", "--port", "0", "--data-dir", self.data]
        self.traced = trace is not None
        if trace:
            command = ["strace", "-f", "-q", "-ttt", "-e", "trace=execve,clone,clone3,fork,vfork", "-e",
                       "signal=none", "-v", "-s", "1000000", "-o", trace, *command]
        fake_env = dict(PELLAKIN_CLAUDE_BIN=FAKE, PK_BENCH_FAKE_WRITE=CHANGED)
        if KEEP_ALIVE:
            fake_env["PK_BENCH_FAKE_KEEP_ALIVE"] = "1"
        self.process = subprocess.Popen(command, env=dict(env, **fake_env),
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
        coding = dict(CODING, enabled=True, sandbox=sandbox)
        self.rpc("set_agent_coding", {"agentId": made["id"], "coding": coding})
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
        self.tasks = []

    def turn(self):
        self.round += 1
        start = time.perf_counter()
        task = self.serve.rpc("send_message", {"agentId": self.agent, "content": f"turn {self.round}"})["id"]
        status = self.serve.events.wait_final(task)
        elapsed = (time.perf_counter() - start) * 1000
        self.tasks.append(task)
        if status != "done":
            sys.exit(f"a turn ended {status}")
        with open(os.path.join(self.workspace, CHANGED)) as f:
            if f"turn {self.round}" not in f.read():
                sys.exit(f"the turn did not change {CHANGED}")
        return elapsed

    def turn_past_keeping(self):
        # The chat keeps 50 checkpointed tasks: past them each turn prunes one.
        while len(self.tasks) < KEPT_TASKS:
            self.turn()
        return self.turn()

    def commit(self, paths=None):
        self.round += 1
        with open(os.path.join(self.workspace, COMMITTED), "w") as f:
            f.write(f"commit {self.round}\n")
        request = {"agentId": self.agent, "message": f"bench {self.round}"}
        if paths:
            request["paths"] = paths
        start = time.perf_counter()
        reply = self.serve.rpc("git_commit", request)
        elapsed = (time.perf_counter() - start) * 1000
        if not reply.get("sha"):
            sys.exit(f"a Commit made no commit: {reply}")
        if reply.get("notice"):
            self.notices.add(reply["notice"])
        return elapsed

    def commit_chosen(self):
        return self.commit([COMMITTED])

    def status(self):
        start = time.perf_counter()
        self.serve.rpc("git_status", {"agentId": self.agent})
        return (time.perf_counter() - start) * 1000


def timed(sides, kind, presses, pause, engine):
    """One untimed press of each side, then `presses` of each, the sides in turn, each followed
    by `pause`: each press's time, and the engine's own CPU time over it and its pause (what it
    does after the press's answer counts to the press)."""
    times = {side: [] for side in SIDES}
    cpu = {side: [] for side in SIDES}
    for i in range(presses + 1):
        order = SIDES if i % 2 == 0 else tuple(reversed(SIDES))
        for side in order:
            before = cpu_seconds(engine)
            ms = getattr(sides[side], kind)()
            time.sleep(pause)
            if i > 0:
                times[side].append(ms)
                cpu[side].append((cpu_seconds(engine) - before) * 1000)
    return times, cpu


def row(label, figures):
    times, cpu = figures
    off, on = times["off"], times["on"]
    added = statistics.median(on) - statistics.median(off)
    print(f"{label:36} {statistics.median(off):8.1f} {quantile(off, 0.9):8.1f} "
          f"{statistics.median(on):8.1f} {quantile(on, 0.9):8.1f} {added:+9.1f} "
          f"{statistics.mean(cpu['off']):8.1f} {statistics.mean(cpu['on']):8.1f}", flush=True)


# The press kinds: the name PELLAKIN_BENCH_KINDS chooses them by (commas between), the label,
# the Press method, the pause after each press (an agent's status is kept a second), whether
# the hooks are in place.
KINDS = [("turn", "turn", "turn", 0.05, False),
         ("pruned", "turn past keeping", "turn_past_keeping", 0.05, False),
         ("commit", "Commit", "commit", 0.05, False),
         ("chosen", "Commit of a chosen path", "commit_chosen", 0.05, False),
         ("hooks", "Commit, 4 trivial hooks", "commit", 0.05, True),
         ("status", "status refresh", "status", 1.05, False)]
if os.environ.get("PELLAKIN_BENCH_KINDS"):
    KINDS = [k for k in KINDS if k[0] in os.environ["PELLAKIN_BENCH_KINDS"].split(",")]
KINDS = [k[1:] for k in KINDS]


PHASES = ("queue_ms", "pre_ms", "start_ms", "model_ms", "post_ms")


def phases(data, sides, timed_tasks):
    """The p50 of each phase the engine records of its turns (before the program's start, to
    its first output, to its output's end, after it), each side's, the first turn left out."""
    db = sqlite3.connect(f"file:{os.path.join(data, 'pellakin.sqlite3')}?mode=ro", uri=True)
    try:
        line = []
        for side in SIDES:
            tasks = sides[side].tasks[-timed_tasks:]
            rows = db.execute(f"SELECT {', '.join(PHASES)} FROM task_timings WHERE task_id IN "
                              f"({', '.join('?' * len(tasks))})", tasks).fetchall()
            if not rows:
                return "no phases recorded"
            line.append(f"{side} " + " ".join(f"{name[:-3]} {statistics.median(r[i] or 0 for r in rows):.0f}"
                                               for i, name in enumerate(PHASES)))
        return "; ".join(line)
    finally:
        db.close()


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
        print(f"{'':36} {'off p50':>8} {'off p90':>8} {'on p50':>8} {'on p90':>8} {'on-off':>9} "
              f"{'CPU off':>8} {'CPU on':>8}")
        for label, kind, pause, hooks in KINDS:
            print(f"-- {label} ({load()})", flush=True)
            for files in SIZES:
                if hooks:
                    for side in SIDES:
                        put_hooks(workspaces[(files, side)])
                row(f"{label}, {files} files", timed(presses[files], kind, PRESSES, pause, serve.process.pid))
                if kind.startswith("turn"):
                    print(f"    its phases, p50 ms: {phases(serve.data, presses[files], PRESSES)}", flush=True)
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
        self.started_line = {}  # each process's last execve line
        self.walls_started = []  # the execve lines of pk-sandbox-exec, in order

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
        walls, inside, outside, started_here = 0, {}, {}, []
        for line in data.decode(errors="replace").splitlines():
            if self.engine is None:
                self.engine = line.split()[0]
            if m := CHILD.match(line):
                self.parent[m.group(2)] = m.group(1)
                continue
            # A call another process interrupts is split in two lines: the start and its end.
            if m := EXEC.match(line):
                self.started_line[m.group(1)] = line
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
                    self.walls_started.append(self.started_line.get(pid, line))
                    continue
                started_here.append((pid, program))
        # A child's start may come before the line where its parent is told its number: each is
        # placed once the whole read is parsed.
        for pid, program in started_here:
            where = inside if self.under_walls(pid) else outside
            where[program] = where.get(program, 0) + 1
        return walls, inside, outside


def strace_strings(text, at):
    """The strings of the array strace printed from text[at] ('['), unescaped; where it ends."""
    items, i = [], at + 1
    while i < len(text) and text[i] != "]":
        if text[i] == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            raw = text[i + 1:j].encode("ascii", "replace").decode("unicode_escape")
            items.append(raw.encode("latin1").decode("utf-8", "replace"))
            i = j + 1
        else:
            i += 1
    return items, i + 1


def walls_program_at(argv):
    """Where the program pk-sandbox-exec runs stands in its arguments."""
    i = 1
    while i < len(argv):
        a = argv[i]
        if a in ("-D", "-C", "-J", "-p"):
            i += 2
        elif a == "-L":
            i += 3
        elif a == "--":
            return i + 1
        elif a.startswith("-"):
            i += 1
        else:
            return i
    return i


def replay_walls(line, cwd, rounds=20):
    """The walls one pk-sandbox-exec start of the trace set up (its arguments and environment),
    around `true` in place of its program, beside `true` alone: the p50 of each, the mounts the
    walls add, and what it ran."""
    at = line.index("[", line.index("execve("))
    argv, end = strace_strings(line, at)
    env_at = line.find("[", end)
    env_list = strace_strings(line, env_at)[0] if env_at >= 0 else []
    env = dict(e.split("=", 1) for e in env_list if "=" in e) or None
    program_at = walls_program_at(argv)
    ran = " ".join(a[:40] for a in argv[program_at:program_at + 3])

    def run(command):
        start = time.perf_counter()
        done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return (time.perf_counter() - start) * 1000, done

    walled, bare = [], []
    for _ in range(rounds):
        ms, done = run(argv[:program_at] + ["/bin/true"])
        if done.returncode != 0:
            return None, ran
        walled.append(ms)
        bare.append(run(["/bin/true"])[0])
    count = ["/bin/sh", "-c", "wc -l < /proc/self/mountinfo"]
    inside, outside = run(argv[:program_at] + count)[1].stdout, run(count)[1].stdout
    mounts = int(inside) - int(outside) if inside.strip() and outside.strip() else 0
    return (statistics.median(walled), statistics.median(bare), mounts, argv.count("-D")), ran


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
                    if side == "on":
                        for line in starts.walls_started[-walls:] if walls else []:
                            figures, ran = replay_walls(line, workspaces[(files, side)])
                            if figures is None:
                                print(f"    walls around {ran}: did not start again outside the engine")
                                continue
                            walled, bare, mounts, params = figures
                            print(f"    walls around {ran}: start {walled - bare:.1f} ms more than `true` alone "
                                  f"(p50 {walled:.1f} against {bare:.1f}); {mounts} mounts, {params} places named",
                                  flush=True)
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
