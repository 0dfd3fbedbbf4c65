"""Server faults that take the client's own limits to end: a server that stops
sending, one that accepts and never answers, one that never accepts, and a
1 GiB pad. The slow ones share one run, so it costs the 60-second stall limit
once."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import BINARY, STAMP, Case, clean_env, pad_text
from test_server_faults import FaultServer, Hang, Send, response

GIB = 1 << 30
MIB = 1 << 20


class Stalls(Case):
    def test_stall_and_connect_limits_end_only_their_own_tasks(self):
        body = pad_text("stalled", 1000)
        repo = self.repo(files={"silent.txt": "recorded\n", "stalled.txt": "recorded\n",
                                "unaccepted.txt": "recorded\n"})
        # A listener whose accept queue is full drops every further SYN, so
        # connecting to it neither succeeds nor is refused.
        full = socket.socket()
        self.addCleanup(full.close)
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        filler = socket.create_connection(full.getsockname())
        self.addCleanup(filler.close)
        unaccepted = "http://127.0.0.1:%d/p/unaccepted" % full.getsockname()[1]
        good = ["first", "second"]
        scripts = {
            "/p/silent/export/txt": [Hang()],
            "/p/stalled/export/txt": [Send(response(body)[:-700]), Hang()],
        }
        scripts.update({"/p/%s/export/txt" % n: [Send(response(pad_text(n)))] for n in good})
        with FaultServer(scripts) as srv:
            urls = [srv.url("/p/silent"), srv.url("/p/stalled"), unaccepted]
            urls += [srv.url("/p/" + n) for n in good]
            r = self.run_tool(["-C", repo], stdin="".join(u + "\n" for u in urls), timeout=300)
        self.assertEqual(r.code, 0)
        lines = sorted(r.lines())
        # libcurl's reason names the time it waited in milliseconds.
        connect = re.compile(r'Failed to get pad at %s: Get "%s/export/txt": Failed to connect to '
                             r"127\.0\.0\.1 port \d+ after (\d+) ms: Timeout was reached\Z"
                             % (re.escape(unaccepted), re.escape(unaccepted)))
        refused = [l for l in lines if connect.match(l)]
        self.assertEqual(len(refused), 1, lines)
        self.assertGreaterEqual(int(connect.match(refused[0]).group(1)), 30000)
        lines.remove(refused[0])
        self.assertEqual(lines, sorted([
            'Failed to get pad at %s: Get "%s/export/txt": no data received for 60 seconds'
            % (srv.url("/p/silent"), srv.url("/p/silent")),
            "Failed to write pad to file at stalled.txt: no data received for 60 seconds",
        ] + ["Updated " + srv.url("/p/" + n) for n in good]))
        # The stalled body never took its pad file's place.
        for name, content in [("silent", b"recorded\n"), ("stalled", b"recorded\n"),
                              ("unaccepted", b"recorded\n")] + [(n, pad_text(n)) for n in good]:
            with open(os.path.join(repo, name + ".txt"), "rb") as f:
                self.assertEqual(f.read(), content, name)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")


def one_gib():
    """A 1 GiB response, sent a mebibyte at a time."""
    chunk = pad_text("huge", MIB)
    yield Send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % GIB)
    for _ in range(GIB // MIB):
        yield Send(chunk)


class OneGibPad(unittest.TestCase):
    """One run that archives a 1 GiB pad; its tests read what it left."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = os.path.realpath(tempfile.mkdtemp(prefix="vellumark-e2e-"))
        home = os.path.join(cls.tmp, "home")
        os.mkdir(home)
        env = clean_env(home, GIT_AUTHOR_NAME="Ann", GIT_AUTHOR_EMAIL="ann@example.org",
                        GIT_COMMITTER_NAME="Ann", GIT_COMMITTER_EMAIL="ann@example.org")
        cls.env = env
        cls.repo = os.path.join(cls.tmp, "archive")
        subprocess.run(["git", "init", "-q", "-b", "main", cls.repo], env=env, check=True)
        with open(os.path.join(cls.repo, "README"), "w") as f:
            f.write("archive\n")
        cls.git("add", "README")
        cls.git("commit", "-q", "-m", "initial")
        with FaultServer({"/p/huge/export/txt": one_gib}) as srv:
            cls.url = srv.url("/p/huge")
            with open(os.path.join(cls.tmp, "stderr"), "w+b") as err:
                proc = subprocess.Popen([BINARY, "-C", cls.repo], stdin=subprocess.PIPE,
                                        stderr=err, env=env)
                # A guard against a hang, not a measurement.
                guard = threading.Timer(900, proc.kill)
                guard.start()
                proc.stdin.write(cls.url.encode() + b"\n")
                proc.stdin.close()
                # wait4 gives this child's own peak resident set, in KiB.
                _, status, usage = os.wait4(proc.pid, 0)
                guard.cancel()
                proc.returncode = os.waitstatus_to_exitcode(status)
                err.seek(0)
                cls.stderr = err.read()
        cls.code = proc.returncode
        cls.peak_kib = usage.ru_maxrss
        sys.stderr.write("1 GiB pad: peak resident memory %d KiB (%.1f MiB)\n"
                         % (cls.peak_kib, cls.peak_kib / 1024))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    @classmethod
    def git(cls, *args):
        return subprocess.run(["git", "-C", cls.repo] + list(args), env=cls.env, check=True,
                              stdout=subprocess.PIPE).stdout.decode()

    def test_one_gib_pad_is_written_and_recorded_whole(self):
        self.assertEqual(self.code, 0)
        self.assertEqual([STAMP.sub(b"", l).decode() for l in self.stderr.splitlines()],
                         ["Updated " + self.url])
        path = os.path.join(self.repo, "huge.txt")
        self.assertEqual(os.path.getsize(path), GIB)
        chunk = pad_text("huge", MIB)
        with open(path, "rb") as f:
            self.assertEqual(f.read(MIB), chunk)
            f.seek(GIB - MIB)
            self.assertEqual(f.read(), chunk)
        self.assertEqual(self.git("cat-file", "-s", "HEAD:huge.txt"), "%d\n" % GIB)

    def test_one_gib_pad_streams_in_bounded_memory(self):
        # Sanitizers keep shadow memory and freed blocks; the bound is the
        # plain build's.
        if os.environ.get("VELLUMARK_SANITIZE"):
            self.skipTest("sanitizer build")
        self.assertLess(self.peak_kib, 64 * 1024, "peak resident memory in KiB")
