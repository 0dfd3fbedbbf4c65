"""Times vellumark against git fast-import, the shell loop and the floor, scenario by scenario.

Started by bench/run, which installs the packages, builds vellumark and hands
over the binary and a private work folder. For every N it generates the pads,
prepares two repositories (one with only an initial commit, one that already
holds the pads), and runs every tool on fresh copies of them, interleaved run
by run. Every run's result is checked before its time counts; a failed check
ends the benchmark with the evidence kept on disk. After every run the bytes
under .git/objects are counted, and what the run added to them. With --tls every scenario
runs over plain HTTP and over HTTPS (HTTP/2, a private authority named by
SSL_CERT_FILE), and the connections of each run are counted in nginx's log.
"""

import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import checks
import pads
import report
import servers

BENCH = os.path.dirname(os.path.abspath(__file__))
SHELL_LOOP_MAX_N = 1000
DEEP_CHECK_MAX_N = 10000  # above it, no fsck and no per-commit paths (checks.check_run)


class BenchFailure(Exception):
    pass


@dataclass
class Tool:
    name: str
    command: list  # run as COMMAND -C DIR < urls.txt
    per_pad: bool  # commits pad by pad under "Updated NAME.txt from URL"
    logs_per_pad: bool  # writes one timestamped log line per pad
    exact: bool = False  # one commit per changed pad and no other commit


@dataclass
class Scenario:
    key: str
    title: str
    template: str  # "empty" or "seeded"
    served: str  # "v0" or "v1"


@dataclass
class Job:
    """What one run is given and what its result must be."""
    template: str  # the repository that every run copies afresh
    urls: str  # the file of pad URLs, the tool's standard input
    served: str  # the folder that the server serves pads from
    names: list  # every pad
    changed: list  # the pads whose content differs from the template's


@dataclass
class Cell:
    """The runs of one tool in one scenario at one N."""
    walls: list = field(default_factory=list)
    rss_kib: list = field(default_factory=list)
    connections: list = field(default_factory=list)  # with --tls: per run, from nginx's log
    objects: list = field(default_factory=list)  # bytes under .git/objects after each run
    growth: list = field(default_factory=list)  # bytes that each run added to them
    note: str = ""


def read_identity():
    values = {}
    with open(os.path.join(BENCH, "identity")) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.strip().split("=", 1)
                values[key] = value
    return f"{values['VELLUMARK_NAME']} <{values['VELLUMARK_EMAIL']}>"


def tool_env():
    """The environment of every timed command and of the preparation: no
    proxies, no user or system git configuration."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update(GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1", LC_ALL="C")
    return env


def objects_bytes(repo):
    """The bytes of every file under repo's .git/objects."""
    total = 0
    for folder, _, files in os.walk(os.path.join(repo, ".git", "objects")):
        total += sum(os.lstat(os.path.join(folder, name)).st_size for name in files)
    return total


def git(env, *args):
    subprocess.run(["git", *args], env=env, check=True, stdout=subprocess.DEVNULL)


def measure(argv, stdin_path, env, timeout):
    """Runs argv under GNU time; returns (wall seconds, peak RSS KiB, exit
    status, output), or None when it ran out of time."""
    with tempfile.NamedTemporaryFile("r") as timing, open(stdin_path, "rb") as stdin, \
            tempfile.TemporaryFile() as output:
        process = subprocess.Popen(["/usr/bin/time", "-f", "%e %M", "-o", timing.name, *argv],
                                   stdin=stdin, stdout=output, stderr=output, env=env,
                                   start_new_session=True)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return None
        except BaseException:  # interrupted: leave nothing running behind
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise
        output.seek(0)
        out = output.read()
        # GNU time puts "Command exited with non-zero status N" before its line.
        lines = timing.read().split()
        try:
            return float(lines[-2]), int(lines[-1]), process.returncode, out
        except (IndexError, ValueError):
            raise BenchFailure(f"GNU time measured nothing for {argv}: {out[-500:]!r}") from None


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args.workdir
        self.env = tool_env()
        self.identity = read_identity()
        name, email = self.identity[:-1].split(" <")
        self.git_env = dict(self.env, GIT_AUTHOR_NAME=name, GIT_AUTHOR_EMAIL=email,
                            GIT_COMMITTER_NAME=name, GIT_COMMITTER_EMAIL=email)
        self.tools = [
            Tool("vellumark", [args.binary], per_pad=True, logs_per_pad=True),
            Tool("fast-import", [sys.executable, os.path.join(BENCH, "fast-import")],
                 per_pad=True, logs_per_pad=False, exact=True),
            Tool("floor", [os.path.join(BENCH, "floor")], per_pad=False, logs_per_pad=False),
            Tool("shell loop", [os.path.join(BENCH, "shell-loop")], per_pad=True, logs_per_pad=False),
        ]
        self.tools = [t for t in self.tools if t.name in args.tools]
        changed = f"{args.changed:.0%} changed"
        self.scenarios = [
            Scenario("first", "first run", "empty", "v0"),
            Scenario("unchanged", "unchanged", "seeded", "v0"),
            Scenario("changed", changed, "seeded", "v1"),
        ]
        self.cells = {}  # (scenario title, n, tool name) -> Cell
        self.site = os.path.join(self.work, "site")  # a link to the served folder
        self.nginx = None
        self.authority = None  # with --tls: (authority, certificate, key)
        if args.tls:
            self.authority = servers.make_authority(os.path.join(self.work, "authority"))
            # Every tool trusts the private authority: vellumark (and OpenSSL's
            # tools) through SSL_CERT_FILE, curl through CURL_CA_BUNDLE.
            self.env["SSL_CERT_FILE"] = self.env["CURL_CA_BUNDLE"] = self.authority[0]
            self.env.pop("SSL_CERT_DIR", None)

    def say(self, text):
        print(f"bench: {text}", file=sys.stderr, flush=True)

    # --- preparing ------------------------------------------------------

    def prepare(self, n):
        """Pads and template repositories for N; returns the folder, the pad
        names and the names that version 1 changes."""
        base = os.path.join(self.work, f"n{n}")
        self.say(f"N={n}: generating pads and repositories")
        v0, v1 = os.path.join(base, "v0"), os.path.join(base, "v1")
        changed = pads.write_versions(self.args.seed, n, self.args.changed, v0, v1)
        names = [pads.pad_name(i) for i in range(n)]

        empty = os.path.join(base, "empty")
        git(self.git_env, "init", "-q", "-b", "main", empty)
        git(self.git_env, "-C", empty, "commit", "-q", "--allow-empty", "-m", "Start the pad archive")

        seeded = os.path.join(base, "seeded")
        git(self.git_env, "init", "-q", "-b", "main", seeded)
        git(self.git_env, "-C", seeded, "commit", "-q", "--allow-empty", "-m", "Start the pad archive")
        for name in names:
            shutil.copyfile(os.path.join(v0, name + ".txt"), os.path.join(seeded, name + ".txt"))
        git(self.git_env, "-C", seeded, "add", "-A")
        git(self.git_env, "-C", seeded, "commit", "-q", "-m", f"Archive {n} pads")
        # A long-lived archive has its objects packed.
        git(self.git_env, "-C", seeded, "repack", "-adq")
        return base, names, changed

    def serve(self, folder):
        link = self.site + ".new"
        os.symlink(folder, link)
        os.replace(link, self.site)

    def write_urls(self, path, base_url, names):
        with open(path, "w") as f:
            f.writelines(f"{base_url}/p/{name}\n" for name in names)

    def fresh_copy(self, template, run_dir):
        subprocess.run(["cp", "-a", template, run_dir], check=True)
        # Copying changes inodes and times; give every tool an index whose
        # stat data are current, as in a repository that has been in use.
        git(self.env, "-C", run_dir, "update-index", "-q", "--refresh")

    # --- running --------------------------------------------------------

    def run_once(self, tool, job, label):
        """One timed, checked run on a fresh copy of the job's template;
        returns (wall, rss, connections, objects, growth) or None when it ran
        out of time."""
        run_dir = os.path.join(self.work, "run")
        self.fresh_copy(job.template, run_dir)
        base = subprocess.run(["git", "-C", run_dir, "rev-parse", "HEAD"], env=self.env,
                              check=True, capture_output=True, text=True).stdout.strip()
        before = objects_bytes(run_dir)
        logged = self.nginx.log_size() if self.args.tls and self.nginx else None
        result = measure([*tool.command, "-C", run_dir], job.urls, self.env, self.args.timeout)
        if result is None:
            shutil.rmtree(run_dir)
            self.say(f"{label}: {tool.name} ran out of time ({self.args.timeout:g} s)")
            return None
        wall, rss, status, output = result
        objects = objects_bytes(run_dir)
        problems = [] if status == 0 else [f"exit status {status}"]
        problems += checks.check_run(run_dir, base, job.names, job.served, job.changed,
                                     self.identity, tool.per_pad, tool.exact,
                                     output if tool.logs_per_pad else None,
                                     deep=len(job.names) <= DEEP_CHECK_MAX_N)
        if problems:
            kept = tempfile.mkdtemp(prefix="vellumark-bench-failed-")
            shutil.move(run_dir, os.path.join(kept, "repo"))
            with open(os.path.join(kept, "output.txt"), "wb") as f:
                f.write(output)
            shutil.copyfile(job.urls, os.path.join(kept, "urls.txt"))
            raise BenchFailure(f"{label}: {tool.name} left a wrong result (kept in {kept}):\n  "
                               + "\n  ".join(problems))
        shutil.rmtree(run_dir)
        connections = None if logged is None else self.nginx.connections(logged)
        self.say(f"{label}: {tool.name} {wall:.2f} s, {rss / 1024:.1f} MiB, "
                 f".git/objects {objects / 2**20:.2f} MiB (+{(objects - before) / 1024:.0f} KiB)"
                 + ("" if connections is None else f", {connections} connections"))
        return wall, rss, connections, objects, objects - before

    def runs_at(self, n):
        return self.args.large_runs if n > DEEP_CHECK_MAX_N else self.args.runs

    def run_cell(self, key, tool, run, job):
        cell = self.cells.setdefault(key, Cell())
        if cell.note:
            return
        label = f"{key[0]}, N={key[1]}, run {run + 1}/{self.runs_at(key[1])}"
        measured = self.run_once(tool, job, label)
        if measured is None:
            cell.note = f"over {self.args.timeout:g} s"
        else:
            wall, rss, connections, objects, growth = measured
            cell.walls.append(wall)
            cell.rss_kib.append(rss)
            cell.objects.append(objects)
            cell.growth.append(growth)
            if connections is not None:
                cell.connections.append(connections)

    def scenarios_at(self, nginx, n):
        base, names, changed = self.prepare(n)
        # (suffix of the scenario title, file of pad URLs) for each protocol
        protocols = [("", os.path.join(base, "urls.txt"), nginx.base_url)]
        if self.args.tls:
            protocols.append((", https", os.path.join(base, "urls-https.txt"), nginx.tls_url))
        for _, urls, base_url in protocols:
            self.write_urls(urls, base_url, names)
        for scenario, (suffix, urls, _) in ((s, p) for s in self.scenarios for p in protocols):
            served = os.path.join(base, scenario.served)
            self.serve(served)
            if scenario.key == "first":
                servers.check_gzip(nginx.base_url, names[0], served)
            expected = names if scenario.key == "first" else changed if scenario.served == "v1" else []
            job = Job(os.path.join(base, scenario.template), urls, served, names, expected)
            for run in range(self.runs_at(n)):
                for tool in self.tools:
                    key = (scenario.title + suffix, n, tool.name)
                    if tool.name == "shell loop" and n > SHELL_LOOP_MAX_N:
                        self.cells[key] = Cell(note=f"skipped (N > {SHELL_LOOP_MAX_N:,})")
                        continue
                    self.run_cell(key, tool, run, job)
        shutil.rmtree(base)

    def overlap(self):
        """vellumark and the floor on an unchanged archive of the overlap pads,
        fetched from a server that delays every answer."""
        n, delay = self.args.overlap, self.args.delay_ms / 1000
        base, names, _ = self.prepare(n)
        served = os.path.join(base, "v0")
        title = f"unchanged, {self.args.delay_ms:g} ms per request"
        with servers.SlowServer(served, delay) as slow:
            urls = os.path.join(base, "urls.txt")
            self.write_urls(urls, slow.base_url, names)
            job = Job(os.path.join(base, "seeded"), urls, served, names, [])
            for run in range(self.runs_at(n)):
                for tool in (t for t in self.tools if t.name != "shell loop"):
                    self.run_cell((title, n, tool.name), tool, run, job)
        shutil.rmtree(base)
        return title

    def run(self):
        tls = self.authority[1:] if self.authority else None
        with servers.Nginx(os.path.join(self.work, "nginx"), self.site, tls) as nginx:
            self.nginx = nginx
            for n in self.args.sizes:
                self.scenarios_at(nginx, n)
        self.nginx = None
        if self.args.tls:
            report.write_tls(self)
            return
        overlap = self.overlap() if self.args.overlap else None
        report.write(self, overlap)


# Options that name places on this machine, or that bench/run passes itself:
# the command line that the results quote leaves them out.
UNQUOTED = ("--binary", "--workdir", "--results", "--plot", "--command", "--source")


def quoted(argv):
    """argv without the UNQUOTED options and their values."""
    out, skip = [], False
    for arg in argv:
        if skip:
            skip = False
        elif arg in UNQUOTED:
            skip = True
        elif not arg.startswith(tuple(option + "=" for option in UNQUOTED)):
            out.append(arg)
    return out


def parse_args(argv):
    p = argparse.ArgumentParser(prog="bench/run", description=__doc__.split("\n")[0])
    p.add_argument("--sizes", default="100,1000,10000",
                   type=lambda s: [int(x) for x in s.split(",") if x],
                   help="comma-separated pad counts (default 100,1000,10000)")
    p.add_argument("--runs", type=int, default=3, help="runs per tool and scenario (default 3)")
    p.add_argument("--large-runs", type=int,
                   help=f"runs per tool and scenario for N over {DEEP_CHECK_MAX_N:,} (default: --runs)")
    p.add_argument("--binary", required=True,
                   help="the vellumark binary to time (bench/run builds one with ./dev build when not given)")
    p.add_argument("--source", default="", help="what the binary was built from")
    p.add_argument("--tools", default=",".join(report.TOOLS),
                   type=lambda s: [x.strip() for x in s.split(",")],
                   help=f"which of {', '.join(report.TOOLS)} to run (default all)")
    p.add_argument("--seed", type=int, default=1, help="seed of the generated pads (default 1)")
    p.add_argument("--changed", type=float, default=0.1,
                   help="fraction of the pads that change between runs (default 0.1)")
    p.add_argument("--overlap", type=int, default=1000,
                   help="pads of the fetch-overlap scenario, 0 to leave it out (default 1000)")
    p.add_argument("--delay-ms", type=float, default=50,
                   help="delay of every answer in the fetch-overlap scenario (default 50)")
    p.add_argument("--timeout", type=float, default=1800,
                   help="seconds after which one run is stopped and counted as too slow (default 1800)")
    p.add_argument("--tls", action="store_true",
                   help="run every scenario over plain HTTP and over HTTPS with HTTP/2, count the "
                        "connections, and write only the HTTPS section of the results (no plot, "
                        "no fetch-overlap scenario)")
    p.add_argument("--workdir", help="an empty private folder for the run (default: a new one)")
    p.add_argument("--command", help="the command line to quote in the results "
                                     "(default: bench/run and the options that change the figures)")
    p.add_argument("--results", default=os.path.join(BENCH, "RESULTS.md"),
                   help="the results file to write (default bench/RESULTS.md); "
                        "with --tls only its HTTPS section is replaced")
    p.add_argument("--plot", default=os.path.join(BENCH, "results.png"),
                   help="the plot to write (default bench/results.png; not with --tls)")
    args = p.parse_args(argv)
    unknown = set(args.tools) - set(report.TOOLS)
    if unknown:
        p.error(f"unknown tools: {', '.join(sorted(unknown))}")
    if args.large_runs is None:
        args.large_runs = args.runs
    if min(args.runs, args.large_runs) < 1 or not args.sizes or min(args.sizes) < 1 or not 0 <= args.changed <= 1:
        p.error("need --runs >= 1, positive --sizes and --changed between 0 and 1")
    args.binary = os.path.abspath(args.binary)
    if args.command is None:
        args.command = shlex.join(["bench/run", *quoted(argv)])
    return args


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main(argv):
    args = parse_args(argv)
    # Let a termination unwind like Ctrl-C, so that servers and runs stop.
    signal.signal(signal.SIGTERM, interrupted)
    own_workdir = args.workdir is None
    if own_workdir:
        args.workdir = tempfile.mkdtemp(prefix="vellumark-bench-")
    started = time.monotonic()
    try:
        Bench(args).run()
    except (BenchFailure, servers.ServerFailure, subprocess.CalledProcessError) as e:
        print(f"bench: FAILED: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        return 130
    finally:
        if own_workdir:
            shutil.rmtree(args.workdir, ignore_errors=True)
    wrote = args.results if args.tls else f"{args.results} and {args.plot}"
    print(f"bench: wrote {wrote} in {time.monotonic() - started:.0f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
