"""Other writers beside a run: a second run on the same archive, and the
user's own `git update-ref` and `git add` while a run records. Nothing that
another process did is lost."""

import os
import subprocess
import threading

from harness import BINARY, Case, Pad, Server, pad_text, summary

PADS = 150


class OtherWriters(Case):
    def setUp(self):
        super().setUp()
        self.srv = self.enterContext(Server())
        self.names = ["pad%03d" % i for i in range(PADS)]
        for n in self.names:
            self.srv.pads["/p/%s/export/txt" % n] = Pad(pad_text(n, 300))
        self.stdin = "".join(self.srv.url("/p/" + n) + "\n" for n in self.names).encode()

    def start(self, repo, stdin):
        proc = subprocess.Popen([BINARY, "-C", repo], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=self.env)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.kill)
        proc.stdin.write(stdin)
        proc.stdin.close()
        return proc

    def run_git(self, repo, *args):
        env = dict(self.env, GIT_AUTHOR_NAME="Ann", GIT_AUTHOR_EMAIL="ann@example.org",
                   GIT_COMMITTER_NAME="Ann", GIT_COMMITTER_EMAIL="ann@example.org")
        return subprocess.run(["git", "-C", repo] + list(args), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)

    def assert_archived(self, repo):
        self.assert_holds(repo, self.srv, self.names)

    def test_second_run_on_the_same_archive_stops_at_once(self):
        repo = self.repo(files={"README": "archive\n"})
        gate = threading.Event()
        self.addCleanup(gate.set)
        slow = self.srv.pads["/p/%s/export/txt" % self.names[-1]]
        gated = Pad(slow.body)
        gated.__class__ = type("Gated", (Pad,), {"delay": property(lambda self: gate.wait() and 0)})
        self.srv.pads["/p/%s/export/txt" % self.names[-1]] = gated
        first = self.start(repo, self.stdin)
        lock = os.path.join(repo, ".git", "vellumark-run")
        while True:
            self.assertIsNone(first.poll())
            if os.path.exists(lock) and open(lock).read() == "%d\n" % first.pid:
                break
            threading.Event().wait(0.01)
        second = self.run_tool(["-C", repo], stdin=self.stdin)
        self.assertEqual(second.code, 1)
        self.assertEqual(second.lines(), ["Failed to lock git repo at %s: another vellumark run (pid %d) holds it;"
                                          " this run stops" % (lock, first.pid)])
        gate.set()
        self.assertEqual(first.wait(), 0)
        lines = first.stderr.read().decode().splitlines()
        self.assertEqual(summary(lines.pop()[20:]),
                         "%d pads, %d updated, 0 unchanged, 0 skipped, 0 failed; 0 untracked files removed" % (PADS, PADS))
        self.assertEqual(len(lines), PADS)
        self.assertTrue(all(" Updated http" in l for l in lines), lines[:3])
        self.assert_archived(repo)
        # The second run fetched nothing.
        self.assertEqual(len(self.srv.requests), PADS)
        # The lock went with the process: the next run goes ahead.
        self.assertEqual(self.run_tool(["-C", repo], stdin=self.stdin).code, 0)

    def during_a_run(self, repo, step, *met):
        """Runs step() again and again while a run archives every pad. A pad
        that met the other writer fails with a line holding met, and is left
        for the next run, which archives it."""
        proc = self.start(repo, self.stdin)
        while proc.poll() is None:
            step()
        self.assertEqual(proc.wait(), 0)
        lines = [l[20:] for l in proc.stderr.read().decode().splitlines()]
        summary(lines.pop())
        # A new pad that was not recorded is removed by the clean-up, which
        # says so after the task lines.
        removed = lines[PADS:]
        self.assertEqual([l for l in removed if not l.startswith("Removed untracked file ")], [])
        lines = lines[:PADS]
        self.assertEqual([l for l in lines if not l.startswith("Updated ") and not any(m in l for m in met)], [])
        self.assertEqual(self.run_tool(["-C", repo], stdin=self.stdin).code, 0)

    def test_user_update_ref_with_the_old_value_is_kept(self):
        repo = self.repo(files={"README": "archive\n"})
        accepted = []

        def step():
            old = self.run_git(repo, "rev-parse", "main").stdout.decode().strip()
            new = self.run_git(repo, "commit-tree", "-p", old, "-m", "by the user", old + "^{tree}")
            new = new.stdout.decode().strip()
            if self.run_git(repo, "update-ref", "refs/heads/main", new, old).returncode == 0:
                accepted.append(new)

        self.during_a_run(repo, step, "refs/heads/main was moved by another process during the commit",
                          "refs/heads/main.lock exists")
        self.assertTrue(accepted)
        reachable = set(self.git(repo, "rev-list", "main").split())
        self.assertEqual([c for c in accepted if c not in reachable], [])
        self.assert_archived(repo)

    def test_user_git_add_is_kept(self):
        repo = self.repo(files={"README": "archive\n"})
        added = []

        def step():
            name = "user%04d.md" % len(added)
            with open(os.path.join(repo, name), "w") as f:
                f.write("the user's file %s\n" % name)
            if self.run_git(repo, "add", name).returncode == 0:
                added.append(name)
            else:
                # Untracked, so the run's final clean-up may have removed it.
                try:
                    os.unlink(os.path.join(repo, name))
                except FileNotFoundError:
                    pass

        self.during_a_run(repo, step, "index.lock exists")
        self.assertTrue(added)
        tracked = set(self.git(repo, "ls-files").split())
        self.assertEqual([n for n in added if n not in tracked], [])
        self.assert_archived(repo)
