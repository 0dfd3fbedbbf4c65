"""What every benchmarked run must have left behind before its time counts."""

import os
import re
import subprocess

MESSAGE = re.compile(r"Updated (\S+) from (\S+)")
LOG_LINE = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*")
SUMMARY = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Finished in [0-9.]+ s: (\d+) pads?, .*")


def git(repo, *args, input=None):
    return subprocess.run(["git", "-C", repo, *args], input=input, capture_output=True, text=True)


def _commits(repo, base, paths=True):
    """(id, parents, author, committer, subject, paths changed) of every commit
    after base, oldest first; without paths, the paths are left empty."""
    out = git(repo, "log", "--reverse", "--no-renames", *(["--name-only"] if paths else []),
              "--format=%x1e%H%x1f%P%x1f%an <%ae>%x1f%cn <%ce>%x1f%B%x1f", f"{base}..HEAD")
    if out.returncode != 0:
        return None, out.stderr.strip()
    commits = []
    for record in out.stdout.split("\x1e")[1:]:
        id, parents, author, committer, message, paths = record.split("\x1f")
        commits.append((id, parents.split(), author, committer, message.rstrip("\n"),
                        [p for p in paths.split("\n") if p]))
    return commits, None


def _tree_problems(repo, pads, served):
    """Whether HEAD's tree holds every pad as served."""
    paths = "".join(os.path.join(served, name + ".txt") + "\n" for name in pads)
    want = git(repo, "hash-object", "--stdin-paths", input=paths)
    listed = git(repo, "ls-tree", "-z", "HEAD")
    if want.returncode != 0 or listed.returncode != 0:
        return [f"cannot read HEAD's tree or hash the pads: {want.stderr}{listed.stderr}"]
    tree = {}
    for record in filter(None, listed.stdout.split("\0")):
        meta, path = record.split("\t", 1)
        tree[path] = meta.split()[2]
    wrong = [name for name, blob in zip(pads, want.stdout.split()) if tree.get(name + ".txt") != blob]
    if wrong:
        return [f"HEAD's tree does not hold {len(wrong)} pads as served: {wrong[:10]}"]
    return []


def check_run(repo, base, pads, served, changed, identity, per_pad, exact=False, log=None, deep=True):
    """Returns the problems found in `repo` after a run, none when it is right.

    pads: every pad name, all served from folder `served` as NAME.txt;
    changed: the names whose content differs from what `base` holds;
    per_pad: whether the tool commits pad by pad with vellumark's message;
    exact: whether every commit must change exactly one pad, so that there is
    one commit per changed pad and no other;
    log: the tool's standard error when every pad must have logged one line;
    deep: whether to run `git fsck --strict` and read each commit's changed
    paths. Both read every tree the run wrote: after a first run of 100,000
    pads, one commit each, some 200 GB of trees, longer than the run by far.
    Without them, a per-pad tool's commits are checked by their messages:
    one commit for each changed pad and for no other."""
    problems = []

    status = git(repo, "status", "--porcelain")
    if status.returncode != 0 or status.stdout:
        problems.append(f"git status --porcelain is not empty:\n{status.stdout}{status.stderr}")

    for name in pads:
        with open(os.path.join(served, name + ".txt"), "rb") as f:
            want = f.read()
        try:
            with open(os.path.join(repo, name + ".txt"), "rb") as f:
                got = f.read()
        except OSError as e:
            problems.append(f"{name}.txt: {e}")
            continue
        if got != want:
            problems.append(f"{name}.txt differs from the served content")

    problems += _tree_problems(repo, pads, served)

    if deep:
        fsck = git(repo, "fsck", "--strict", "--no-dangling", "--no-progress")
        if fsck.returncode != 0 or fsck.stdout or fsck.stderr:
            problems.append(f"git fsck is not clean:\n{fsck.stdout}{fsck.stderr}")

    if git(repo, "merge-base", "--is-ancestor", base, "HEAD").returncode != 0:
        problems.append(f"HEAD does not descend from the prepared commit {base}")
        return problems
    by_message = per_pad and not deep
    commits, error = _commits(repo, base, paths=not by_message)
    if commits is None:
        return problems + [f"git log failed: {error}"]

    want_paths = {name + ".txt" for name in changed}
    touched = {}
    for id, parents, author, committer, message, paths in commits:
        if len(parents) != 1:
            problems.append(f"commit {id} has {len(parents)} parents")
        if author != identity or committer != identity:
            problems.append(f"commit {id} is by {author!r}, committed by {committer!r}, not {identity!r}")
        if per_pad:
            match = MESSAGE.fullmatch(message)
            if not match:
                problems.append(f"commit {id} has the message {message!r}")
            elif not match[2].endswith("/p/" + match[1].removesuffix(".txt")):
                problems.append(f"commit {id}, {message!r}, names the wrong pad file")
            elif by_message:
                paths = [match[1]]
            elif any(path != match[1] for path in paths) or (exact and paths != [match[1]]):
                problems.append(f"commit {id}, {message!r}, changes {paths}")
        for path in paths:
            touched[path] = touched.get(path, 0) + 1
    if set(touched) != want_paths:
        missing = sorted(want_paths - set(touched))
        extra = sorted(set(touched) - want_paths)
        problems.append(f"history changed the wrong pads: missing {missing[:10]}, "
                        f"unexpected {extra[:10]} ({len(missing)} and {len(extra)} in all)")
    twice = sorted(path for path, count in touched.items() if count > 1)
    if twice:
        problems.append(f"pads changed by more than one commit: {twice[:10]}")

    if log is not None:
        lines = log.splitlines()
        summary = SUMMARY.fullmatch(lines.pop()) if lines else None
        if not summary or int(summary[1]) != len(pads):
            problems.append(f"the log does not end with a summary of {len(pads)} pads")
        if len(lines) != len(pads) or not all(LOG_LINE.fullmatch(line) for line in lines):
            problems.append(f"{len(lines)} log lines for {len(pads)} pads; the first ones: {lines[:3]}")
    return problems
