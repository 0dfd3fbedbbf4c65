"""bench/RESULTS.md and the plot bench/results.png from a finished run."""

import datetime
import os
import platform
import statistics
import subprocess
import tempfile

TOOLS = ("vellumark", "floor", "shell loop")


def _first_line(*argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True)
    except OSError:
        return "?"
    return ((out.stdout or out.stderr).strip().split("\n") or ["?"])[0]


def machine():
    memory = "?"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return (f"{_first_line('nproc')} cores ({cpu}), {memory} memory, Linux {platform.release()}; "
            f"{_first_line('nginx', '-v')}, {_first_line('curl', '--version').split(' (')[0]}, "
            f"{_first_line('git', '--version')}")


def median(values):
    return statistics.median(values) if values else None


def seconds(cell):
    if cell is None:
        return "–"
    if cell.note:
        return cell.note
    wall = median(cell.walls)
    return f"{wall:.2f}" if wall < 10 else f"{wall:.1f}"


def mib(cell):
    if cell is None or cell.note:
        return "–"
    return f"{median(cell.rss_kib) / 1024:.1f}"


def ratio(top, bottom):
    if top is None or bottom is None or top.note or bottom.note:
        return "–"
    low = median(bottom.walls)
    return f"{median(top.walls) / low:.2f}×" if low > 0 else "∞"


def table(bench, keys):
    """Rows of (scenario title, n), one column group per tool."""
    lines = ["| Scenario | N | runs | vellumark s | floor s | shell loop s | vellumark / floor "
             "| shell loop / vellumark | vellumark MiB | floor MiB | shell loop MiB |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for title, n in keys:
        vm, fl, sh = (bench.cells.get((title, n, tool)) for tool in TOOLS)
        runs = max((len(c.walls) for c in (vm, fl, sh) if c), default=0)
        lines.append(f"| {title} | {n:,} | {runs} | {seconds(vm)} | {seconds(fl)} | {seconds(sh)} "
                     f"| {ratio(vm, fl)} | {ratio(sh, vm)} | {mib(vm)} | {mib(fl)} | {mib(sh)} |")
    return lines


def runs_list(bench, keys):
    lines = []
    for title, n in keys:
        for tool in TOOLS:
            cell = bench.cells.get((title, n, tool))
            if cell and cell.walls:
                walls = ", ".join(f"{w:.2f}" for w in cell.walls)
                lines.append(f"- {title}, N={n:,}, {tool}: {walls} s")
    return lines


def plot(bench, path):
    """Wall time against N, one panel per scenario, log scales."""
    sizes = bench.args.sizes
    with tempfile.TemporaryDirectory() as tmp:
        panels = []
        for i, scenario in enumerate(bench.scenarios):
            data = os.path.join(tmp, f"{i}.dat")
            with open(data, "w") as f:
                for n in sizes:
                    cells = [bench.cells.get((scenario.title, n, tool)) for tool in TOOLS]
                    f.write(f"{n} " + " ".join(
                        "NaN" if c is None or not c.walls else f"{median(c.walls):.4f}" for c in cells) + "\n")
            measured = [col for col, tool in enumerate(TOOLS)
                        if any(bench.cells.get((scenario.title, n, tool), None) and
                               bench.cells[(scenario.title, n, tool)].walls for n in sizes)]
            curves = ", ".join(f"'{data}' using 1:{col + 2} with linespoints lw 2 pt 7 lc {col + 1} title '{TOOLS[col]}'"
                               for col in measured) or "NaN notitle"
            panels.append(f"set title '{scenario.title}'\nplot {curves}")
        script = "\n".join([
            "set terminal pngcairo size 1500,520 font 'sans,11'",
            f"set output '{path}'",
            "set datafile missing 'NaN'",
            f"set multiplot layout 1,{len(panels)} title 'vellumark, the floor and the shell loop: "
            "median wall time'",
            "set logscale xy", "set grid", "set key top left",
            "set xlabel 'pads (N)'", "set ylabel 'wall time (s)'",
            f"set xrange [{min(sizes) / 2}:{max(sizes) * 2}]",
            *panels,
            "unset multiplot",
        ])
        # gnuplot warns about panels with a single point; only failures matter.
        done = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if done.returncode != 0:
            raise RuntimeError(f"gnuplot failed:\n{done.stderr}")


def write(bench, overlap_title):
    args = bench.args
    keys = [(s.title, n) for n in args.sizes for s in bench.scenarios]
    binary = args.binary + (f" (built from {args.source})" if args.source else "")
    lines = [
        "# Benchmark results",
        "",
        f"Command: `{args.command}`  ",
        f"Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC  ",
        f"Machine: {machine()}  ",
        f"vellumark: `{binary}`",
        "",
        "Every cell is the median of the runs counted in its row, each on a fresh copy of the same repository: "
        "wall time in seconds and peak resident memory in MiB, both from GNU time. "
        f"Pads of about 4 KiB, generated from seed {args.seed}, served by nginx with gzip on "
        "127.0.0.1. *First run*: a repository with one empty commit; *unchanged*: the repository "
        f"already holds every pad; *{args.changed:.0%} changed*: it holds them and that share "
        "has changed on the server. The floor is one `curl --parallel --parallel-max 64`, one "
        "`git add -A` and one commit (`bench/floor`); the shell loop fetches, checks, stages and "
        "commits pad by pad (`bench/shell-loop`). Every run's result was checked before its time "
        "counted.",
        "",
        *table(bench, keys),
    ]
    if overlap_title:
        keys_overlap = [(overlap_title, args.overlap)]
        lines += [
            "",
            "## Fetch overlap",
            "",
            f"{args.overlap:,} pads from a server on 127.0.0.1 that answers every request "
            f"{args.delay_ms:g} ms after it arrived, into a repository that already holds them; "
            "the shell loop is left out (it would wait for every answer in turn). Set against the "
            "unchanged run of the same N from nginx above, the difference is what the delay costs.",
            "",
            *table(bench, keys_overlap),
        ]
        keys += keys_overlap
    lines += ["", "![Wall time against N](results.png)", "", "## Every run", "",
              *runs_list(bench, keys), ""]
    with open(args.results, "w") as f:
        f.write("\n".join(lines))
    plot(bench, args.plot)
