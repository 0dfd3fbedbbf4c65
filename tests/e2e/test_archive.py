"""Archiving pads into history, end to end: what a user sees in git after a
few runs."""

import os
import subprocess

from harness import Case, Pad, Server, pad_text


class Archive(Case):
    def pads(self, srv, names):
        return "".join(srv.url("/p/" + n) + "\n" for n in names)

    def serve(self, srv, contents):
        for name, body in contents.items():
            srv.pads["/p/%s/export/txt" % name] = Pad(body)

    def test_runs_record_new_and_changed_pads_only(self):
        repo = self.repo(files={"README": "pad archive\n"})
        names = ["minutes", "agenda", "notes"]
        with Server() as srv:
            contents = {n: pad_text(n) for n in names}
            self.serve(srv, contents)
            first = self.run_tool(["-C", repo], stdin=self.pads(srv, names))
            contents["agenda"] = pad_text("agenda v2", 700)
            self.serve(srv, contents)
            second = self.run_tool(["-C", repo], stdin=self.pads(srv, names))
        self.assertEqual(first.code, 0)
        self.assertEqual(sorted(first.lines()), sorted("Updated " + srv.url("/p/" + n) for n in names))
        # Only the changed pad is recorded; its neighbours report no change.
        self.assertEqual(sorted(second.lines()),
                         sorted(["Updated " + srv.url("/p/agenda")] +
                                ["No changes recorded for " + srv.url("/p/" + n) for n in ("minutes", "notes")]))
        updated = 1

        self.assertEqual(int(self.git(repo, "rev-list", "--count", "HEAD")), 1 + 3 + updated)
        log = self.git(repo, "log", "--format=%an <%ae>|%cn <%ce>|%s")
        subjects = [l.split("|")[2] for l in log.splitlines()]
        self.assertIn("Updated agenda.txt from %s" % srv.url("/p/agenda"), subjects)
        idents = set(l.rsplit("|", 1)[0] for l in log.splitlines()[:-1])
        self.assertEqual(len(idents), 1)
        author, committer = idents.pop().split("|")
        self.assertEqual(author, committer)
        self.assertTrue(author.startswith("Vellumark <"))
        # Each commit touches at most its own pad file; only agenda.txt changed
        # in the second run.
        touched = []
        for line in self.git(repo, "log", "--format=%H %s", "-%d" % (3 + updated)).splitlines():
            sha, subject = line.split(" ", 1)
            changed = self.git(repo, "diff-tree", "--no-commit-id", "--name-only", "-r", sha).split()
            self.assertEqual(changed, [subject.split()[1]])
            touched += changed
        self.assertEqual(sorted(touched), ["agenda.txt", "agenda.txt", "minutes.txt", "notes.txt"])
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        self.git(repo, "fsck", "--strict")
        for n in names:
            self.assertEqual(open(os.path.join(repo, n + ".txt"), "rb").read(), contents[n])

    def test_a_run_records_exactly_the_pads_that_changed(self):
        repo = self.repo(files={"README": "pad archive\n"})
        names = ["pad%04d" % i for i in range(1000)]
        with Server() as srv:
            contents = {n: pad_text(n, 300) for n in names}
            self.serve(srv, contents)
            first = self.run_tool(["-C", repo], stdin=self.pads(srv, names))
            base = self.git(repo, "rev-parse", "HEAD").strip()
            changed = names[::10]
            for n in changed:
                contents[n] = pad_text(n + " edited", 320)
            self.serve(srv, contents)
            second = self.run_tool(["-C", repo], stdin=self.pads(srv, names))
            middle = self.git(repo, "rev-parse", "HEAD").strip()
            third = self.run_tool(["-C", repo], stdin=self.pads(srv, names))
        self.assertEqual(len([l for l in first.lines() if l.startswith("Updated ")]), len(names))
        self.assertEqual(sorted(l for l in second.lines() if l.startswith("Updated ")),
                         sorted("Updated " + srv.url("/p/" + n) for n in changed))
        self.assertEqual(len(second.lines()), len(names))
        # One commit per changed pad, each touching its own file only.
        log = self.git(repo, "log", "--format=%H %s", base + ".." + middle).splitlines()
        self.assertEqual(len(log), len(changed))
        touched = []
        for line in log:
            sha, subject = line.split(" ", 1)
            files = self.git(repo, "diff-tree", "--no-commit-id", "--name-only", "-r", sha).split()
            self.assertEqual(files, [subject.split()[1]])
            touched += files
        self.assertEqual(sorted(touched), sorted(n + ".txt" for n in changed))
        # Nothing changed on the server: no commit at all.
        self.assertEqual(self.git(repo, "rev-parse", "HEAD").strip(), middle)
        self.assertEqual(sorted(third.lines()), sorted("No changes recorded for " + srv.url("/p/" + n) for n in names))
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")

    def test_commit_object_bytes(self):
        repo = self.repo(files={"README": "x"})
        with Server({"/p/minutes/export/txt": Pad(pad_text("m"))}) as srv:
            r = self.run_tool(["-C", repo], stdin=srv.url("/p/minutes"), env=dict(self.env, TZ="EST5"))
        self.assertEqual(r.lines(), ["Updated " + srv.url("/p/minutes")])
        raw = subprocess.run(["git", "-C", repo, "cat-file", "commit", "HEAD"], env=self.env,
                             stdout=subprocess.PIPE, check=True).stdout
        lines = raw.split(b"\n")
        self.assertTrue(lines[0].startswith(b"tree "))
        self.assertTrue(lines[1].startswith(b"parent "))
        self.assertTrue(lines[2].startswith(b"author Vellumark <"))
        self.assertTrue(lines[2].endswith(b" -0500"), lines[2])
        self.assertEqual(lines[3], b"committer" + lines[2][len(b"author"):])
        self.assertEqual(lines[4], b"")
        self.assertEqual(lines[5:], [("Updated minutes.txt from " + srv.url("/p/minutes")).encode()])

    def test_password_never_reaches_log_or_history(self):
        repo = self.repo(files={"README": "x"})
        with Server({"/p/secret/export/txt": Pad(pad_text("s"))}) as srv:
            url = srv.url("/p/secret").replace("http://", "http://ann:hunter2@")
            r = self.run_tool(["-C", repo], stdin=url)
        shown = url.replace(":hunter2@", ":***@")
        self.assertEqual(r.lines(), ["Updated " + shown])
        self.assertEqual(self.git(repo, "log", "-1", "--format=%B"), "Updated secret.txt from %s\n" % shown)
        self.assertNotIn(b"hunter2", r.stderr)
        # Without a scheme the fetch fails, and the password still stays hidden.
        r = self.run_tool(["-C", repo], stdin="//ann:hunter2@127.0.0.1/p/x\n")
        self.assertEqual(r.lines(), ['Failed to get pad at //ann:***@127.0.0.1/p/x: Get '
                                     '"//ann:***@127.0.0.1/p/x/export/txt": unsupported protocol scheme ""'])

    def test_linked_working_tree_moves_its_branch_in_the_main_repository(self):
        main = self.repo("main", files={"README": "x"})
        linked = self.path("linked")
        self.git(main, "worktree", "add", "-q", "-b", "pads", linked)
        with Server({"/p/minutes/export/txt": Pad(pad_text("m"))}) as srv:
            r = self.run_tool(["-C", linked], stdin=srv.url("/p/minutes"))
        self.assertEqual(r.lines(), ["Updated " + srv.url("/p/minutes")])
        self.assertEqual(self.git(main, "log", "-1", "--format=%s", "pads").strip(),
                         "Updated minutes.txt from " + srv.url("/p/minutes"))
        self.assertEqual(self.git(linked, "status", "--porcelain"), "")
        self.git(main, "fsck", "--strict")

    def test_first_commit_on_an_empty_repository(self):
        repo = self.repo()
        with Server({"/p/minutes/export/txt": Pad(pad_text("m"))}) as srv:
            r = self.run_tool(["-C", repo], stdin=srv.url("/p/minutes"))
        self.assertEqual(r.lines(), ["Updated " + srv.url("/p/minutes")])
        self.assertEqual(self.git(repo, "rev-list", "--parents", "HEAD").split(),
                         [self.git(repo, "rev-parse", "HEAD").strip()])
        self.assertFalse(os.path.exists(os.path.join(repo, ".git", "logs", "refs", "heads", "main")))
