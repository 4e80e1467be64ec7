#!/usr/bin/env python3
"""Engine overhead of one turn. A `pellakin serve` runs with the scripted claude (it answers at
once); one agent gets TURNS messages through /rpc send_message, one after the other, and each is
timed from the request to the task's final `agent://task` event on GET /events. The engine's own
CPU time (user + system of the serve process, its children excluded) is divided by the turns.
The scripted claude's own run time (a python start) is measured alone on the same scenario after
each turn, so the engine's share of a turn is the turn time less that."""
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
TURNS = int(os.environ.get("PELLAKIN_BENCH_TURNS", "200"))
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


def fake_alone_once(scenario_path):
    start = time.perf_counter()
    subprocess.run([FAKE, "-p", "--output-format", "stream-json", "--verbose"], input=b"",
                   env=env_for({"PK_FAKE_SCENARIO": scenario_path}), capture_output=True)
    return (time.perf_counter() - start) * 1000


def main():
    tmp = tempfile.mkdtemp(prefix="pk-turn-bench-")
    try:
        data = os.path.join(tmp, "data")
        work = os.path.join(tmp, "work")
        os.makedirs(work)
        scenario = os.path.join(tmp, "scenario.json")
        with open(scenario, "w") as f:
            json.dump(SCENARIO, f)
        pair = subprocess.run([ENGINE, "serve", "pair", "--data-dir", data], env=env_for({}), capture_output=True,
                              text=True)
        code = pair.stdout[14:20]
        serve = subprocess.Popen([ENGINE, "serve", "--port", "0", "--data-dir", data],
                                 env=env_for({"PELLAKIN_CLAUDE_BIN": FAKE, "PK_FAKE_SCENARIO": scenario}),
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        banner = serve.stdout.readline()
        port = int(banner.split("remote http://127.0.0.1:", 1)[1].split()[0].rstrip(",;"))
        token = http(port, "POST", "/pair", {"code": code, "deviceName": "bench"})["token"]
        agent = http(port, "POST", "/rpc", {"cmd": "create_agent", "args": {
            "name": "Bench", "provider": "claude", "workspace": work, "access": "edit"}}, token)["result"]["id"]
        events = Events(port, token)
        latencies, statuses, alone_times = [], {}, []
        cpu_before = cpu_seconds(serve.pid)
        for i in range(TURNS):
            start = time.perf_counter()
            task = http(port, "POST", "/rpc", {"cmd": "send_message", "args": {"agentId": agent, "content": f"turn {i}"}},
                        token)["result"]["id"]
            status = events.wait_final(task)
            latencies.append((time.perf_counter() - start) * 1000)
            statuses[status] = statuses.get(status, 0) + 1
            # The scripted claude alone between the turns, so that both see the machine's same
            # moments: on a shared machine its start time moves more than the engine's share.
            alone_times.append(fake_alone_once(scenario))
        # Whatever the engine does after a turn's final event counts to that turn.
        cpu = (cpu_seconds(serve.pid) - cpu_before) * 1000 / TURNS
        serve.send_signal(signal.SIGTERM)
        serve.wait(timeout=60)
        alone = statistics.median(alone_times)
        p50 = statistics.median(latencies)
        p90 = sorted(latencies)[int(len(latencies) * 0.9)]
        print(f"turns {TURNS} ({', '.join(f'{k} {v}' for k, v in sorted(statuses.items()))})")
        print(f"send_message to final agent://task: p50 {p50:.1f} ms, p90 {p90:.1f} ms")
        print(f"scripted claude alone (python start to exit): p50 {alone:.1f} ms")
        print(f"engine share of a turn (p50 less the scripted claude): {p50 - alone:.1f} ms (aim: under 5 ms)")
        print(f"engine CPU per turn (serve process, children excluded): {cpu:.2f} ms")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
