#!/usr/bin/python3
"""A browser's automation bridge as the tests script it.

usage: fake_automation_bridge.py SOCKET LOG STATUS [GET_REPLY_FILE]

Listens on SOCKET (its folder must exist), answers every {"op":"permission"} with
{"status": STATUS} ("silent" never answers) and every {"op":"get"} with the lines of
GET_REPLY_FILE in turn (a line "silent" never answers). Every connection and request goes to LOG
as one JSON line with the time since boot and its pid: {"t": ..., "pid": ..., "event": "start" |
"connect" | "request", "line": ...}; the "start" line's "t" is when the process was forked.
"""
import json
import os
import socket
import sys
import threading
import time

sock_path, log_path, status = sys.argv[1], sys.argv[2], sys.argv[3]
replies = []
if len(sys.argv) > 4:
    with open(sys.argv[4], "rb") as f:
        replies = f.read().split(b"\n")
lock = threading.Lock()


def forked_at():
    with open("/proc/self/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19]) / os.sysconf("SC_CLK_TCK")


def log(event, line=None, at=None):
    at = time.clock_gettime(time.CLOCK_BOOTTIME) if at is None else at
    with lock, open(log_path, "a") as f:
        f.write(json.dumps({"t": at, "pid": os.getpid(), "event": event, "line": line}) + "\n")


def serve(conn):
    with conn:
        data = b""
        while b"\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        line = data.split(b"\n", 1)[0]
        log("request", line.decode("utf-8", "replace"))
        request = json.loads(line)
        if request.get("op") == "permission":
            if status == "silent":
                time.sleep(3600)
            conn.sendall(json.dumps({"status": int(status)}).encode() + b"\n")
            return
        with lock:
            reply = replies.pop(0) if replies else b'{"errn":-1728}'
        if reply == b"silent":
            time.sleep(3600)
        conn.sendall(reply + b"\n")


log("start", at=forked_at())
if os.path.exists(sock_path):
    os.unlink(sock_path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sock_path)
server.listen(16)
while True:
    conn, _ = server.accept()
    log("connect")
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
