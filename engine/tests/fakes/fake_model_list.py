"""The model-list sessions of the scripted fakes: fake_agent.py hands over a start with exactly
the arguments the engine asks for models with (MODEL_LIST_ARGS there). The claude program
answers its "initialize" control request, the codex program (`codex app-server`) its JSON-RPC
"initialize" and "model/list" requests.

Knob: PK_FAKE_MODELS, a JSON array of model entries in the program's own form (claude: objects
with "value", "displayName", "resolvedModel", ...; codex: objects with "model", "displayName",
...), answered as the whole list. Without it the request is refused, so no list is cached.

These sessions take no scenario run and, without PK_FAKE_MODELS, write nothing to PK_FAKE_LOG:
a test that scripts no list sees the start of a real run only. With it, each session logs
{"models_listed": program}.
"""

import json
import os
import sys


def send(value):
    sys.stdout.write(json.dumps(value, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def log(program):
    path = os.environ.get("PK_FAKE_LOG")
    if not path:
        return
    record = json.dumps({"program": program, "pid": os.getpid(), "models_listed": program}) + "\n"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        os.write(fd, record.encode("utf-8"))
    finally:
        os.close(fd)


def requests():
    for line in sys.stdin:
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict):
            yield value


def answer(program):
    raw = os.environ.get("PK_FAKE_MODELS")
    models = json.loads(raw) if raw else None
    if models is not None:
        log(program)
    refusal = "no model list scripted (PK_FAKE_MODELS)"
    for request in requests():
        if program == "claude":
            if request.get("type") != "control_request":
                continue
            reply = {"request_id": request.get("request_id")}
            if models is None:
                reply.update({"subtype": "error", "error": refusal})
            else:
                reply.update({"subtype": "success", "response": {"models": models}})
            send({"type": "control_response", "response": reply})
        elif "id" in request:
            if models is None:
                send({"id": request["id"], "error": {"message": refusal}})
            elif request.get("method") == "model/list":
                send({"id": request["id"], "result": {"data": models, "nextCursor": None}})
            else:
                send({"id": request["id"], "result": {}})
    sys.exit(0)
