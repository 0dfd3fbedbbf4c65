"""Servers that misbehave, end to end: a raw-socket fixture on 127.0.0.1 plays
scripted bytes per request path (resets, a redirect loop, oversized header
fields, gzip that does not decode) while normal pads share the same run. Every
fault ends its own task with one log line and leaves the other pads alone."""

import gzip
import os
import socket
import struct
import threading

from harness import Case, pad_text


def response(body, status="200 OK", fields=()):
    """An HTTP/1.1 response with a Content-Length, after which the fixture
    closes the connection."""
    head = "HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n" % (status, len(body))
    return head.encode() + b"".join(f + b"\r\n" for f in fields) + b"\r\n" + body


class Send:
    """Writes bytes to the client."""

    def __init__(self, data):
        self.data = data


class Reset:
    """Ends the connection with a TCP reset instead of an orderly close."""


class Hang:
    """Keeps the connection open and silent until the fixture stops."""


class FaultServer:
    """A fixture on 127.0.0.1 that reads one request per connection and plays
    the script of its target (a list of Send, Reset and Hang steps, or a
    callable that yields them), then closes the connection. Unknown targets
    get a 404. Records the targets it was asked for. Use as a context
    manager."""

    def __init__(self, scripts):
        self.scripts = dict(scripts)
        self.targets = []
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.base = "http://127.0.0.1:%d" % self.port

    def url(self, path):
        return self.base + path

    def __enter__(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.listener.close()

    def _accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(65536)
                if not data:
                    return
                head += data
            target = head.split(b" ", 2)[1].decode("latin-1")
            with self.lock:
                self.targets.append(target)
            script = self.scripts.get(target, [Send(response(b"no such pad " * 20, "404 Not Found"))])
            for step in script() if callable(script) else script:
                if isinstance(step, Send):
                    conn.sendall(step.data)
                elif isinstance(step, Reset):
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                elif isinstance(step, Hang):
                    self.stopped.wait()
                    return
        except OSError:
            pass  # clients that give up early are part of the tests
        finally:
            conn.close()


OLD = b"the version recorded before this run\n"


class ServerFaults(Case):
    def test_each_fault_ends_only_its_own_task(self):
        body = pad_text("cut", 1000)
        loop = "/p/loop/export/txt"
        # A reset is tried again, and the same reset comes every time.
        faults = {
            # name: (script, log line with U for the server, pad file afterwards)
            "reset-head": ([Reset()],
                           'Failed to get pad at U/p/reset-head: Get "U/p/reset-head/export/txt": '
                           "Recv failure: Connection reset by peer (tried 5 times)", OLD),
            "reset-fields": ([Send(b"HTTP/1.1 200 OK\r\nContent-Le"), Reset()],
                             'Failed to get pad at U/p/reset-fields: Get '
                             '"U/p/reset-fields/export/txt": Recv failure: Connection reset by peer (tried 5 times)',
                             OLD),
            "reset-body": ([Send(response(body)[:-500]), Reset()],
                           "Failed to write pad to file at reset-body.txt: Recv failure: "
                           "Connection reset by peer (tried 5 times)", OLD),
            "loop": ([Send(response(b"", "302 Found", [b"Location: " + loop.encode()]))],
                     'Failed to get pad at U/p/loop: Get "%s": stopped after 10 redirects' % loop,
                     OLD),
            "long-line": ([Send(response(body, fields=[b"X-Long: " + b"a" * (300 << 10)]))],
                          'Failed to get pad at U/p/long-line: Get "U/p/long-line/export/txt": '
                          "response header line longer than 102400 bytes", OLD),
            "many-fields": ([Send(response(body, fields=[b"X-Field-%05d: %s" % (i, b"v" * 20)
                                                         for i in range(10000)]))],
                            'Failed to get pad at U/p/many-fields: Get '
                            '"U/p/many-fields/export/txt": '
                            "Too large response headers: 307232 > 307200", OLD),
            "bad-gzip": ([Send(response(b"this is not gzip data " * 10,
                                        fields=[b"Content-Encoding: gzip"]))],
                         "Failed to write pad to file at bad-gzip.txt: Error while processing "
                         "content unencoding: incorrect header check", OLD),
        }
        # Pads of the same run that must not suffer: a plain one, one sent
        # with gzip, and 10,000 short header fields, which stay within what
        # the client accepts.
        good = {
            "plain": [Send(response(pad_text("plain")))],
            "zipped": [Send(response(gzip.compress(pad_text("zipped")),
                                     fields=[b"Content-Encoding: gzip"]))],
            "short-fields": [Send(response(pad_text("short-fields"),
                                           fields=[b"X-F%d: v" % i for i in range(10000)]))],
        }
        repo = self.repo(files={n + ".txt": OLD for n in faults})
        scripts = {"/p/%s/export/txt" % n: faults[n][0] for n in faults}
        scripts.update({"/p/%s/export/txt" % n: good[n] for n in good})
        names = list(faults) + list(good)
        with FaultServer(scripts) as srv:
            r = self.run_tool(["-C", repo], stdin="".join(srv.url("/p/" + n) + "\n" for n in names))
        self.assertEqual(r.code, 0)
        self.assertEqual(sorted(r.lines()), sorted(
            [faults[n][1].replace("U/", srv.base + "/") for n in faults] +
            ["Updated " + srv.url("/p/" + n) for n in good]))
        for n in faults:
            with open(os.path.join(repo, n + ".txt"), "rb") as f:
                self.assertEqual(f.read(), faults[n][2], n)
        for n in good:
            with open(os.path.join(repo, n + ".txt"), "rb") as f:
                self.assertEqual(f.read(), pad_text(n), n)
        self.assertEqual(srv.targets.count(loop), 10)
        self.assertEqual(sorted(self.git(repo, "log", "--format=%s").splitlines()), sorted(
            ["initial"] + ["Updated %s.txt from %s" % (n, srv.url("/p/" + n)) for n in good]))
        # Not even the pad file that a fault cut short after its first 100
        # bytes differs from what history holds.
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
