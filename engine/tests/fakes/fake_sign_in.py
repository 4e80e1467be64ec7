"""Sign-in commands of the scripted fakes: `claude auth login|status|logout` and
`codex login --device-auth|status` (fake_agent.py hands them over), and `gh auth ...` (fake_gh).

Knobs: the scenario file (PK_FAKE_SCENARIO) may hold a "sign_in" object:

    claude:  {"login": {"code": "right-code",        the code that signs in
                        "method": "claudeai",        what status reports afterwards
                        "no_url": false,             print no sign-in address ...
                        "exit_early": null,          ... and exit with this status
                        "wrong": "OAuth error: Invalid code. Please try again.",
                        "wrong_exit": null,          exit with this after a wrong code (else wait)
                        "ok_exit": 0},
              "status": {"json": "...", "text": "...",   exact outputs (default: from the state)
                         "hang": false},
              "logout": {"hang": false}}
    codex:   {"device": {"text": "...", "exit": 0, "wait_ms": 300, "hang": false},
              "status": {"output": "...", "exit": 0, "hang": false}}
    gh:      {"code": "ABCD-1234", "code_line": "...", "login_exit": 0, "login_hang": false,
              "setup_exit": 0, "setup_hang": false, "status_hang": false, "user": "octocat"}

The sign-in state lives in "<scenario>.auth" (signed in when it exists). The login programs
start a helper process in their own group (logged as {"helper": pid}) so that a kill of the
group can be told from a kill of the program; one that exits by itself ends its helper. Every byte typed on the terminal is logged as
{"typed": text}. Programs that need a terminal refuse to run without one, as the real ones do.
"""

import atexit
import json
import os
import subprocess
import sys
import termios
import time
import tty


def sign_in_knobs(fake):
    return fake.scenario.get("sign_in", {})


def state_path():
    scenario = os.environ.get("PK_FAKE_SCENARIO")
    return scenario + ".auth" if scenario else None


def signed_in_state():
    path = state_path()
    if not path or not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write_state(value):
    path = state_path()
    if not path:
        return
    if value is None:
        if os.path.exists(path):
            os.remove(path)
        return
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


def out(text):
    sys.stdout.buffer.write(text.encode("utf-8"))
    sys.stdout.buffer.flush()


def hang():
    while True:
        time.sleep(60)


def start_helper(fake):
    helper = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    fake.log({"helper": helper.pid})
    # A program that ends by itself takes its helper along; a killed one leaves it to the group kill.
    atexit.register(helper.kill)
    return helper


def need_terminal(fake):
    """Refuses to run without a terminal; then reads keys in raw mode, as the real programs do
    (set at once, before anything is printed, so that no early key is flushed away)."""
    if not (os.isatty(0) and os.isatty(1)):
        sys.stderr.write("Error: this command needs an interactive terminal\n")
        fake.log({"no_terminal": True})
        sys.exit(1)
    tty.setraw(0, termios.TCSANOW)


def read_typed_line(fake):
    """Echoes what is typed; ends at the first CR."""
    typed = b""
    while True:
        b = os.read(0, 1)
        if not b:
            break
        typed += b
        fake.log({"typed": typed.decode("utf-8", "replace")})
        if b == b"\r":
            break
        os.write(1, b)
    return typed


# --- claude --------------------------------------------------------------------------------
def claude_auth(fake):
    knobs = sign_in_knobs(fake)
    what = fake.args[1] if len(fake.args) > 1 else ""
    if what == "login":
        claude_login(fake, knobs.get("login", {}))
    elif what == "status":
        status = knobs.get("status", {})
        if status.get("hang"):
            hang()
        state = signed_in_state()
        if "--json" in fake.args:
            if "json" in status:
                out(status["json"])
            elif state:
                out(json.dumps({"loggedIn": True, "authMethod": state["method"], "email": "owner@example.com",
                                "orgName": None}) + "\n")
            else:
                out(json.dumps({"loggedIn": False}) + "\n")
        else:
            out(status.get("text", "Not logged in\n"))
        sys.exit(status.get("exit", 0))
    elif what == "logout":
        if knobs.get("logout", {}).get("hang"):
            hang()
        write_state(None)
        out("Successfully logged out from your Anthropic account.\n")
        sys.exit(0)
    else:
        sys.stderr.write("fake_claude: unknown auth command\n")
        sys.exit(2)


def claude_login(fake, knobs):
    need_terminal(fake)
    start_helper(fake)
    account = "--console" if "--console" in fake.args else "--claudeai"
    out("Welcome to Claude Code. Read more at https://docs.anthropic.com/en/docs/claude-code/setup\r\n")
    if knobs.get("no_url"):
        if knobs.get("exit_early") is not None:
            sys.exit(knobs["exit_early"])
        hang()
    url = ("https://claude.ai/oauth/authorize?code=true&client_id=fake&response_type=code&state=st4te"
           "&scope=user%3Ainference" + ("&console=1" if account == "--console" else ""))
    out("Browser didn't open? Use the url below to sign in:\r\n\r\n\x1b[1;36m" + url + "\x1b[0m\r\n\r\n")
    out("Paste code here if prompted > ")
    typed = read_typed_line(fake)
    code = typed.decode("utf-8", "replace").rstrip("\r")
    if code == knobs.get("code", "right-code"):
        write_state({"method": knobs.get("method", "claudeai")})
        out("\r\n\x1b[32mLogin successful. Press Enter to continue\x1b[0m\r\n")
        sys.exit(knobs.get("ok_exit", 0))
    out("\r\n\x1b[31m" + knobs.get("wrong", "OAuth error: Invalid code. Please try again.") + "\x1b[0m\r\n")
    if knobs.get("wrong_exit") is not None:
        sys.exit(knobs["wrong_exit"])
    hang()


# --- codex ---------------------------------------------------------------------------------
def codex_login(fake):
    knobs = sign_in_knobs(fake)
    if fake.args[1:2] == ["status"]:
        status = knobs.get("status", {})
        if status.get("hang"):
            hang()
        out(status.get("output", "Logged in using ChatGPT\n"))
        sys.exit(status.get("exit", 0))
    device = knobs.get("device", {})
    start_helper(fake)
    out(device.get("text",
                   "Welcome to Codex [v0.0.0]\n\nFollow these steps to sign in with ChatGPT using device code "
                   "authorization:\n\n1. Open this link in your browser and sign in to your account\n"
                   "   \x1b[94mhttps://auth.openai.com/codex/device\x1b[0m\n\n"
                   "2. Enter this one-time code \x1b[90m(expires in 15 minutes)\x1b[0m\n   \x1b[94mABCD-12EF\x1b[0m\n"))
    if device.get("hang"):
        hang()
    time.sleep(device.get("wait_ms", 300) / 1000.0)
    code = device.get("exit", 0)
    out("Successfully logged in\n" if code == 0 else "Error logging in: device code expired\n")
    sys.exit(code)


# --- gh ------------------------------------------------------------------------------------
def gh_main(fake):
    knobs = fake.scenario
    args = fake.args
    if args[:2] == ["auth", "login"]:
        need_terminal(fake)
        start_helper(fake)
        code_line = knobs.get("code_line", "! First copy your one-time code: " + knobs.get("code", "ABCD-1234"))
        out(code_line + "\r\nPress Enter to open https://github.com/login/device in your browser... ")
        read_typed_line(fake)
        if knobs.get("login_hang"):
            hang()
        time.sleep(knobs.get("wait_ms", 200) / 1000.0)
        exit_code = knobs.get("login_exit", 0)
        if exit_code == 0:
            write_state({"user": knobs.get("user", "octocat")})
            out("\r\n\u2713 Authentication complete.\r\n")
        sys.exit(exit_code)
    if args[:2] == ["auth", "setup-git"]:
        if knobs.get("setup_hang"):
            hang()
        sys.exit(knobs.get("setup_exit", 0))
    if args[:2] == ["auth", "status"]:
        if knobs.get("status_hang"):
            hang()
        sys.exit(0 if signed_in_state() else 1)
    if args[:1] == ["api"]:
        state = signed_in_state()
        if not state:
            sys.exit(1)
        out(state["user"] + "\n")
        sys.exit(0)
    sys.stderr.write("fake_gh: unknown command\n")
    sys.exit(2)
