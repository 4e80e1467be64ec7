#!/usr/bin/env python3
"""Start-up of `pellakin serve --port 0`: wall time from the start of the process to its banner
line and to the first HTTP answer, on an empty data folder and on one holding 100 agents and
100,000 messages, and the resident memory of the idle server after start.

The full folder is made by the engine itself (its schema), then filled through the real tables;
every run starts from a fresh copy of it, so each run opens the same database."""
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ENGINE = sys.argv[1]
RUNS = int(os.environ.get("PELLAKIN_BENCH_RUNS", "20"))
AGENTS, MESSAGES = 100, 100_000
IDLE_SECONDS = 2.0


def engine_env():
    env = dict(os.environ)
    for name in ("CORVESSA_URL", "CORVESSA_RUNNER_TOKEN"):
        env.pop(name, None)
    return env


def fill(data):
    """The engine creates and migrates the database; the rows go in through its tables."""
    made = subprocess.run([ENGINE, "serve", "agents", "--data-dir", data], env=engine_env(),
                          capture_output=True, text=True)
    if made.returncode != 0 or made.stdout != "No agents.\n":
        sys.exit(f"the engine did not make the database: {made.stdout}{made.stderr}")
    workspace = os.path.join(data, "workspace")
    os.makedirs(workspace, exist_ok=True)
    db = sqlite3.connect(os.path.join(data, "pellakin.sqlite3"))
    now = int(time.time() * 1000)
    with db:
        for a in range(AGENTS):
            agent = f"bench-agent-{a:03}"
            db.execute("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at)"
                       " VALUES (?, ?, 'claude', ?, 0, 'idle', ?)", (agent, f"Agent {a}", workspace, now))
            thread = db.execute("INSERT INTO threads (agent_id, title, title_source, created_at, updated_at)"
                                " VALUES (?, 'Bench', 'user', ?, ?)", (agent, now, now)).lastrowid
            per_agent = MESSAGES // AGENTS
            db.executemany(
                "INSERT INTO messages (agent_id, thread_id, role, content, created_at) VALUES (?, ?, ?, ?, ?)",
                ((agent, thread, "user" if m % 2 == 0 else "assistant",
                  f"message {m} of {agent}: " + "lorem ipsum dolor sit amet " * 6, now + m)
                 for m in range(per_agent)))
    counts = db.execute("SELECT (SELECT count(*) FROM agents), (SELECT count(*) FROM messages)").fetchone()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    if counts != (AGENTS, MESSAGES):
        sys.exit(f"fixture holds {counts}")


def first_answer(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        head = s.recv(64)
    if not head.startswith(b"HTTP/1.1 "):
        sys.exit(f"not an HTTP answer: {head!r}")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def cpu_ms(pid):
    """CPU time of every thread of the process so far (ns resolution): on a shared, loaded machine
    the wall time mostly measures the queue for a CPU."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e6


def one_start(data, measure_rss=False):
    t0 = time.perf_counter()
    p = subprocess.Popen([ENGINE, "serve", "--port", "0", "--data-dir", data], env=engine_env(),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        banner = p.stdout.readline()
        t_banner = time.perf_counter()
        cpu = cpu_ms(p.pid)
        m = re.search(r"remote http://127\.0\.0\.1:(\d+) ", banner)
        if not m:
            p.kill()
            sys.exit(f"no banner: {banner!r} {p.stderr.read()}")
        first_answer(int(m.group(1)))
        t_http = time.perf_counter()
        rss = None
        if measure_rss:
            time.sleep(IDLE_SECONDS)
            rss = rss_kb(p.pid)
        p.send_signal(signal.SIGINT)
        code = p.wait(timeout=60)
        if code != 0:
            sys.exit(f"serve ended with {code}: {p.stderr.read()}")
        return (t_banner - t0) * 1000, (t_http - t0) * 1000, rss, banner.strip(), cpu
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def summary(values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(len(values) * 0.9))]
    return f"{statistics.median(values):8.1f} {p90:8.1f} {values[0]:8.1f}"


def main():
    work = tempfile.mkdtemp(prefix="pellakin-serve-bench-")
    try:
        full = os.path.join(work, "full")
        fill(full)
        size_mb = os.path.getsize(os.path.join(full, "pellakin.sqlite3")) / 1e6
        results = {}
        for name in ("empty", "full"):
            banners, answers, rss, cpus = [], [], [], []
            for i in range(RUNS + 1):  # the first run warms the page cache and is not counted
                data = os.path.join(work, f"run-{name}-{i}")
                if name == "full":
                    shutil.copytree(full, data)
                b, h, r, line, c = one_start(data, measure_rss=(i == RUNS))
                if i > 0:
                    banners.append(b)
                    answers.append(h)
                    cpus.append(c)
                if r is not None:
                    rss.append(r)
                shutil.rmtree(data)
            results[name] = (banners, answers, rss[0], line, cpus)
        keychain = re.search(r"keychain ([^;]*);", results["empty"][3])
        print(f"load {open('/proc/loadavg').read().split()[0]}; {RUNS} starts each (median, p90, min in ms); keychain {keychain.group(1) if keychain else '?'};"
              f" full folder: {AGENTS} agents, {MESSAGES} messages, {size_mb:.1f} MB database")
        print(f"{'data folder':<12} {'measure':<20} {'median':>8} {'p90':>8} {'min':>8}")
        for name, (banners, answers, rss, _, cpus) in results.items():
            print(f"{name:<12} {'to banner':<20} {summary(banners)}")
            print(f"{name:<12} {'to first HTTP answer':<20} {summary(answers)}")
            print(f"{name:<12} {'CPU to banner':<20} {summary(cpus)}")
        for name, (_, _, rss, _, _) in results.items():
            print(f"{name:<12} idle RSS after {IDLE_SECONDS:.0f} s: {rss / 1024:.1f} MB ({rss} KB)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
