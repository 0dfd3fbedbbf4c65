"""Another git at work in the archive during a run: a held .git/index.lock
and a user's `git commit` in the middle of it. The tasks that meet the lock
fail with a message that names it and says what to do, nothing is lost or
damaged, and the tasks after it go on."""

import os
import signal
import subprocess
import threading

from harness import BINARY, Case, Pad, Server, pad_text

ADVICE = "exists: another git process seems to be running in this repository; if none is, remove the file"


class Gated(Pad):
    """A pad whose answer waits until the test opens its gate."""

    def __init__(self, body, gate):
        self.body = body
        self.status = 200
        self.headers = {}
        self.raw = None
        self.gate = gate

    @property
    def delay(self):
        self.gate.wait()
        return 0


class Concurrent(Case):
    def setUp(self):
        super().setUp()
        self.srv = self.enterContext(Server())
        self.gate = threading.Event()
        self.addCleanup(self.gate.set)

    def serve(self, names, gated=False):
        for n in names:
            body = pad_text(n + " new", 300)
            self.srv.pads["/p/%s/export/txt" % n] = Gated(body, self.gate) if gated else Pad(body)

    def start(self, repo, names):
        proc = subprocess.Popen([BINARY, "-C", repo], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env)
        proc.stdin.write("".join(self.srv.url("/p/" + n) + "\n" for n in names).encode())
        proc.stdin.close()
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.kill)
        return proc

    def read_lines(self, proc, count):
        """The next count log lines of a running process, without time stamps."""
        out = []
        for _ in range(count):
            raw = proc.stderr.readline().decode("utf-8", "surrogateescape")
            self.assertTrue(raw.endswith("\n"), out)
            out.append(raw[20:-1])
        return sorted(out)

    def committed(self, repo, name):
        return subprocess.run(["git", "-C", repo, "show", "HEAD:%s.txt" % name], env=self.env,
                              stdout=subprocess.PIPE).stdout

    def assert_sound(self, repo):
        self.git(repo, "fsck", "--strict", "--no-dangling")
        self.git(repo, "rev-parse", "--verify", "HEAD^{commit}")

    def test_held_index_lock_fails_the_tasks_that_meet_it(self):
        repo = self.repo(files={"README": "archive\n"})
        lock = os.path.join(repo, ".git", "index.lock")
        open(lock, "w").close()
        early, late = ["a1", "a2", "a3"], ["b1", "b2"]
        self.serve(early)
        self.serve(late, gated=True)
        proc = self.start(repo, early + late)
        self.assertEqual(self.read_lines(proc, len(early)),
                         ["Failed to stage %s.txt: %s %s" % (n, lock, ADVICE) for n in early])
        self.assertTrue(os.path.exists(lock))      # never taken away by the tool
        self.assert_sound(repo)
        os.unlink(lock)
        self.gate.set()
        self.assertEqual(self.read_lines(proc, len(late)),
                         ["Updated " + self.srv.url("/p/" + n) for n in late])
        self.assertEqual(proc.wait(), 0)
        self.assert_sound(repo)
        for n in late:
            self.assertEqual(self.committed(repo, n), self.srv.pads["/p/%s/export/txt" % n].body)
        # The pads that met the lock were never staged: a new one is untracked
        # and goes in the final clean-up, and the next run archives it.
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        r = self.run_tool(["-C", repo], stdin="".join(self.srv.url("/p/" + n) + "\n" for n in early))
        self.assertEqual(sorted(r.lines()), ["Updated " + self.srv.url("/p/" + n) for n in early])
        self.assert_sound(repo)

    def test_user_commit_during_a_run(self):
        repo = self.repo(files={"README": "archive\n", "a1.txt": "old\n" * 30})
        early, late = ["a1", "a2"], ["b1", "b2"]
        self.serve(early)
        self.serve(late, gated=True)
        # The user's `git commit -a` holds .git/index.lock while its editor runs;
        # the editor says when it started and ends when the test lets it.
        started, release = self.path("started"), self.path("release")
        os.mkfifo(release)
        editor = self.path("editor")
        with open(editor, "w") as f:
            f.write("#!/bin/sh\necho 'User note' > \"$1\"\ntouch %s\ncat %s > /dev/null\n" % (started, release))
        os.chmod(editor, 0o755)
        with open(os.path.join(repo, "notes.md"), "w") as f:
            f.write("the user's own file\n")
        self.git(repo, "add", "notes.md")
        env = dict(self.env, GIT_EDITOR=editor, GIT_AUTHOR_NAME="Ann", GIT_AUTHOR_EMAIL="ann@example.org",
                   GIT_COMMITTER_NAME="Ann", GIT_COMMITTER_EMAIL="ann@example.org")
        user = subprocess.Popen(["git", "-C", repo, "commit", "-q", "-a"], env=env, start_new_session=True)
        self.addCleanup(lambda: user.poll() is None and os.killpg(user.pid, signal.SIGKILL))
        while not os.path.exists(started):
            self.assertIsNone(user.poll())
            threading.Event().wait(0.01)
        lock = os.path.join(repo, ".git", "index.lock")
        self.assertTrue(os.path.exists(lock))

        proc = self.start(repo, early + late)
        self.assertEqual(self.read_lines(proc, len(early)),
                         ["Failed to stage %s.txt: %s %s" % (n, lock, ADVICE) for n in early])
        with open(release, "w") as f:
            f.write("done\n")
        self.assertEqual(user.wait(), 0)
        self.assert_sound(repo)
        self.gate.set()
        self.assertEqual(self.read_lines(proc, len(late)),
                         ["Updated " + self.srv.url("/p/" + n) for n in late])
        self.assertEqual(proc.wait(), 0)
        self.assert_sound(repo)
        # Nothing lost: the user's commit is in the history, under the run's.
        self.assertEqual(self.git(repo, "log", "--format=%an", "-3"), "Vellumark\nVellumark\nAnn\n")
        self.assertEqual(self.git(repo, "log", "--format=%s", "-1", "HEAD~2"), "User note\n")
        self.assertEqual(self.git(repo, "show", "HEAD:notes.md"), "the user's own file\n")
        # The pads that met the lock: a1 stays modified, a2 went in the
        # clean-up; the next run archives both.
        self.assertEqual(self.git(repo, "status", "--porcelain"), " M a1.txt\n")
        r = self.run_tool(["-C", repo], stdin="".join(self.srv.url("/p/" + n) + "\n" for n in early))
        self.assertEqual(len(r.lines()), len(early))
        self.assert_sound(repo)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        for n in early + late:
            self.assertEqual(self.committed(repo, n), self.srv.pads["/p/%s/export/txt" % n].body)
