# Whole-process wall time of short commands, run in turns (A, B, C, A, B, C, ...) so that a
# change in the machine's load falls on every row alike. Each row: a name, the file given as
# standard input, extra environment, and the command. Prints the median, the 90th percentile
# and the page faults of the process itself (its own rusage, without a shell around it).
import json, os, sys, time

spec = json.load(open(sys.argv[1]))
runs, warmup = spec["runs"], spec["warmup"]
rows = spec["rows"]
null = os.open(os.devnull, os.O_WRONLY)


def once(row):
    env = dict(os.environ)
    for k, v in row.get("env", {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    stdin = os.open(row["stdin"], os.O_RDONLY)
    start = time.perf_counter()
    pid = os.posix_spawn(row["argv"][0], row["argv"], env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                                       (os.POSIX_SPAWN_DUP2, null, 2)])
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(stdin)
    if status != 0:
        sys.exit(f"{row['name']}: exit status {status}")
    return elapsed * 1000, usage.ru_minflt + usage.ru_majflt


times = {r["name"]: [] for r in rows}
faults = {}
for i in range(warmup + runs):
    for r in rows:
        ms, f = once(r)
        if i >= warmup:
            times[r["name"]].append(ms)
            faults[r["name"]] = f


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * len(v)))]


print(f"{'command':<46} {'median ms':>10} {'p90 ms':>10} {'faults':>8}")
stats = {}
for r in rows:
    t = times[r["name"]]
    stats[r["name"]] = (pct(t, 0.5), pct(t, 0.9))
    print(f"{r['name']:<46} {stats[r['name']][0]:>10.2f} {stats[r['name']][1]:>10.2f} {faults[r['name']]:>8}")
for a, b, label in spec.get("ratios", []):
    print(f"{label:<46} {stats[b][0] / stats[a][0]:>9.1f}x {stats[b][1] / stats[a][1]:>9.1f}x")
