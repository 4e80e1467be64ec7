#!/usr/bin/env python3
"""The CPU time of each CTest entry of a build, every process it started included.

Each entry runs in a cpuacct control group of its own, so daemons a test leaves to init (Xvfb,
sound servers, bus daemons) are counted too, which wait4's figures miss. Entries run side by
side like `ctest -j`, with the entry's own environment, folder and time limit. Run by hand, as
root, where cgroup v1's cpuacct is mounted:

    bench/test_run/cpu_per_entry.py build/ci out.tsv [jobs=4] [name regex]

out.tsv holds one line per entry (name, exit code, wall s, user s, system s, processes still
alive 10 s after the end); the summary per executable and the heaviest entries are printed.
"""
import collections
import json
import os
import re
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = "/sys/fs/cgroup/cpuacct"


def entries(build, pattern):
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True).stdout
    tests = [t for t in json.loads(listing)["tests"] if "command" in t]
    return [t for t in tests if pattern is None or pattern.search(t["name"])]


def properties(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def run_entry(group_root, index, test):
    props = properties(test)
    env = dict(os.environ)
    for pair in props.get("ENVIRONMENT", []):
        key, _, value = pair.partition("=")
        env[key] = value
    for change in props.get("ENVIRONMENT_MODIFICATION", []):
        key, _, rest = change.partition("=")
        op, _, value = rest.partition(":")
        if op == "unset":
            env.pop(key, None)
        elif op == "set":
            env[key] = value
        else:
            raise SystemExit(f"{test['name']}: environment change {change!r} is not handled here")
    group = f"{group_root}/{index}"
    os.makedirs(group, exist_ok=True)

    def enter():
        with open(f"{group}/cgroup.procs", "w") as f:
            f.write("0")

    start = time.monotonic()
    try:
        code = subprocess.run(test["command"], cwd=props.get("WORKING_DIRECTORY"), env=env, preexec_fn=enter,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=props.get("TIMEOUT", 1500)).returncode
    except subprocess.TimeoutExpired:
        code = "timeout"
    wall = time.monotonic() - start
    # Daemons get a moment to go after their test; what is left then is counted as it stands.
    alive = []
    for _ in range(100):
        alive = open(f"{group}/tasks").read().split()
        if not alive:
            break
        time.sleep(0.1)
    user = int(open(f"{group}/cpuacct.usage_user").read()) / 1e9
    system = int(open(f"{group}/cpuacct.usage_sys").read()) / 1e9
    for pid in alive:
        try:
            with open(f"{group_root}/cgroup.procs", "w") as f:
                f.write(pid)
        except OSError:
            pass
    try:
        os.rmdir(group)
    except OSError:
        pass
    return test["name"], code, wall, user, system, len(alive)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    build, out = sys.argv[1], sys.argv[2]
    jobs = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    pattern = re.compile(sys.argv[4]) if len(sys.argv) > 4 else None
    if not os.path.isdir(ROOT):
        sys.exit(f"no cpuacct control groups at {ROOT}")
    group_root = f"{ROOT}/pk-test-cpu-{os.getpid()}"
    os.makedirs(group_root)
    lock = threading.Lock()
    rows = []
    with open(out, "w") as tsv, ThreadPoolExecutor(jobs) as pool:
        def one(item):
            row = run_entry(group_root, *item)
            with lock:
                rows.append(row)
                tsv.write("\t".join(str(v) if not isinstance(v, float) else f"{v:.3f}" for v in row) + "\n")
                tsv.flush()

        list(pool.map(one, enumerate(entries(build, pattern))))
    try:
        os.rmdir(group_root)
    except OSError:
        print(f"left behind (processes still alive): {group_root}")

    per_exe = collections.defaultdict(lambda: [0, 0.0, float("inf")])
    for name, _, _, user, system, _ in rows:
        exe = name.split(":")[0] if ":" in name else name.split(".")[0]
        cpu = user + system
        per_exe[exe][0] += 1
        per_exe[exe][1] += cpu
        per_exe[exe][2] = min(per_exe[exe][2], cpu)
    total = sum(r[3] + r[4] for r in rows)
    print(f"{len(rows)} entries, {total / 60:.2f} CPU-minutes ({jobs} jobs, load {os.getloadavg()[0]:.1f} at the end)")
    for exe, (n, cpu, least) in sorted(per_exe.items(), key=lambda kv: -kv[1][1]):
        print(f"  {exe:28s} {n:5d} entries {cpu:8.1f} s, least {least:.2f} s")
    print("heaviest entries (CPU s, wall s):")
    for name, code, wall, user, system, _ in sorted(rows, key=lambda r: -(r[3] + r[4]))[:20]:
        print(f"  {user + system:7.2f} {wall:6.1f}  {name}" + ("" if code == 0 else f"  (exit {code})"))
    failed = [r[0] for r in rows if r[1] != 0]
    if failed:
        print("failed:", ", ".join(failed))


if __name__ == "__main__":
    main()
