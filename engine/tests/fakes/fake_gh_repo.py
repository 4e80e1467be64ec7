"""Pull request and repository commands of the scripted `gh` (fake_gh hands them over):
`pr view --json ...`, `pr create ...` and `repo create NAME --private`.

Knobs: the scenario file (PK_FAKE_SCENARIO) may hold a "gh" object:

    {"pr": {"url": "...", "number": 7, "state": "OPEN", "title": "...",
            "statusCheckRollup": [...]},     what `pr view` prints as JSON; absent or null:
                                              "no pull requests found for branch ..." (exit 1)
     "view_output": "...",                    printed as it is instead (exit 0)
     "view_error": "...", "view_exit": 1,     a failure of `pr view`
     "create_notices": ["..."],               lines `pr create` prints before the address
     "create_url": "https://github.com/acme/widget/pull/8",
     "create_error": "...",                   a failure of `pr create` (exit 1)
     "owner": "acme",                         owner of the repositories `repo create` makes
     "taken": ["name"],                       names that "already exist"
     "remotes": "/folder"}                    where `repo create` puts its bare repositories

`repo create` makes the empty bare repository "{remotes}/{name}.git" and prints the address
https://github.com/{owner}/{name}; it touches no other repository, as gh without `--source`. A test
sends pushes there with a pushInsteadOf of its own git configuration. `pr create` first asks
`git status --porcelain` in its folder, as gh does to count uncommitted changes. Every start is
logged by fake_gh (PK_FAKE_LOG), which is how tests count the calls.
"""

import os
import subprocess
import sys


def knobs(fake):
    return fake.scenario.get("gh", {})


def current_branch():
    done = subprocess.run(["git", "symbolic-ref", "--short", "-q", "HEAD"], capture_output=True, text=True)
    return done.stdout.strip()


def pr_view(fake):
    k = knobs(fake)
    if "view_error" in k:
        sys.stderr.write(k["view_error"] + "\n")
        sys.exit(k.get("view_exit", 1))
    if "view_output" in k:
        sys.stdout.write(k["view_output"])
        sys.exit(0)
    pr = k.get("pr")
    if pr is None:
        sys.stderr.write('no pull requests found for branch "%s"\n' % current_branch())
        sys.exit(1)
    import json
    sys.stdout.write(json.dumps(pr) + "\n")
    sys.exit(0)


def pr_create(fake):
    k = knobs(fake)
    args = sys.argv[1:]
    git("status", "--porcelain")
    if "--body-file" in args and args[args.index("--body-file") + 1] == "-":
        fake.log({"body": sys.stdin.read()})
    if "create_error" in k:
        sys.stderr.write(k["create_error"] + "\n")
        sys.exit(1)
    for line in k.get("create_notices", []):
        sys.stdout.write(line + "\n")
    sys.stdout.write(k.get("create_url", "https://github.com/acme/widget/pull/1") + "\n")
    sys.exit(0)


def git(*args):
    return subprocess.run(["git"] + list(args), capture_output=True, text=True)


def repo_create(fake):
    k = knobs(fake)
    args = fake.args
    name = args[2] if len(args) > 2 else ""
    owner = k.get("owner", "acme")
    if name in k.get("taken", []):
        sys.stderr.write("GraphQL: Name already exists on this account (createRepository)\n")
        sys.exit(1)
    remotes = k.get("remotes") or os.path.join(os.path.dirname(os.environ.get("PK_FAKE_SCENARIO", ".")), "remotes")
    os.makedirs(remotes, exist_ok=True)
    bare = os.path.join(remotes, name + ".git")
    done = git("init", "-q", "--bare", bare)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        sys.exit(1)
    sys.stdout.write("\u2713 Created repository %s/%s on GitHub\n" % (owner, name))
    sys.stdout.write("  https://github.com/%s/%s\n" % (owner, name))
    sys.exit(0)


def gh_repo_main(fake):
    args = fake.args
    if args[:2] == ["pr", "view"]:
        pr_view(fake)
    if args[:2] == ["pr", "create"]:
        pr_create(fake)
    if args[:2] == ["repo", "create"]:
        repo_create(fake)
    sys.stderr.write("fake_gh: unknown command\n")
    sys.exit(2)
