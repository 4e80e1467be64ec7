#!/usr/bin/env python3
"""An idle `pellakin runner` beside an idle `pellakin serve` over the same stretch of time: the
CPU time each used and its resident memory at the end. Aim for the runner: under 0.5 % of a
core and under 30 MB."""
import json
import os
import subprocess
import sys
import tempfile
import time

ENGINE = sys.argv[1]
SECONDS = float(os.environ.get("PELLAKIN_BENCH_IDLE_SECONDS", "60"))
TICK = os.sysconf("SC_CLK_TCK")


def env_for(home):
    env = dict(os.environ)
    for name in ("CORVESSA_URL", "CORVESSA_RUNNER_TOKEN"):
        env.pop(name, None)
    env.update(HOME=home, PELLAKIN_KEYCHAIN="file", PELLAKIN_CLAUDE_BIN=os.path.join(home, "no-claude"))
    return env


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    with tempfile.TemporaryDirectory() as tmp:
        homes = {name: os.path.join(tmp, name) for name in ("runner", "serve")}
        for home in homes.values():
            os.makedirs(home)
        runner = subprocess.Popen(
            [ENGINE, "runner", "--data-dir", os.path.join(homes["runner"], "data"), "--vault-service",
             "bench.engine"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=env_for(homes["runner"]), text=True)
        config = {"type": "config", "protocol": 1, "url": "https://corvessa.example", "runner_token": "rt_bench"}
        runner.stdin.write(json.dumps(config) + "\n")
        runner.stdin.flush()
        ready = runner.stdout.readline()
        if '"ready"' not in ready:
            sys.exit(f"the runner did not get ready: {ready!r}")
        serve = subprocess.Popen(
            [ENGINE, "serve", "--port", "0", "--data-dir", os.path.join(homes["serve"], "data")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env_for(homes["serve"]),
            text=True)
        serve.stdout.readline()  # the banner
        time.sleep(2)  # past both start-ups
        before = {"runner": cpu_seconds(runner.pid), "serve": cpu_seconds(serve.pid)}
        time.sleep(SECONDS)
        print(f"idle for {SECONDS:.0f} s, load {os.getloadavg()[0]:.1f}")
        for name, proc in (("runner", runner), ("serve", serve)):
            used = cpu_seconds(proc.pid) - before[name]
            print(f"  {name:6}  CPU {used * 1000:7.0f} ms = {100 * used / SECONDS:5.2f} % of a core   "
                  f"RSS {rss_mb(proc.pid):6.1f} MB")
        print("  aim for the runner: under 0.50 % of a core and under 30 MB")
        runner.stdin.close()
        serve.terminate()
        for proc in (runner, serve):
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()


main()
