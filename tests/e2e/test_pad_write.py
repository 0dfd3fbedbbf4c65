"""Writing pad files through the built binary: what stands at a pad's path
(symbolic and hard links), bodies too short to record, and gzip streams cut
short inside complete HTTP framing."""

import os
import zlib

from harness import Case, Pad, Server, pad_text
from test_server_faults import FaultServer, Reset, Send

OLD = pad_text("as recorded before this run", 150)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def gzip_data(data, cut=False):
    """data gzip-coded; cut: the stream stops after the data, without its end."""
    c = zlib.compressobj(wbits=31)
    return c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH if cut else zlib.Z_FINISH)


class PadWrite(Case):
    def test_links_at_the_pad_path(self):
        repo = self.repo(files={"README": "archive", "target": OLD})
        os.symlink("target", os.path.join(repo, "in.txt"))
        self.git(repo, "add", "in.txt")
        self.git(repo, "commit", "-q", "-m", "a link inside")
        outside = {n: self.path(n) for n in ("linked", "hard-linked")}
        for path in outside.values():
            with open(path, "wb") as f:
                f.write(OLD)
        nowhere = self.path("nowhere")
        link = "is a symbolic link"
        # name: (what stands at NAME.txt, the log line's failure cause)
        cases = {
            "out": (lambda p: os.symlink(outside["linked"], p), link),
            "up": (lambda p: os.symlink("../linked", p), link),
            "dangling": (lambda p: os.symlink(nowhere, p), link),
            "hard": (lambda p: os.link(outside["hard-linked"], p), "has 2 links"),
            "in": (None, link),
        }
        for name, (make, _) in cases.items():
            if make:
                make(os.path.join(repo, name + ".txt"))
        with Server({"/p/%s/export/txt" % n: Pad(pad_text(n)) for n in cases}) as srv:
            r = self.run_tool(["-C", repo], stdin="".join(srv.url("/p/" + n) + "\n" for n in cases))
        self.assertEqual(r.code, 0)
        want = ["Failed to write pad to file at %s.txt: open %s/%s.txt: %s" % (n, repo, n, cause)
                for n, (_, cause) in cases.items()]
        self.assertEqual(sorted(l for l in r.lines() if l.startswith("Failed")), sorted(want))
        for path in outside.values():
            self.assertEqual(read(path), OLD, path)
        self.assertFalse(os.path.lexists(nowhere))
        # Not even a link inside the tree is written through.
        self.assertTrue(os.path.islink(os.path.join(repo, "in.txt")))
        self.assertEqual(read(os.path.join(repo, "target")), OLD)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")

    def test_a_body_cut_short_leaves_the_tracked_pad_file_as_it_was(self):
        text = pad_text("cut", 1000)
        # name: (what the server sends before it closes, the failure's cause)
        cases = {
            "with-length": ([Send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text[:500])],
                            "unexpected EOF"),
            "close-delimited": ([Send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + text[:500]), Reset()],
                                "Recv failure: Connection reset by peer"),
        }
        repo = self.repo(files={n + ".txt": OLD for n in cases})
        before = sorted(os.listdir(repo))
        with FaultServer({"/p/%s/export/txt" % n: c[0] for n, c in cases.items()}) as srv:
            r = self.run_tool(["-C", repo], stdin="".join(srv.url("/p/" + n) + "\n" for n in cases))
        self.assertEqual(r.code, 0)
        # A cut body is asked for again, and comes cut every time.
        self.assertEqual(sorted(r.lines()), sorted(
            "Failed to write pad to file at %s.txt: %s (tried 5 times)" % (n, c[1]) for n, c in cases.items()))
        for n in cases:
            self.assertEqual(read(os.path.join(repo, n + ".txt")), OLD, n)
        self.assertEqual(sorted(os.listdir(repo)), before)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")

    def test_a_killed_runs_temporary_pad_file_goes_at_the_next_start(self):
        repo = self.repo(files={"README": "archive"})
        left = os.path.join(repo, ".vellumark-pad-0123456789ab")
        with open(left, "wb") as f:
            f.write(b"half a pad")
        r = self.run_tool(["-C", repo])
        self.assertEqual((r.code, r.lines()), (0, []))
        self.assertFalse(os.path.lexists(left))

    def test_bodies_too_short_to_record_leave_the_pad_file_alone(self):
        tracked = {"old0": b"", "old99": b"x" * 99, "old100": b"y" * 100}
        new = {"new99": b"z" * 99, "new100": b"w" * 100}
        # An ignored new pad file would outlast the final clean-up.
        repo = self.repo(files=dict({".gitignore": "new99.txt\n"},
                                    **{n + ".txt": OLD for n in tracked}))
        bodies = dict(tracked, **new)
        with Server({"/p/%s/export/txt" % n: Pad(b) for n, b in bodies.items()}) as srv:
            r = self.run_tool(["-C", repo], stdin="".join(srv.url("/p/" + n) + "\n" for n in bodies))
        self.assertEqual(r.code, 0)
        skip = "Skipping update of %s.txt, because pad has likely been removed from %s"
        self.assertEqual(sorted(r.lines()), sorted(
            [skip % (n, srv.url("/p/" + n)) for n in ("old0", "old99", "new99")] +
            ["Updated " + srv.url("/p/" + n) for n in ("old100", "new100")]))
        self.assertFalse(os.path.lexists(os.path.join(repo, "new99.txt")))
        for n in ("old0", "old99"):
            self.assertEqual(read(os.path.join(repo, n + ".txt")), OLD, n)
        for n in ("old100", "new100"):
            self.assertEqual(read(os.path.join(repo, n + ".txt")), bodies[n], n)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")

    def test_a_gzip_stream_cut_short_is_a_failed_fetch(self):
        text = pad_text("zipped", 5000)
        close_delimited = (b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                           b"Connection: close\r\n\r\n")

        def chunked(data):
            return (b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                    b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))

        scripts = {
            "close-cut": close_delimited + gzip_data(text, cut=True),
            "chunked-cut": chunked(gzip_data(text, cut=True)),
            "chunked-whole": chunked(gzip_data(text)),
        }
        names = list(scripts)
        repo = self.repo(files={n + ".txt": OLD for n in names})
        with FaultServer({"/p/%s/export/txt" % n: [Send(d)] for n, d in scripts.items()}) as srv:
            r = self.run_tool(["-C", repo], stdin="".join(srv.url("/p/" + n) + "\n" for n in names))
        self.assertEqual(r.code, 0)
        u = srv.base
        self.assertEqual(sorted(r.lines()), sorted(
            ['Failed to get pad at %s/p/%s: Get "%s/p/%s/export/txt": unexpected EOF' % (u, n, u, n)
             for n in ("close-cut", "chunked-cut")] + ["Updated %s/p/chunked-whole" % u]))
        self.assertEqual(sorted(self.git(repo, "log", "--format=%s").splitlines()),
                         ["Updated chunked-whole.txt from %s/p/chunked-whole" % u, "initial"])
