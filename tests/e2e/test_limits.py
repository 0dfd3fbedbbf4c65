"""Runs short of what the system gives: few file descriptors beside many
packs, and a full disk while the index is written. Each shortage slows a
run down or fails its pads with the real cause, and leaves the repository
sound."""

import os
import resource
import subprocess

from harness import BINARY, Case, Pad, Result, Server, pad_text


class Limits(Case):
    def run_limited(self, repo, stdin, files):
        """A run with at most files descriptors."""
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
        proc = subprocess.run([BINARY, "-C", repo], input=stdin, env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=limit, timeout=120)
        return Result(proc)

    def test_many_packs_under_a_low_descriptor_limit(self):
        repo = self.repo()
        self.git(repo, "config", "gc.auto", "0")
        # 150 packs of one file each, all named by the index and HEAD.
        packs = os.path.join(repo, ".git", "objects", "pack", "pack")
        for i in range(150):
            blob = self.git(repo, "hash-object", "-w", "--stdin", input=b"old file %d\n" % i).strip()
            self.git(repo, "pack-objects", "-q", packs, input=(blob + "\n").encode())
            self.git(repo, "update-index", "--add", "--cacheinfo", "100644,%s,old%03d.md" % (blob, i))
        self.git(repo, "commit", "-q", "-m", "old files")
        self.git(repo, "prune-packed")
        self.git(repo, "checkout", "--", ".")
        names = ["pad%02d" % i for i in range(60)]
        with Server({"/p/%s/export/txt" % n: Pad(pad_text(n)) for n in names}) as srv:
            stdin = "".join(srv.url("/p/" + n) + "\n" for n in names).encode()
            r = self.run_limited(repo, stdin, 64)
            self.assertEqual(r.code, 0)
            self.assertEqual(sorted(r.lines()), sorted("Updated " + srv.url("/p/" + n) for n in names))
            self.assert_holds(repo, srv, names)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")

    def test_a_full_disk_while_the_index_is_written(self):
        mnt = self.path("small")
        os.mkdir(mnt)
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mnt],
                                               stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("cannot mount a small tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        repo = os.path.join(mnt, "archive")
        subprocess.run(["git", "init", "-q", "-b", "main", repo], env=self.env, check=True)
        self.git(repo, "config", "gc.auto", "0")
        # An index of 1.6 MB in a tree whose root stays small, so that the
        # pack fits in what is left and the index does not.
        many = os.path.join(repo, "many")
        os.mkdir(many)
        for i in range(20000):
            open(os.path.join(many, "file%05d" % i), "wb").close()
        self.git(repo, "add", "-A")
        self.git(repo, "commit", "-q", "-m", "many files")
        free = os.statvfs(mnt)
        filler = os.path.join(mnt, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (free.f_bavail * free.f_frsize - (300 << 10)))
        names = ["pad%d" % i for i in range(3)]
        with Server({"/p/%s/export/txt" % n: Pad(pad_text(n)) for n in names}) as srv:
            stdin = "".join(srv.url("/p/" + n) + "\n" for n in names)
            r = self.run_tool(["-C", repo], stdin=stdin)
            self.assertEqual(r.code, 0)
            failed = sorted(l for l in r.lines() if not l.startswith("Removed untracked file "))
            self.assertEqual(failed, ["Failed to stage %s.txt: no space left on device" % n for n in names])
            self.git(repo, "fsck", "--strict", "--no-dangling")
            self.assertEqual(sorted(os.listdir(os.path.join(repo, ".git"))),
                             sorted(n for n in os.listdir(os.path.join(repo, ".git"))
                                    if not n.endswith(".lock") and not n.startswith("vellumark-batch")))
            os.unlink(filler)
            r = self.run_tool(["-C", repo], stdin=stdin)
            self.assertEqual(sorted(r.lines()), sorted("Updated " + srv.url("/p/" + n) for n in names))
            self.assert_holds(repo, srv, names)
