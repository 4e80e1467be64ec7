# A stand-in for the engine's ipc.sock: one reply line per request line, so the figures are the
# bridge's own cost. The optional tool groups are off; every other request gets a short result.
import json, os, socket, sys, threading

path = sys.argv[1]
if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(64)

def serve(conn):
    with conn, conn.makefile("rwb") as f:
        for line in f:
            op = json.loads(line).get("op", "")
            result = False if op.endswith("_enabled") else [{"name": "Bo", "provider": "claude", "status": "idle"}]
            f.write(json.dumps({"result": result}).encode() + b"\n")
            f.flush()

while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
