#!/usr/bin/env python3
"""Measures quorvane against the reference floor, side by side, and prints their ratios.

Usage: bench.py QUORVANE FLOOR [--samples N] [--runs N] [--quick] [--only W,...]
                [--litestream LITESTREAM] [--beside QUORVANE2 ...]
(bench/run.sh builds both first)

Each sample runs the two programs alternately, run by run (which one goes first swaps from
sample to sample), so a change in the machine's load hits both alike: 3 runs each of new,
list and delete, whose times on a shared disk scatter by a tenth from run to run, and 200 of
the start-up. The figure of a workload is the median of its 5 samples, each the mean of its
runs. Standard output goes to a file, as when the operator
keeps it; each program is timed from spawn to exit.

With --beside (repeatable), another build of quorvane (other compiler or linker flags) runs the
same commands in the same alternation; each of its figures is printed below quorvane's with its
ratio to the floor and to quorvane. The targets are quorvane's alone.

With --litestream (the binary scripts/litestream.sh fetches), new -n 20000 is also timed into
a file that `litestream replicate` (started first, a file replica, sync every second) watches,
alternating run by run with the same command on a file nobody replicates; it prints the two and
their ratio, which has no target. Each run starts from an empty file and replica, after a sync.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PARAMS = """type: tarnvexintro
addr: 127.0.0.1:4433
cert: "MIIBfzCCASWgAwIBAgIUK+Xb/9vQeR3T6nE1QmZ0a7Gk2dEwCgYIKoZIzj0EAwIwFDES=="
fqdn: intro.example.com
kcp: false
"""
BUCKETS = "|".join(f"b{i}" for i in range(10))
# Bucket texts mostly made of bytes that a JSON line must escape.
ESCAPED_BUCKETS = "|".join(f'"\\{i}\t\\"' for i in range(10))
# One token for ten thousand buckets: the quoting and joining of the bucket text, per run.
MANY_BUCKETS = ",".join(f"b{i}" for i in range(10000))


def run(argv, out):
    """Runs argv with standard output to the file `out`; gives the seconds it took."""
    with open(out, "wb") as stdout:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, stdout.fileno(), 1)])
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {' '.join(argv)} failed with status {status}")
    return elapsed


def peak(argv):
    """The peak resident memory of one run of argv in KiB, from GNU time (a spawn from here
    would count this interpreter's own pages, which the child holds until its exec)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.split()[-1])


def remove_db(path):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


class Replicated:
    """`litestream replicate` over a fresh file, as a context: started and ready before the
    body runs, stopped (SIGTERM) and its files removed after."""

    def __init__(self, litestream, db):
        self.litestream, self.db = litestream, db
        self.replica, self.config, self.log = work("replica"), work("litestream.yml"), work("litestream.log")
        with open(self.config, "w") as file:
            file.write(f"dbs:\n  - path: {db}\n    replicas:\n      - type: file\n"
                       f"        path: {self.replica}\n        sync-interval: 1s\n")

    def clean(self):
        remove_db(self.db)
        shutil.rmtree(self.replica, ignore_errors=True)
        for meta in glob.glob(os.path.join(os.path.dirname(self.db), ".*-litestream")):
            shutil.rmtree(meta, ignore_errors=True)

    def __enter__(self):
        self.clean()
        self.log_file = open(self.log, "wb")
        self.process = subprocess.Popen([self.litestream, "replicate", "-config", self.config],
                                        stdout=self.log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while b'"initialized db"' not in open(self.log, "rb").read():
            if time.monotonic() > deadline or self.process.poll() is not None:
                sys.exit(f"bench: litestream did not start: {open(self.log, 'rb').read()!r}")
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait()
        self.log_file.close()


def replicated_rows(litestream, db, tokens, q, params):
    """One replicated run of new, then the rows a restore of the replica holds once
    Litestream caught up (at most 10 s)."""
    with Replicated(litestream, db) as replicated:
        run([q, "new", "--db", db, "-c", params, "-b", "bench", "-n", str(tokens)], work("out"))
        restored = work("restored.db")
        deadline = time.monotonic() + 10
        while True:
            remove_db(restored)
            for leftover in glob.glob(restored + ".tmp*"):
                os.remove(leftover)
            subprocess.run([litestream, "restore", "-config", replicated.config, "-o", restored, db],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            rows = 0
            if os.path.exists(restored):
                rows = int(subprocess.run(
                    [sys.executable, "-c", "import sqlite3, sys; print(sqlite3.connect(sys.argv[1])"
                     ".execute('select count(*) from tokens').fetchone()[0])", restored],
                    check=True, capture_output=True, text=True).stdout)
            if rows == tokens or time.monotonic() > deadline:
                return rows
            time.sleep(0.2)


def measure(samples, runs, programs, prepare=lambda: None):
    """`programs` maps a name to a command line. Gives each name's median of `samples`
    samples, each the mean of `runs` alternating runs."""
    names = list(programs)
    figures = {name: [] for name in names}
    for sample in range(samples):
        order = names if sample % 2 == 0 else names[::-1]
        total = dict.fromkeys(names, 0.0)
        for _ in range(runs):
            for name in order:
                prepare()
                total[name] += run(programs[name], work("out"))
        for name in names:
            figures[name].append(total[name] / runs)
    return {name: statistics.median(values) for name, values in figures.items()}


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description="quorvane against the reference floor")
    parser.add_argument("quorvane")
    parser.add_argument("floor")
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3,
                        help="alternating runs per sample of new, list and delete")
    parser.add_argument("--quick", action="store_true", help="a tenth of the sizes, for trials")
    parser.add_argument("--only", default="new,list,delete,startup,buckets,escaped,replicated",
                        help="the workloads to time, comma-separated (trials)")
    parser.add_argument("--litestream", help="Litestream's binary: also time new beside it")
    parser.add_argument("--beside", action="append", default=[], metavar="QUORVANE2",
                        help="another build of quorvane, timed in the same alternation")
    options = parser.parse_args()
    q, f = os.path.abspath(options.quorvane), os.path.abspath(options.floor)
    besides = [os.path.abspath(b) for b in options.beside]
    labels = dict(zip(besides, options.beside))

    def timed(programs):
        """The programs, and each --beside build with quorvane's arguments."""
        return programs | {b: [b] + programs["quorvane"][1:] for b in besides}
    samples, runs = options.samples, options.runs
    only = options.only.split(",")
    tokens, rows, startups = (2000, 20000, 20) if options.quick else (20000, 200000, 200)

    params = work("params.yaml")
    with open(params, "w") as file:
        file.write(PARAMS)
    print(f"load average at start: {load()}")
    print(f"{'workload':<40} {'floor':>12} {'quorvane':>12}  ratio  target")
    results = []

    def report(name, unit, scale, medians, target):
        fl, qv = medians["floor"] * scale, medians["quorvane"] * scale
        ratio = qv / fl
        results.append(ratio <= target)
        mark = "" if ratio <= target else "  ABOVE TARGET"
        print(f"{name:<40} {fl:9.2f} {unit:<2} {qv:9.2f} {unit:<2}  {ratio:5.2f}  {target:.2f}{mark}",
              flush=True)
        for b in besides:
            other = medians[b] * scale
            print(f"{'  beside: ' + labels[b]:<40} {'':12} {other:9.2f} {unit:<2}  "
                  f"{other / fl:5.2f}  {other / qv:.3f} of quorvane", flush=True)

    db = work("new.db")
    if "new" in only:
        report(f"new -n {tokens}, fresh file", "µs", 1e6 / tokens, measure(samples, runs, timed({
            "quorvane": [q, "new", "--db", db, "-c", params, "-b", "bench", "-n", str(tokens)],
            "floor": [f, "new", str(tokens), db]}), prepare=lambda: remove_db(db)), 0.97)

    db = work("buckets.db")
    if "buckets" in only:
        n = tokens // 10
        report(f"new -n {n}, 10000 buckets", "µs", 1e6 / n, measure(samples, runs, timed({
            "quorvane": [q, "new", "--db", db, "-c", params, "-b", MANY_BUCKETS, "-n", str(n)],
            "floor": [f, "new", str(n), db, MANY_BUCKETS]}), prepare=lambda: remove_db(db)), 1.10)

    table = work("table.db")
    subprocess.run([f, "fill", str(rows), table, BUCKETS], check=True)
    if "list" in only:
        report(f"list, {rows} rows in 10 buckets", "µs", 1e6 / rows, measure(samples, runs, timed({
            "quorvane": [q, "list", "--db", table], "floor": [f, "list", table]})), 0.45)

    escaped = work("escaped.db")
    if "escaped" in only:
        subprocess.run([f, "fill", str(rows), escaped, ESCAPED_BUCKETS], check=True)
        report(f"list, {rows} rows, escape-heavy buckets", "µs", 1e6 / rows,
               measure(samples, runs, timed({"quorvane": [q, "list", "--db", escaped],
                                             "floor": [f, "list", escaped]})), 1.00)

    db = work("delete.db")
    if "delete" in only:
        report("delete --bucket b7 of those rows", "µs", 1e6 / rows, measure(samples, runs, timed({
            "quorvane": [q, "delete", "--db", db, "-b", "b7"],
            "floor": [f, "delete-bucket", "b7", db]}),
            prepare=lambda: (remove_db(db), shutil.copyfile(table, db))), 1.02)

    db = work("empty.db")
    run([f, "list", db], work("out"))
    if "startup" in only:
        report(f"start-up: list on an empty file, {startups} runs", "ms", 1e3,
               measure(samples, startups, timed({"quorvane": [q, "list", "--db", db],
                                                 "floor": [f, "list", db]})), 0.75)
    if options.litestream and "replicated" in only:
        litestream = os.path.abspath(options.litestream)
        db = work("replicated.db")
        medians = {}
        figures = {"without": [], "with": []}
        argv = [q, "new", "--db", db, "-c", params, "-b", "bench", "-n", str(tokens)]
        for sample in range(samples):
            order = ["without", "with"] if sample % 2 == 0 else ["with", "without"]
            total = dict.fromkeys(order, 0.0)
            for _ in range(runs):
                for name in order:
                    # The file system writes back what the run before left (a replica, a log of
                    # a hundred MB) before this one starts, not during it.
                    if name == "with":
                        with Replicated(litestream, db):
                            os.sync()
                            total[name] += run(argv, work("out"))
                    else:
                        remove_db(db)
                        os.sync()
                        total[name] += run(argv, work("out"))
            for name in order:
                figures[name].append(total[name] / runs)
        medians = {name: statistics.median(values) for name, values in figures.items()}
        without, beside = (medians[name] * 1e6 / tokens for name in ("without", "with"))
        print(f"{'with Litestream replicating':<40} {'without':>12} {'with':>12}  ratio")
        print(f"{f'new -n {tokens}, fresh file':<40} {without:9.2f} µs {beside:9.2f} µs  {beside / without:5.2f}",
              flush=True)
        rows = replicated_rows(litestream, db, tokens, q, params)
        print(f"a restore of the replica after one such run holds {rows} of {tokens} rows")
        if rows != tokens:
            results.append(False)
        Replicated(litestream, db).clean()
    print(f"load average at end: {load()}")

    # The same list from every build and the floor, byte for byte.
    same = True
    for t in [table] + ([escaped] if "escaped" in only else []):
        run([f, "list", t], work("list.floor"))
        for program in [q] + besides:
            run([program, "list", "--db", t], work("list.quorvane"))
            with open(work("list.quorvane"), "rb") as a, open(work("list.floor"), "rb") as b:
                same = same and a.read() == b.read()
    print(f"list output identical to the floor's: {'yes' if same else 'NO'}")

    for n in (tokens, 5 * tokens):
        db = work("memory.db")
        remove_db(db)
        kib = peak([q, "new", "--db", db, "-c", params, "-b", "bench", "-n", str(n)])
        print(f"peak memory of new -n {n}: {kib} KiB")
    kib = peak([q, "list", "--db", table])
    data = int(subprocess.run(
        [sys.executable, "-c", "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("
         "'select sum(length(key) + length(buckets)) from tokens').fetchone()[0])", table],
        check=True, capture_output=True, text=True).stdout)
    bound = 2 * data // 1024 + 4096
    print(f"peak memory of list: {kib} KiB (table data {data // 1024} KiB, bound {bound} KiB)")
    return 0 if all(results) and same and kib <= bound else 1


_work = tempfile.mkdtemp(prefix="quorvane-bench.")


def work(name):
    return os.path.join(_work, name)


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        shutil.rmtree(_work, ignore_errors=True)
