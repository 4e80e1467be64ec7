#!/usr/bin/env python3
"""The desktop program and a bare WebKitGTK window, idle on the same stand-in dashboard over the
same stretch of time: the CPU seconds a minute and the wake-ups a second (context switches of
all its threads) of each process itself, its web processes left out, and at the end the memory
of each with its web processes (proportional set size, so that what they share counts once)."""
import glob
import http.server
import os
import subprocess
import sys
import threading
import time

PROGRAM, BARE, WORK = sys.argv[1:4]
SECONDS = float(os.environ.get("PELLAKIN_BENCH_IDLE_SECONDS", "60"))
SETTLE = 10.0
TICK = os.sysconf("SC_CLK_TCK")
PAGE = b"<!doctype html><title>Dashboard</title><p>Idle.</p>"


class Dashboard(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def switches(pid):
    """Context switches so far of each thread, by thread id."""
    out = {}
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        total = 0
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
        out[status.split("/")[4]] = total
    return out


def descendants(pid):
    """The process and every process below it."""
    parents = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        parents.setdefault(int(fields[1]), []).append(int(stat.split("/")[2]))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(parents.get(p, []))
    return out


def pss_mb(pid):
    """Proportional set size of the process and those below it, in MB."""
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return total / 1024


def switches_since(pid, before):
    """Those of the threads alive now since `before` (a thread started meanwhile counts whole)."""
    return sum(n - before.get(tid, 0) for tid, n in switches(pid).items())


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Dashboard)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    home = os.path.join(WORK, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, CORVESSA_SERVICE_URL=base, XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_STATE_HOME=os.path.join(home, ".local/state"), XDG_CONFIG_HOME=os.path.join(home, ".config"))
    procs = {
        "desktop": subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL),
        "bare WebKitGTK": subprocess.Popen(["/usr/bin/python3", BARE, base + "/dashboard"], env=env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL),
    }
    try:
        time.sleep(SETTLE)  # past both start-ups
        before = {name: (cpu_seconds(p.pid), switches(p.pid)) for name, p in procs.items()}
        time.sleep(SECONDS)
        print(f"idle for {SECONDS:.0f} s, load {os.getloadavg()[0]:.1f}")
        for name, proc in procs.items():
            if proc.poll() is not None:
                print(f"  {name:15} ended early (exit {proc.returncode})")
                continue
            cpu = cpu_seconds(proc.pid) - before[name][0]
            wakes = switches_since(proc.pid, before[name][1])
            print(f"  {name:15} CPU {cpu * 60 / SECONDS:6.3f} s a minute   wake-ups {wakes / SECONDS:7.1f} a second"
                  f"   memory {pss_mb(proc.pid):6.1f} MB with its web processes")
    finally:
        for proc in procs.values():
            proc.terminate()
        for proc in procs.values():
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
        server.shutdown()


main()
