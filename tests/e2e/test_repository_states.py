"""Repository states that git handles: an index git splits or makes sparse,
a core.worktree elsewhere, entries marked with `git add -N`, a shared
repository, and a working-tree encoding. Each is honoured as git honours
it, or refused with a line that says how to undo it."""

import os
import re
import stat
import subprocess

from harness import Case, Pad, Server, pad_text


class RepositoryStates(Case):
    def setUp(self):
        super().setUp()
        self.srv = self.enterContext(Server({"/p/a/export/txt": Pad(pad_text("a"))}))
        self.stdin = self.srv.url("/p/a") + "\n"

    def test_states_that_stop_the_run_name_their_undoing(self):
        elsewhere = self.path("elsewhere")
        os.mkdir(elsewhere)
        cases = {
            "split": ["config core.splitIndex true", "update-index --split-index"],
            "split-by-hand": ["update-index --split-index"],
            "sparse": ["sparse-checkout set --cone --sparse-index sub"],
            "worktree": ["config core.worktree " + elsewhere],
        }
        for name, setup in cases.items():
            with self.subTest(name):
                repo = self.repo(name, files={"README": "archive\n", "sub/kept": "kept\n"})
                for command in setup:
                    self.git(repo, *command.split())
                r = self.run_tool(["-C", repo], stdin=self.stdin)
                self.assertEqual(r.code, 1)
                self.assertEqual(len(r.lines()), 1, r.lines())
                line = r.lines()[0]
                self.assertTrue(line.startswith("Failed to open git repo %s: " % repo), line)
                self.assertFalse(os.path.exists(os.path.join(repo, "a.txt")))
                undo = line.split("undo it with: ", 1)[1]
                subprocess.run(undo, shell=True, check=True, env=self.env, stdout=subprocess.DEVNULL)
                r = self.run_tool(["-C", repo], stdin=self.stdin)
                self.assertEqual((r.code, r.lines()), (0, ["Updated " + self.srv.url("/p/a")]))
                self.assertEqual(self.git(repo, "status", "--porcelain"), "")

    def test_intent_to_add_entries_are_never_committed(self):
        repo = self.repo(files={"README": "archive\n"})
        with open(os.path.join(repo, "notes.md"), "w") as f:
            f.write("not ready\n")
        self.git(repo, "add", "-N", "notes.md")
        # Something staged too, so that the commit is built from the index.
        with open(os.path.join(repo, "staged.md"), "w") as f:
            f.write("staged\n")
        self.git(repo, "add", "staged.md")
        r = self.run_tool(["-C", repo], stdin=self.stdin)
        self.assertEqual(r.lines(), ["Updated " + self.srv.url("/p/a")])
        self.assertEqual(self.git(repo, "ls-tree", "--name-only", "HEAD").split(), ["README", "a.txt", "staged.md"])
        self.assertEqual(self.git(repo, "status", "--porcelain"), " A notes.md\n")

    def test_a_shared_repository_stays_shared_whatever_the_umask(self):
        repo = self.repo(files={"README": "archive\n"})
        self.git(repo, "config", "core.sharedRepository", "group")
        self.git(repo, "config", "core.fsync", "all")  # a record and its syncs too
        # Staged by hand, so that the commit's trees are written from the
        # index, as loose objects.
        os.mkdir(os.path.join(repo, "sub"))
        with open(os.path.join(repo, "sub", "note.md"), "w") as f:
            f.write("staged\n")
        self.git(repo, "add", "sub/note.md")
        gitdir = os.path.join(repo, ".git")

        def files():
            """Each path below .git with its inode and mode."""
            out = {}
            for top, dirs, names in os.walk(gitdir):
                for n in dirs + names:
                    st = os.lstat(os.path.join(top, n))
                    out[os.path.relpath(os.path.join(top, n), gitdir)] = (st.st_ino, st.st_mode)
            return out

        before = files()
        old = os.umask(0o077)
        try:
            r = self.run_tool(["-C", repo], stdin=self.stdin)
        finally:
            os.umask(old)
        self.assertEqual(r.lines(), ["Updated " + self.srv.url("/p/a")])
        # What the run made: new paths, and files it replaced.
        made = [(n, mode) for n, (ino, mode) in files().items() if before.get(n, (None,))[0] != ino]
        names = [n for n, _ in made]
        for want in ("index", "refs/heads/main", "vellumark-run", "objects/vellumark-tmp"):
            self.assertIn(want, names)
        self.assertTrue(any(n.endswith(".pack") for n in names), names)
        self.assertTrue(any(re.match(r"objects/[0-9a-f]{2}/", n) for n in names), names)
        for name, mode in made:
            self.assertEqual(mode & 0o040, 0o040, name)  # the group reads it
            if stat.S_ISDIR(mode):
                self.assertEqual(mode & 0o2070, 0o2070, name)
            elif name in ("index", "refs/heads/main", "vellumark-run"):
                self.assertEqual(mode & 0o060, 0o060, name)
        self.assertEqual(os.stat(os.path.join(repo, "a.txt")).st_mode & 0o777, 0o600)

    def test_a_working_tree_encoding_fails_the_pad(self):
        repo = self.repo(files={".gitattributes": "a.txt working-tree-encoding=UTF-16\n"})
        r = self.run_tool(["-C", repo], stdin=self.stdin)
        self.assertEqual(r.lines(), ['Failed to stage a.txt: working-tree-encoding "UTF-16" asks for its text to be'
                                     ' stored as UTF-8, which vellumark cannot convert',
                                     "Removed untracked file a.txt"])
        self.assertEqual(self.git(repo, "ls-tree", "--name-only", "HEAD").split(), [".gitattributes"])
