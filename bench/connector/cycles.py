#!/usr/bin/env python3
"""A runner's sync cycles against the scripted service answering at once: the time each cycle
takes beyond its 1 s pause (from one request's arrival to the next, less the pause), p50 and p90,
and the engine's own CPU time per cycle; beside it a bare `curl -K -` posting the same body to
the same service. Aim: a cycle under 5 ms over the bare curl."""
import json
import os
import subprocess
import sys
import tempfile
import time

ENGINE, FAKE = sys.argv[1], sys.argv[2]
CYCLES = int(os.environ.get("PELLAKIN_BENCH_CONNECTOR_CYCLES", "200"))
PAUSE_S = 1.0  # the shortest wait the service can ask for ("poll_after_ms" is kept to 1 s or more)
TICK = os.sysconf("SC_CLK_TCK")
TOKEN = "rt_bench_connector"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime of the engine alone


def requests(log):
    try:
        with open(log) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def wait_for(log, n, limit_s):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        got = requests(log)
        if len(got) >= n:
            return got
        time.sleep(0.05)
    sys.exit(f"only {len(requests(log))} of {n} sync requests arrived")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def bare_curl(url, body_file):
    config = "\n".join([f'url = "{url}/api/v1/runtime/sync"', 'request = "POST"', 'header = "Accept: application/json"',
                        'header = "Content-Type: application/json"', f'header = "Authorization: Bearer {TOKEN}"',
                        f'data-binary = "@{body_file}"', ""])
    times = []
    for _ in range(CYCLES):
        start = time.monotonic()
        subprocess.run(["curl", "-q", "-sS", "-i", "--proto", "=http", "--noproxy", "127.0.0.1", "--max-time", "30",
                        "-K", "-"], input=config, capture_output=True, text=True, check=True)
        times.append((time.monotonic() - start) * 1000)
    return times


def main():
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "service")
        home = os.path.join(tmp, "home")
        os.makedirs(work)
        os.makedirs(home)
        with open(os.path.join(work, "scenario.json"), "w") as f:
            json.dump({"runtime/sync": [{"body": {"ok": True, "data": {"poll_after_ms": 1000}}}]}, f)
        fake = subprocess.Popen([FAKE, work], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        url = f"http://127.0.0.1:{fake.stdout.readline().strip()}"
        env = dict(os.environ)
        for name in ("CORVESSA_URL", "CORVESSA_RUNNER_TOKEN"):
            env.pop(name, None)
        env.update(HOME=home, PELLAKIN_KEYCHAIN="file", PELLAKIN_CLAUDE_BIN=os.path.join(home, "no-claude"))
        runner = subprocess.Popen([ENGINE, "runner", "--data-dir", os.path.join(home, "data"), "--vault-service",
                                   "bench.engine"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=env, text=True)
        config = {"type": "config", "protocol": 1, "url": url, "runner_token": TOKEN}
        runner.stdin.write(json.dumps(config) + "\n")
        runner.stdin.flush()
        log = os.path.join(work, "requests.jsonl")
        try:
            # Two cycles past the start-up, then the measured ones.
            wait_for(log, 2, 60)
            cpu_before = cpu_seconds(runner.pid)
            got = wait_for(log, CYCLES + 2, CYCLES * 3 + 60)
            cpu_used = cpu_seconds(runner.pid) - cpu_before
        finally:
            runner.stdin.close()
            try:
                runner.wait(timeout=30)
            except subprocess.TimeoutExpired:
                runner.kill()
        arrivals = [r["at"] for r in got[1:CYCLES + 2]]
        cycles = [(b - a - PAUSE_S) * 1000 for a, b in zip(arrivals, arrivals[1:])]
        body_file = os.path.join(tmp, "body.json")
        with open(body_file, "w") as f:
            f.write(got[-1]["body"])
        curl = bare_curl(url, body_file)
        fake.stdin.close()
        fake.wait(timeout=30)

    print(f"{CYCLES} sync cycles, body {len(got[-1]['body'])} bytes, load {os.getloadavg()[0]:.1f}")
    print(f"  cycle beyond its pause  p50 {percentile(cycles, 50):6.2f} ms   p90 {percentile(cycles, 90):6.2f} ms")
    print(f"  bare curl -K -          p50 {percentile(curl, 50):6.2f} ms   p90 {percentile(curl, 90):6.2f} ms")
    print(f"  over curl               p50 {percentile(cycles, 50) - percentile(curl, 50):6.2f} ms")
    print(f"  engine CPU per cycle    {cpu_used * 1000 / CYCLES:6.2f} ms")
    print("  aim: under 5 ms over the bare curl")


main()
