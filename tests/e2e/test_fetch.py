"""Fetching pads through the built binary: what error responses, proxies and
a run of thousands of pads under a low descriptor limit leave in the log,
the pad files and history."""

import os
import resource
import subprocess

from harness import BINARY, STAMP, Case, Pad, Server, pad_text, summary


class Fetch(Case):
    def test_error_responses_leave_pad_files_and_history_alone(self):
        old = {n: pad_text(n + " as recorded") for n in ("gone", "busy", "limited", "fine")}
        repo = self.repo(files={n + ".txt": old[n] for n in old})
        with Server({
            "/p/gone/export/txt": Pad(b"<html>this pad does not exist</html>" * 10, status=404),
            # Answers that are final; those that ask to come back later are
            # tried again (test_rate_limit).
            "/p/busy/export/txt": Pad(pad_text("not here"), status=501),
            "/p/limited/export/txt": Pad(pad_text("go away"), status=403),
            "/p/fine/export/txt": Pad(pad_text("fine, edited", 300)),
            "/p/short/export/txt": Pad(b"x" * 99),
        }) as srv:
            names = ["gone", "busy", "limited", "fine", "short"]
            r = self.run_tool(["-C", repo], stdin="".join(srv.url("/p/" + n) + "\n" for n in names))
        u = srv.url("")
        self.assertEqual(r.code, 0)
        # The short pad was new and is never written, so the clean-up has
        # nothing to remove.
        self.assertEqual(sorted(r.lines()), sorted([
            "Skipping update of gone.txt, because pad has likely been removed from %s/p/gone" % u,
            'Failed to get pad at %s/p/busy: Get "%s/p/busy/export/txt": server answered 501 '
            "Not Implemented" % (u, u),
            'Failed to get pad at %s/p/limited: Get "%s/p/limited/export/txt": server answered 403 '
            "Forbidden" % (u, u),
            "Updated %s/p/fine" % u,
            "Skipping update of short.txt, because pad has likely been removed from %s/p/short" % u,
        ]))
        for n in ("gone", "busy", "limited"):
            with open(os.path.join(repo, n + ".txt"), "rb") as f:
                self.assertEqual(f.read(), old[n])
        self.assertEqual(self.git(repo, "log", "--format=%s", "-1"),
                         "Updated fine.txt from %s/p/fine\n" % u)
        self.assertEqual(int(self.git(repo, "rev-list", "--count", "HEAD")), 2)
        # The short pad was new, so its file was never created.
        self.assertFalse(os.path.exists(os.path.join(repo, "short.txt")))

    def test_proxy_from_the_environment_and_the_cgi_refusal(self):
        repo = self.repo(files={"README": "archive"})
        with Server({"http://pads.invalid/p/minutes/export/txt": Pad(pad_text("minutes"))}) as proxy:
            env = dict(self.env, HTTP_PROXY=proxy.base, NO_PROXY="elsewhere.invalid")
            r = self.run_tool(["-C", repo], stdin="http://pads.invalid/p/minutes\n", env=env)
            self.assertEqual((r.code, r.lines()), (0, ["Updated http://pads.invalid/p/minutes"]))
            self.assertEqual([(m, t) for m, t, _ in proxy.requests],
                             [("GET", "http://pads.invalid/p/minutes/export/txt")])
            self.assertEqual([k for k, _ in proxy.requests[0][2]],
                             ["Host", "User-Agent", "Accept-Encoding"])

            env["REQUEST_METHOD"] = "GET"
            r = self.run_tool(["-C", repo], stdin="http://pads.invalid/p/agenda\n", env=env)
        self.assertEqual(r.code, 0)
        self.assertEqual(len(r.lines()), 1)
        self.assertTrue(r.lines()[0].startswith(
            'Failed to get pad at http://pads.invalid/p/agenda: Get '
            '"http://pads.invalid/p/agenda/export/txt": refusing to use HTTP_PROXY value in CGI '
            "environment"), r.lines()[0])
        self.assertEqual(len(proxy.requests), 1)

    def test_two_thousand_pads_under_a_limit_of_1024_open_files(self):
        repo = self.repo(files={"README": "archive"})
        count = 2000
        with Server({"/p/%d/export/txt" % i: Pad(b"short %d\n" % i) for i in range(count)}) as srv:
            # Hard and soft limit alike, so that start-up cannot raise it.
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

            stdin = "".join(srv.url("/p/%d" % i) + "\n" for i in range(count)).encode()
            proc = subprocess.run([BINARY, "-C", repo], input=stdin, env=self.env,
                                  preexec_fn=limit, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(proc.returncode, 0)
        lines = [STAMP.sub(b"", line).decode() for line in proc.stderr.splitlines()]
        self.assertEqual(summary(lines.pop()),
                         "2000 pads, 0 updated, 0 unchanged, 2000 skipped, 0 failed; 0 untracked files removed")
        self.assertEqual(sorted(lines), sorted(
            "Skipping update of %d.txt, because pad has likely been removed from %s" %
            (i, srv.url("/p/%d" % i)) for i in range(count)))
        # Every short pad was new, so none was written and nothing is removed.
        self.assertEqual(sorted(os.listdir(repo)), [".git", "README"])
