"""Start-up: the command line, the usage text, the current directory and
opening the working tree, as the built binary shows them."""

import os
import subprocess

from harness import BINARY, Case, Pad, Server, pad_text


def usage(program, cwd):
    return ("Usage of %s:\n  -C string\n    \tgit directory (default \"%s\")\n"
            % (program, cwd)).encode()


class CommandLine(Case):
    def setUp(self):
        super().setUp()
        self.plain = self.path("plain")   # a directory outside any repository
        os.mkdir(self.plain)

    def test_help_forms_print_only_the_usage(self):
        for args in (["-h"], ["-help"], ["--h"], ["--help"], ["-help=no"], ["-C", "x", "-h"]):
            with self.subTest(args=args):
                r = self.run_tool(args, cwd=self.plain, argv0="./some/vellumark")
                self.assertEqual(r.code, 0)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr, usage("./some/vellumark", self.plain))

    def test_errors_print_message_then_usage_with_status_2(self):
        cases = [
            (["-C"], "flag needs an argument: -C"),
            (["-C", "x", "--C"], "flag needs an argument: -C"),
            (["-c"], "flag provided but not defined: -c"),
            (["--quiet=1"], "flag provided but not defined: -quiet"),
            (["---C"], "bad flag syntax: ---C"),
            (["-=x"], "bad flag syntax: -=x"),
            (["-x", "-h"], "flag provided but not defined: -x"),
            (["word"], "unexpected argument: word"),
            (["-C", "x", "word"], "unexpected argument: word"),
            (["word", "-C", "x"], "unexpected argument: word"),
            (["--", "-C", "x"], "unexpected argument: -C"),
            (["-C", "x", "--", "y"], "unexpected argument: y"),
            (["-"], "unexpected argument: -"),
            ([""], "unexpected argument: "),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_tool(args, cwd=self.plain, argv0="vm")
                self.assertEqual(r.code, 2)
                self.assertEqual(r.stderr, message.encode() + b"\n" + usage("vm", self.plain))

    def test_option_value_reaches_the_opening_unchanged(self):
        cases = [
            (["-C", "d1"], "d1"), (["-C=d1"], "d1"), (["--C", "d1"], "d1"),
            (["--C=d1"], "d1"), (["-C", "a", "-C", "d2"], "d2"), (["-C=a=b"], "a=b"),
            (["-C", "-h"], "-h"), (["-C="], ""), (["-C", ""], ""),
        ]
        for args, gitdir in cases:
            with self.subTest(args=args):
                r = self.run_tool(args, cwd=self.plain)
                self.assertEqual(r.code, 1)
                self.assertEqual(r.lines(), ["Failed to open git repo %s: repository does not exist" % gitdir])

    def test_unread_argument_touches_no_repository(self):
        # The forgotten -C: run inside a project's repository with the archive
        # named as a plain word. Nothing is fetched, committed or cleaned up.
        repo = self.repo("project", files={"a.txt": "a"})
        with open(os.path.join(repo, "TODO.md"), "w") as f:
            f.write("untracked\n")
        head = self.git(repo, "rev-parse", "HEAD")
        with Server({"/p/x/export/txt": Pad(pad_text("x"))}) as srv:
            r = self.run_tool([self.path("pads")], cwd=repo, argv0="vm",
                              stdin=srv.url("/p/x") + "\n")
            self.assertEqual(srv.requests, [])
        self.assertEqual(r.code, 2)
        self.assertEqual(r.stderr, b"unexpected argument: %s\n" % self.path("pads").encode()
                         + usage("vm", repo))
        self.assertTrue(os.path.exists(os.path.join(repo, "TODO.md")))
        self.assertFalse(os.path.exists(os.path.join(repo, "x.txt")))
        self.assertEqual(self.git(repo, "rev-parse", "HEAD"), head)

    def test_parsing_ends_at_a_final_double_dash(self):
        repo = self.repo()
        for args in (["-C", repo, "--"], ["--"], []):
            with self.subTest(args=args):
                r = self.run_tool(args, cwd=repo)
                self.assertEqual((r.code, r.lines()), (0, []))

    def test_empty_argument_vector_uses_the_program_name(self):
        # Python's own execve refuses an empty vector; call the C library's.
        code = ("import ctypes,sys; c=ctypes.CDLL(None); "
                "argv=(ctypes.c_char_p*1)(None); envp=(ctypes.c_char_p*1)(None); "
                "c.execve(sys.argv[1].encode(), argv, envp); sys.exit(99)")
        proc = subprocess.run(["python3", "-c", code, BINARY], cwd=self.plain, env=self.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Without PWD the system's answer is taken; the directory is no repository.
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"Failed to open git repo %s: repository does not exist" % self.plain.encode(),
                      proc.stderr)


class CurrentDirectory(Case):
    def test_pwd_through_a_symbolic_link_is_kept(self):
        real = self.path("real")
        os.mkdir(real)
        link = self.path("link")
        os.symlink(real, link)
        for pwd, shown in ((link, link), (real, real), (self.tmp, real), ("link", real)):
            with self.subTest(pwd=pwd):
                r = self.run_tool(["-h"], cwd=real, env=dict(self.env, PWD=pwd))
                self.assertEqual(r.stderr, usage(BINARY, shown))

    def test_vanished_directory_is_fatal_even_for_help(self):
        gone = self.path("gone")
        os.mkdir(gone)
        script = 'cd "$1" && rmdir "$1" && exec "$2" -h'
        proc = subprocess.run(["sh", "-c", script, "sh", gone, BINARY], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(proc.returncode, 1)
        self.assertRegex(proc.stderr.decode(),
                         r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to get working directory "
                         r"getwd: no such file or directory\n$")


class Opening(Case):
    def fatal(self, args, cwd=None):
        r = self.run_tool(args, cwd=cwd)
        self.assertEqual(r.code, 1)
        self.assertEqual(len(r.lines()), 1, r.stderr)
        return r.lines()[0]

    def test_opening_failures_name_their_cause(self):
        work = self.repo("work", files={"a.txt": "a", "sub/b.txt": "b"})
        bare = self.repo("bare.git", bare=True)
        plain_file = self.path("file")
        open(plain_file, "w").close()
        noprefix = self.path("noprefix")
        os.mkdir(noprefix)
        with open(os.path.join(noprefix, ".git"), "w") as f:
            f.write("gitdir:/x\n")
        dangling = self.path("dangling")
        os.mkdir(dangling)
        with open(os.path.join(dangling, ".git"), "w") as f:
            f.write("gitdir: ../nothing/here\n")
        nohead = self.path("nohead")
        os.makedirs(os.path.join(nohead, ".git", "objects"))
        cases = [
            (os.path.join(work, "sub"), "Failed to open git repo %s: repository does not exist"),
            (self.path("missing"), "Failed to open git repo %s: repository does not exist"),
            (nohead, "Failed to open git repo %s: repository does not exist"),
            (dangling, "Failed to open git repo %s: repository does not exist"),
            (bare, "Failed to open git worktree worktree not available in a bare repository"),
            (os.path.join(work, ".git"), "Failed to open git worktree worktree not available in a bare repository"),
            (plain_file, "Failed to open git repo %%s: stat %s/.git: not a directory" % plain_file),
            (noprefix, "Failed to open git repo %s: .git file has no gitdir:  prefix"),
        ]
        for gitdir, want in cases:
            with self.subTest(gitdir=gitdir):
                self.assertEqual(self.fatal(["-C", gitdir]), want.replace("%s", gitdir, 1) if "%s" in want else want)

    def test_working_trees_that_open(self):
        work = self.repo("work", files={"a.txt": "a"})
        # A .git file whose relative line names the repository elsewhere.
        store = self.path("store")
        os.mkdir(store)
        subprocess.run(["git", "init", "-q", "--bare", os.path.join(store, "x.git")], env=self.env, check=True)
        linked = self.path("linked")
        os.mkdir(linked)
        with open(os.path.join(linked, ".git"), "w") as f:
            f.write("gitdir:  ../store/x.git \nsecond line\n")
        os.mkdir(self.path("pads"))
        self.git(self.tmp, "init", "-q", "pads")
        for args, cwd in ((["-C", work], None), ([], work), (["-C", linked], None),
                          (["-C", "pads/../pads/"], self.tmp), (["-C", "work//./"], self.tmp)):
            with self.subTest(args=args, cwd=cwd):
                r = self.run_tool(args, cwd=cwd)
                self.assertEqual((r.code, r.lines()), (0, []))

    def test_opening_writes_nothing_but_the_run_lock(self):
        work = self.repo("work", files={"a.txt": "a"})
        lock = os.path.join(work, ".git", "vellumark-run")
        before = self.snapshot(work)
        r = self.run_tool(["-C", work])
        self.assertEqual(r.code, 0)
        after = self.snapshot(work)
        self.assertRegex(after.pop(lock)[1], rb"^[0-9]+\n$")   # the pid of the run that held it
        self.assertEqual(after, before)

    def snapshot(self, top):
        seen = {}
        for dirpath, dirnames, filenames in os.walk(top):
            for name in filenames:
                p = os.path.join(dirpath, name)
                st = os.lstat(p)
                with open(p, "rb") as f:
                    seen[p] = (st.st_mtime_ns, f.read())
        return seen


class Ownership(Case):
    def test_repository_of_another_user_is_refused_with_a_clear_cause(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give the repository to another user")
        repo = self.repo("theirs", files={"a.txt": "a"})
        subprocess.run(["chown", "-R", "nobody", repo], check=True)
        r = self.run_tool(["-C", repo])
        self.assertEqual(r.code, 1)
        self.assertEqual(r.lines(), ["Failed to open git repo %s: repository path '%s/.git' "
                                     "is not owned by current user" % (repo, repo)])
