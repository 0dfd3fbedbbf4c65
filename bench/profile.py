"""Profiles one vellumark run and tells where the recording thread's time goes.

Started by bench/profile. Prepares the repositories and the nginx server as
bench/run does, runs vellumark once under `perf record --call-graph dwarf`
on a fresh copy for the chosen scenario, checks the result like the
benchmark, and folds the recording thread's samples into the steps of a
task (the root tree, the index, the commit object, ...), printed as a table.
"""

import argparse
import os
import subprocess
import sys
from collections import Counter

import checks
import harness
import servers

# The steps of recording, each named by the frames that mark it; a sample
# counts for the first step whose frames its stack holds.
STEPS = [
    ("root tree: zlib deflate", ["vellumark::record::Scan::root_with", "deflate"]),
    ("root tree: hashing", ["vellumark::record::Scan::root_with", "git_odb_hash"]),
    ("root tree: the rest (libgit2's tree builder, the object file)", ["vellumark::record::Scan::root_with"]),
    ("root trees built from the whole index", ["git_index_write_tree"]),
    ("writing the index", ["git_index_write"]),
    ("staging: the blob", ["git_index_add_bypath"]),
    ("the commit object", ["git_commit_create_from_ids"]),
    ("moving the reference", ["vellumark::record::move_head"]),
    ("resolving HEAD", ["vellumark::record::head_commit"]),
    ("the first whole status", ["vellumark::record::Recorder::prepare"]),
    ("opening a status (index check, sources)", ["vellumark::record::Scan::open"]),
    ("the changed-first check", ["vellumark::record::Recorder::changed"]),
    ("the clean test", ["vellumark::record::(anonymous namespace)::changes"]),
    ("the rest (log lines, waiting)", []),
]
RECORDING = "vellumark::intake::(anonymous namespace)::Run::record_loop"


def stacks(script_output):
    """The symbol names of each sample's stack, innermost first."""
    stack = []
    for line in script_output.splitlines():
        line = line.strip()
        if not line:
            if stack:
                yield stack
            stack = []
            continue
        fields = line.split(None, 1)
        if not stack and len(fields) == 1 and fields[0].isdigit():
            continue  # the sample's thread id
        stack.append(fields[-1])
    if stack:
        yield stack


def fold(samples):
    counts, total = Counter(), 0
    for stack in samples:
        if not any(f.startswith(RECORDING) for f in stack):
            continue
        total += 1
        for name, frames in STEPS:
            if all(any(f.startswith(mark) for f in stack) for mark in frames):
                counts[name] += 1
                break
    return counts, total


def main(argv):
    p = argparse.ArgumentParser(prog="bench/profile", description=__doc__.split("\n")[0])
    p.add_argument("--binary", required=True)
    p.add_argument("--workdir", required=True)
    p.add_argument("-n", type=int, default=10000, help="pads (default 10000)")
    p.add_argument("--scenario", choices=["first", "unchanged", "changed"], default="changed",
                   help="which run to profile (default changed: 10%% of the pads changed)")
    p.add_argument("--frequency", type=int, default=200, help="samples per second (default 200)")
    args = p.parse_args(argv)

    bench = harness.Bench(harness.parse_args(["--binary", args.binary, "--workdir", args.workdir]))
    base, names, changed = bench.prepare(args.n)
    served = os.path.join(base, "v1" if args.scenario == "changed" else "v0")
    template = os.path.join(base, "empty" if args.scenario == "first" else "seeded")
    expected = {"first": names, "unchanged": [], "changed": changed}[args.scenario]
    urls = os.path.join(base, "urls.txt")
    run_dir = os.path.join(args.workdir, "run")
    data = os.path.join(args.workdir, "perf.data")
    with servers.Nginx(os.path.join(args.workdir, "nginx"), bench.site) as nginx:
        bench.serve(served)
        bench.write_urls(urls, nginx.base_url, names)
        bench.fresh_copy(template, run_dir)
        head = subprocess.run(["git", "-C", run_dir, "rev-parse", "HEAD"], env=bench.env, check=True,
                              capture_output=True, text=True).stdout.strip()
        with open(urls, "rb") as stdin:
            run = subprocess.run(["perf", "record", "-q", "--call-graph", "dwarf,16384",
                                  "-F", str(args.frequency), "-o", data, "--", args.binary, "-C", run_dir],
                                 stdin=stdin, stderr=subprocess.PIPE, env=bench.env)
    log = run.stderr
    problems = [] if run.returncode == 0 else [f"exit status {run.returncode}"]
    problems += checks.check_run(run_dir, head, names, served, expected, bench.identity, True, log)
    if problems:
        print("bench/profile: the run left a wrong result:\n  " + "\n  ".join(problems), file=sys.stderr)
        return 1
    script = subprocess.run(["perf", "script", "-i", data, "--comm", "vellumark", "-F", "tid,ip,sym"],
                            check=True, capture_output=True, text=True, errors="replace").stdout
    counts, total = fold(stacks(script))
    print(f"vellumark, {args.scenario} run, N={args.n:,}: {total} samples of the recording thread "
          f"at {args.frequency} per second\n")
    print("| share | step |\n|---:|---|")
    for name, _ in STEPS:
        if counts[name]:
            print(f"| {100 * counts[name] / max(total, 1):.1f}% | {name} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
