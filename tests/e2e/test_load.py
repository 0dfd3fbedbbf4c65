"""Load: ten thousand pad URLs over several local servers under a limit of
1,024 open files."""

import collections
import os
import resource
import subprocess

from harness import BINARY, Case, Pad, Server, pad_text, summary

URLS = 10000
SERVERS = 4


class Load(Case):
    def test_ten_thousand_urls_under_1024_descriptors(self):
        repo = self.repo(files={"README": "archive\n"})
        servers = [Server().__enter__() for _ in range(SERVERS)]
        for s in servers:
            self.addCleanup(s.__exit__, None, None, None)
        urls = []
        for i in range(URLS):
            srv = servers[i % SERVERS]
            path = "/p/pad%05d" % i
            if i % 200 == 0:
                srv.pads[path + "/export/txt"] = Pad(pad_text("pad%d" % i))  # recorded
            elif i % 2:
                srv.pads[path + "/export/txt"] = Pad(b"gone", status=410)     # removed pad
            else:
                srv.pads[path + "/export/txt"] = Pad(b"short")               # short, never written
            urls.append(srv.url(path))

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        proc = subprocess.run([BINARY, "-C", repo], input="".join(u + "\n" for u in urls).encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                              preexec_fn=limit, timeout=900)
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertEqual(proc.returncode, 0)
        lines = proc.stderr.decode().splitlines()
        self.assertRegex(summary(lines.pop()[20:]), r"^%d pads, " % URLS)
        # Short new pads are never written, so the clean-up removes nothing.
        self.assertEqual(len(lines), URLS)
        lines = lines[:URLS]
        per_url = collections.Counter()
        kinds = collections.Counter()
        for line in lines:
            message = line.split(" ", 2)[2]
            url = message.split()[-1] if message.startswith(("Skipping", "Updated", "No changes")) else ""
            per_url[url] += 1
            kinds[message.split()[0]] += 1
        self.assertEqual(len(lines), URLS)
        self.assertEqual(set(per_url.values()), {1}, [l for l in lines if not l.split(" ", 2)[2].startswith(("Skipping", "Updated", "No changes"))][:5])
        self.assertEqual(kinds["Updated"] + kinds["No"], URLS // 200)
        self.assertEqual(kinds["Skipping"], URLS - URLS // 200)
        # Sanitizers keep shadow memory and freed blocks; the bound is the
        # plain build's.
        if peak_kib > before and not os.environ.get("VELLUMARK_SANITIZE"):
            self.assertLess(peak_kib, 128 * 1024, "peak resident memory in KiB")
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
