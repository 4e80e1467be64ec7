#!/usr/bin/python3
# A scripted agent program that speaks raw HTTP to the git relay named in PELLAKIN_RELAY_URL.
#   relay_probe.py REQUESTS OUT
# REQUESTS is a JSON list of {"name", "send"}: "send" is the request's bytes as Latin-1 text, in
# which "{id}" stands for the relay id. Each request goes on a connection of its own; every byte
# received until the relay closes it is written to OUT/{name} ("reset" is appended to the file
# when the connection was reset). When "list" names a folder, its entries after the close are
# written to OUT/{name}.list, one a line.
import json
import os
import socket
import sys
import urllib.parse

requests_file, out = sys.argv[1], sys.argv[2]
relay = urllib.parse.urlsplit(os.environ["PELLAKIN_RELAY_URL"])
relay_id = relay.path.split("/")[1]
with open(requests_file) as f:
    cases = json.load(f)
for case in cases:
    data = case["send"].replace("{id}", relay_id).encode("latin-1")
    got = b""
    with socket.create_connection((relay.hostname, relay.port)) as s:
        try:
            s.sendall(data)
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                got += piece
        except (ConnectionResetError, BrokenPipeError):
            got += b"reset"
    with open(os.path.join(out, case["name"]), "wb") as f:
        f.write(got)
    if case.get("list"):
        with open(os.path.join(out, case["name"] + ".list"), "w") as f:
            f.write("".join(name + "\n" for name in sorted(os.listdir(case["list"]))))
