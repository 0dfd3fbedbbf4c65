"""bench/RESULTS.md and the plot bench/results.png from a finished run."""

import datetime
import os
import platform
import statistics
import subprocess
import tempfile

TOOLS = ("vellumark", "fast-import", "floor", "shell loop")
# (numerator, denominator) of the ratio columns, shown when both tools ran.
RATIOS = (("vellumark", "floor"), ("vellumark", "fast-import"), ("shell loop", "vellumark"))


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


def built(args):
    """What the measured binary was built from, never where it lies."""
    if args.source:
        return f"vellumark built from {args.source}"
    return "vellumark: a binary given with --binary, its commit not named (--source)"


def median(values):
    return statistics.median(values) if values else None


def seconds(cell):
    if cell is None:
        return "–"
    if cell.note:
        return cell.note
    wall = median(cell.walls)
    return f"{wall:.2f}" if wall < 10 else f"{wall:.1f}"


def _median_of(values, scale, digits):
    if not values:
        return "–"
    return f"{median(values) / scale:,.{digits}f}"


def ratio(top, bottom):
    if top is None or bottom is None or top.note or bottom.note:
        return "–"
    low = median(bottom.walls)
    return f"{median(top.walls) / low:.2f}×" if low > 0 else "∞"


# A column per tool: (heading after the tool's name, the cell's text).
SECONDS = ("s", seconds)
RSS = ("MiB", lambda c: "–" if c is None else _median_of(c.rss_kib, 1024, 1))
CONNECTIONS = ("connections", lambda c: "–" if c is None else _median_of(c.connections, 1, 0))
OBJECTS = (".git/objects MiB", lambda c: "–" if c is None else _median_of(c.objects, 2**20, 2))
GROWTH = ("added KiB", lambda c: "–" if c is None else _median_of(c.growth, 1024, 0))
RATIO = "ratios"


def table(bench, keys, columns):
    """Rows of (scenario title, n); columns: per-tool columns as above, and
    RATIO for the ratios between the tools that ran."""
    ran = {t.name for t in bench.tools}
    tools = [t for t in TOOLS if t in ran]
    ratios = [(top, bottom) for top, bottom in RATIOS if top in ran and bottom in ran]
    heads = ["Scenario", "N", "runs"]
    for column in columns:
        heads += ([f"{top} / {bottom}" for top, bottom in ratios] if column == RATIO
                  else [f"{tool} {column[0]}" for tool in tools])
    lines = ["| " + " | ".join(heads) + " |", "|---|" + "---:|" * (len(heads) - 1)]
    for title, n in keys:
        cells = {tool: bench.cells.get((title, n, tool)) for tool in tools}
        row = [title, f"{n:,}", str(max((len(c.walls) for c in cells.values() if c), default=0))]
        for column in columns:
            row += ([ratio(cells[top], cells[bottom]) for top, bottom in ratios] if column == RATIO
                    else [column[1](cells[tool]) for tool in tools])
        lines.append("| " + " | ".join(row) + " |")
    return lines


TLS_HEADING = "## HTTPS"


def splice(text, heading, section):
    """text with its section under heading (up to the next "## " heading)
    replaced by section, or with section added at the end."""
    lines = text.split("\n")
    if heading in lines:
        start = lines.index(heading)
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
        lines[start:end] = section + [""]
    else:
        while lines and not lines[-1]:
            lines.pop()
        lines += [""] + section + [""]
    return "\n".join(lines)


def kept_section(path, heading):
    """The lines of path's section under heading, or none."""
    try:
        with open(path) as f:
            lines = f.read().split("\n")
    except OSError:
        return []
    if heading not in lines:
        return []
    start = lines.index(heading)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    section = lines[start:end]
    while section and not section[-1]:
        section.pop()
    return section


def write_tls(bench):
    """The HTTPS section of RESULTS.md, in place of the one there; the rest of
    the file and the plot stay as they are."""
    args = bench.args
    keys = [(s.title + suffix, n) for n in args.sizes for s in bench.scenarios
            for suffix in ("", ", https")]
    lines = [
        TLS_HEADING,
        "",
        f"Command: `{args.command}`  ",
        f"Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC  ",
        f"{built(args)}",
        "",
        "The same scenarios and pads, from one nginx over plain HTTP and over HTTPS with HTTP/2 "
        "(TLS 1.3, a 2048-bit RSA certificate from a private authority that every tool trusts "
        "through `SSL_CERT_FILE`), interleaved run by run. Connections are the distinct "
        "connections in nginx's access log for one run, median of the runs.",
        "",
        *table(bench, keys, (SECONDS, RATIO, RSS, CONNECTIONS)),
    ]
    ratios = []
    for n in args.sizes:
        for s in bench.scenarios:
            plain, tls = (bench.cells.get((s.title + suffix, n, "vellumark")) for suffix in ("", ", https"))
            ratios.append(f"{s.title} {ratio(tls, plain)}")
        lines += ["", f"vellumark, HTTPS / plain HTTP at N={n:,}: " + ", ".join(ratios) + "."]
        ratios = []
    lines += ["", "Every run:", "", *runs_list(bench, keys)]
    try:
        with open(args.results) as f:
            text = f.read()
    except FileNotFoundError:
        text = "# Benchmark results\n"
    with open(args.results, "w") as f:
        f.write(splice(text, TLS_HEADING, lines))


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
            f"set multiplot layout 1,{len(panels)} title 'vellumark, git fast-import, the floor and "
            "the shell loop: median wall time'",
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
    lines = [
        "# Benchmark results",
        "",
        f"Command: `{args.command}`  ",
        f"Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC  ",
        f"Machine: {machine()}  ",
        f"{built(args)}",
        "",
        "Every cell is the median of the runs counted in its row, each on a fresh copy of the same repository: "
        "wall time in seconds and peak resident memory in MiB, both from GNU time. "
        f"Pads of about 4 KiB, generated from seed {args.seed}, served by nginx with gzip on "
        "127.0.0.1. *First run*: a repository with one empty commit; *unchanged*: the repository "
        f"already holds every pad; *{args.changed:.0%} changed*: it holds them and that share "
        "has changed on the server. The floor is one `curl --parallel --parallel-max 64`, one "
        "`git add -A` and one commit (`bench/floor`); fast-import fetches the same way, then writes "
        "vellumark's history (one commit per changed pad, same message and identity) with one "
        "`git fast-import` stream (`bench/fast-import`); the shell loop fetches, checks, stages and "
        "commits pad by pad (`bench/shell-loop`). Every run's result was checked before its time "
        "counted: the work tree, HEAD's tree, every commit's parents, identity and message, and one "
        "log line per pad; up to N = 10,000 also `git fsck --strict` and every commit's changed paths, "
        "which above it would read more trees than the run wrote in its whole time (after a first run "
        "of 100,000 pads, one commit each, some 200 GB).",
        "",
        *table(bench, keys, (SECONDS, RATIO, RSS)),
        "",
        "Storage: the bytes of every file under `.git/objects` after the run, and what the run added "
        "to those of the repository it started from; median of the runs.",
        "",
        *table(bench, keys, (OBJECTS, GROWTH)),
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
            *table(bench, keys_overlap, (SECONDS, RATIO, RSS)),
        ]
        keys += keys_overlap
    picture = os.path.relpath(args.plot, os.path.dirname(os.path.abspath(args.results)))
    lines += ["", f"![Wall time against N]({picture})", "", "## Every run", "",
              *runs_list(bench, keys)]
    # A run without --tls leaves the HTTPS section of an earlier one in place.
    kept = kept_section(args.results, TLS_HEADING)
    lines += ["", *kept] if kept else []
    lines += [""]
    with open(args.results, "w") as f:
        f.write("\n".join(lines))
    plot(bench, args.plot)
