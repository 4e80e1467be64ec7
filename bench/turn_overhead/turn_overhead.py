#!/usr/bin/env python3
"""Engine overhead of one turn. A `pellakin serve` runs with the compiled scripted claude (it
answers at once); one agent gets TURNS messages through /rpc send_message, one after the other,
and each is timed from the request to the task's final `agent://task` event on GET /events. The
engine's own CPU time (user + system of the serve process, its children excluded) is divided by
the turns. After each turn the scripted claude runs alone, started as the engine started it (its
arguments, folder, environment and input line, recorded by its first start), so the engine's
share of a turn is the turn time less that. The same is done, with fewer turns, for the Python
scripted claude of the tests, whose own start (about 25 ms) moves more than the engine's share.

This machine's speed for a turn moves by half within a day, so a figure alone says little about a
change: with PELLAKIN_BENCH_REFERENCE naming another tree's bench build folder (an older commit
built with the `bench` preset), the two engines run in turn, PELLAKIN_BENCH_ROUNDS times each
(default 3), and each round's figures are printed beside the other's."""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ENGINE, FAKE = sys.argv[1], os.path.realpath(sys.argv[2])
PYTHON_FAKE = os.path.realpath(sys.argv[3]) if len(sys.argv) > 3 else None
TURNS = int(os.environ.get("PELLAKIN_BENCH_TURNS", "200"))
PYTHON_TURNS = int(os.environ.get("PELLAKIN_BENCH_PYTHON_TURNS", "60"))
SCENARIO = {"steps": [{"text": "ok", "chunks": 1},
                      {"done": {"input_tokens": 10, "output_tokens": 2, "cost_usd": 0.0001, "model": "claude-opus"}}]}


def env_for(extra):
    env = dict(os.environ)
    for name in ("CORVESSA_URL", "CORVESSA_RUNNER_TOKEN"):
        env.pop(name, None)
    env.update(extra)
    return env


def http(port, method, path, body=None, token=None):
    s = socket.create_connection(("127.0.0.1", port))
    data = json.dumps(body).encode() if body is not None else b""
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    head += f"Content-Length: {len(data)}\r\n\r\n"
    s.sendall(head.encode() + data)
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    s.close()
    return json.loads(out.split(b"\r\n\r\n", 1)[1] or b"null")


class Events:
    def __init__(self, port, token):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
        self.buf = b""
        self.head = False

    def wait_final(self, task_id):
        while True:
            while b"\n\n" in self.buf:
                frame, self.buf = self.buf.split(b"\n\n", 1)
                name, data = None, None
                for line in frame.split(b"\n"):
                    if line.startswith(b"event: "):
                        name = line[7:].decode()
                    elif line.startswith(b"data: "):
                        data = json.loads(line[6:])
                if name == "agent://task" and data and data.get("id") == task_id and \
                        data.get("status") in ("done", "failed", "cancelled"):
                    return data["status"]
            chunk = self.s.recv(65536)
            if not chunk:
                sys.exit("the event stream ended")
            self.buf += chunk
            if not self.head and b"\r\n\r\n" in self.buf:
                self.buf = self.buf.split(b"\r\n\r\n", 1)[1]
                self.head = True


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick  # utime + stime, children excluded


def start_alone(program, started):
    """The program alone, started as the engine starts it: same arguments, folder, environment
    and first input line, its own process group, default signal dispositions; timed from the
    spawn to the exit, its output read to the end."""
    os.chdir(started["cwd"])
    out_r, out_w = os.pipe()
    in_r, in_w = os.pipe()
    start = time.perf_counter()
    pid = os.posix_spawn(program, [program] + started["args"], started["env"],
                         file_actions=[(os.POSIX_SPAWN_DUP2, in_r, 0), (os.POSIX_SPAWN_DUP2, out_w, 1),
                                       (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)],
                         setpgroup=0, setsigdef=(signal.SIGPIPE, signal.SIGINT, signal.SIGTERM))
    os.close(in_r)
    os.close(out_w)
    os.write(in_w, (started["input"] + "\n").encode())
    while os.read(out_r, 65536):
        pass
    os.waitpid(pid, 0)
    elapsed = (time.perf_counter() - start) * 1000
    os.close(in_w)
    os.close(out_r)
    return elapsed


def bench_turns(tmp, name, fake, turns, started=None, engine=ENGINE):
    """Runs `turns` turns of a fresh engine with `fake` as its claude; each turn is followed by
    one run of the fake alone, started as the engine started it. Gives the turn times, the alone
    times, the statuses, the engine CPU per turn and how the fake was started."""
    data = os.path.join(tmp, name, "data")
    work = os.path.join(tmp, name, "work")
    os.makedirs(work)
    scenario = os.path.join(tmp, name, "scenario.json")
    with open(scenario, "w") as f:
        json.dump(SCENARIO, f)
    record = os.path.join(tmp, name, "started.json")
    os.makedirs(data, exist_ok=True)
    pair = subprocess.run([engine, "serve", "pair", "--data-dir", data], env=env_for({}), capture_output=True,
                          text=True)
    code = pair.stdout[14:20]
    serve = subprocess.Popen([engine, "serve", "--port", "0", "--data-dir", data],
                             env=env_for({"PELLAKIN_CLAUDE_BIN": fake, "PK_FAKE_SCENARIO": scenario,
                                          "PK_BENCH_FAKE_RECORD": record}),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        banner = serve.stdout.readline()
        port = int(banner.split("remote http://127.0.0.1:", 1)[1].split()[0].rstrip(",;"))
        token = http(port, "POST", "/pair", {"code": code, "deviceName": "bench"})["token"]
        agent = http(port, "POST", "/rpc", {"cmd": "create_agent", "args": {
            "name": "Bench", "provider": "claude", "workspace": work, "access": "edit"}}, token)["result"]["id"]
        events = Events(port, token)
        latencies, statuses, alone_times = [], {}, []
        cpu_before = cpu_seconds(serve.pid)
        for i in range(turns):
            start = time.perf_counter()
            task = http(port, "POST", "/rpc", {"cmd": "send_message", "args": {"agentId": agent, "content": f"turn {i}"}},
                        token)["result"]["id"]
            status = events.wait_final(task)
            latencies.append((time.perf_counter() - start) * 1000)
            statuses[status] = statuses.get(status, 0) + 1
            if started is None:
                with open(record) as f:
                    started = json.loads(f.readline())
            # The scripted claude alone between the turns, so that both see the machine's same
            # moments.
            alone_times.append(start_alone(fake, started))
        # Whatever the engine does after a turn's final event counts to that turn.
        cpu = (cpu_seconds(serve.pid) - cpu_before) * 1000 / turns
    finally:
        serve.send_signal(signal.SIGTERM)
        serve.wait(timeout=60)
    return latencies, alone_times, statuses, cpu, started


def shares(latencies, alone_times):
    """The difference of the medians, and the median of each turn's difference to the alone run
    beside it."""
    paired = statistics.median(t - a for t, a in zip(latencies, alone_times))
    return statistics.median(latencies) - statistics.median(alone_times), paired


def beside_reference(tmp, reference):
    """Both engines in turn, each with its own tree's compiled scripted claude."""
    ref_engine = os.path.join(reference, "engine", "pellakin")
    ref_fake = os.path.realpath(os.path.join(reference, "bench", "turn_overhead", "scripted_claude"))
    for path in (ref_engine, ref_fake):
        if not os.access(path, os.X_OK):
            sys.exit(f"no {path} in the reference build")
    rounds = int(os.environ.get("PELLAKIN_BENCH_ROUNDS", "3"))
    figures = {"reference": [], "this tree": []}
    print(f"{TURNS} turns a round; share = median of paired differences; reference {reference}")
    for i in range(rounds):
        for label, engine, fake in (("reference", ref_engine, ref_fake), ("this tree", ENGINE, FAKE)):
            latencies, alone_times, statuses, cpu, _ = bench_turns(tmp, f"{label.replace(' ', '-')}-{i}", fake,
                                                                   TURNS, engine=engine)
            _, paired = shares(latencies, alone_times)
            figures[label].append((paired, cpu))
            ended = ', '.join(f'{k} {v}' for k, v in sorted(statuses.items()))
            print(f"round {i + 1} {label:9}: share {paired:.1f} ms, engine CPU {cpu:.2f} ms, "
                  f"alone {statistics.median(alone_times):.2f} ms ({ended})")
    for label, rows in figures.items():
        print(f"median of the rounds, {label:9}: share {statistics.median(r[0] for r in rows):.1f} ms, "
              f"engine CPU {statistics.median(r[1] for r in rows):.2f} ms")


def main():
    tmp = tempfile.mkdtemp(prefix="pk-turn-bench-")
    cwd = os.getcwd()
    try:
        if os.environ.get("PELLAKIN_BENCH_REFERENCE"):
            beside_reference(tmp, os.environ["PELLAKIN_BENCH_REFERENCE"])
            return
        latencies, alone_times, statuses, cpu, started = bench_turns(tmp, "compiled", FAKE, TURNS)
        p50 = statistics.median(latencies)
        p90 = sorted(latencies)[int(len(latencies) * 0.9)]
        of_medians, paired = shares(latencies, alone_times)
        print(f"turns {TURNS} ({', '.join(f'{k} {v}' for k, v in sorted(statuses.items()))})")
        print(f"send_message to final agent://task: p50 {p50:.1f} ms, p90 {p90:.1f} ms")
        print(f"scripted claude alone (compiled, spawn to exit): p50 {statistics.median(alone_times):.2f} ms")
        print(f"engine share of a turn: {paired:.1f} ms median of paired differences, "
              f"{of_medians:.1f} ms difference of medians (aim: under 2.5 ms)")
        print(f"engine CPU per turn (serve process, children excluded): {cpu:.2f} ms")
        if PYTHON_FAKE and PYTHON_TURNS > 0:
            py_latencies, py_alone, py_statuses, py_cpu, _ = bench_turns(tmp, "python", PYTHON_FAKE, PYTHON_TURNS,
                                                                         started)
            py_of_medians, py_paired = shares(py_latencies, py_alone)
            print(f"with the Python scripted claude ({PYTHON_TURNS} turns): p50 {statistics.median(py_latencies):.1f} ms, "
                  f"alone {statistics.median(py_alone):.1f} ms, engine share {py_paired:.1f} ms paired, "
                  f"{py_of_medians:.1f} ms of medians, engine CPU {py_cpu:.2f} ms")
    finally:
        os.chdir(cwd)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
