"""Kills and interrupts at many moments of a run: the repository stays
sound, and the next run archives everything."""

import glob
import os
import random
import signal
import subprocess
import time

from harness import BINARY, Case, Pad, Server, pad_text

PADS = 200


class Crash(Case):
    def setUp(self):
        super().setUp()
        self.srv = self.enterContext(Server())
        self.names = ["pad%03d" % i for i in range(PADS)]
        self.generation = 0
        self.stdin = "".join(self.srv.url("/p/" + n) + "\n" for n in self.names).encode()

    def change_pads(self):
        """New content for a third of the pads, so that runs have work to do."""
        self.generation += 1
        for i, n in enumerate(self.names):
            if self.generation == 1 or i % 3 == self.generation % 3:
                body = pad_text("%s generation %d" % (n, self.generation), 300 + i)
                self.srv.pads["/p/%s/export/txt" % n] = Pad(body)

    def start(self, repo):
        return subprocess.Popen([BINARY, "-C", repo], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env)

    def locks(self, repo):
        return sorted(glob.glob(os.path.join(repo, ".git", "**", "*.lock"), recursive=True))

    def assert_sound(self, repo):
        self.git(repo, "fsck", "--strict", "--no-dangling")
        self.git(repo, "status", "--porcelain")          # the index reads
        self.git(repo, "rev-parse", "--verify", "HEAD^{commit}")

    def assert_archived(self, repo):
        """A full run after the damage: every pad committed as served."""
        r = self.run_tool(["-C", repo], stdin=self.stdin)
        self.assertEqual(r.code, 0)
        self.assertEqual(len(r.lines()), PADS)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        self.assert_holds(repo, self.srv, self.names)

    def interrupted_runs(self, sig, trials, seed):
        rng = random.Random(seed)
        repo = self.repo("archive-%d" % sig, files={"README": "archive\n"})
        self.change_pads()
        first = self.start(repo)
        first.communicate(self.stdin)
        # How long a run like the trials takes here, to spread the moments.
        self.change_pads()
        began = time.monotonic()
        second = self.start(repo)
        second.communicate(self.stdin)
        span = time.monotonic() - began
        outcomes = []
        # Timed on a loaded machine, a run can take far less than the
        # measured span; every run that finished before its signal narrows
        # the spread, and a few extra trials make up for it.
        trial = 0
        while trial < trials or (outcomes.count(-sig) <= trials // 2 and trial < 3 * trials):
            trial += 1
            self.change_pads()
            proc = self.start(repo)
            proc.stdin.write(self.stdin)
            proc.stdin.close()
            time.sleep(rng.uniform(0, span * 1.2))
            proc.send_signal(sig)
            proc.wait()
            proc.stderr.close()
            outcomes.append(proc.returncode)
            with self.subTest(signal=sig, trial=trial):
                self.assertIn(proc.returncode, (0, -sig))
                locks = self.locks(repo)
                if sig != signal.SIGKILL:
                    self.assertEqual(locks, [])
                self.assert_sound(repo)
                if locks:
                    # A lock file left by a kill is never taken away by us:
                    # the tasks that meet it say what to do.
                    r = self.run_tool(["-C", repo], stdin=self.stdin)
                    for lock in locks:
                        os.unlink(lock)
                    self.assertTrue(any(os.path.relpath(locks[0], repo) in l and "remove" in l
                                        for l in r.lines()), r.lines()[:3])
                self.assert_archived(repo)
            if proc.returncode == 0:
                span /= 2
        # Most trials should really have cut a run short.
        self.assertGreater(outcomes.count(-sig), trials // 2, outcomes)

    def test_sigkill_at_many_moments(self):
        self.interrupted_runs(signal.SIGKILL, 20, 1)

    def test_interrupts_leave_no_lock_file(self):
        for i, sig in enumerate((signal.SIGINT, signal.SIGTERM, signal.SIGHUP)):
            self.interrupted_runs(sig, 7, 10 + i)
