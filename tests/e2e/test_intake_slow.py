"""Intake end to end, the cases that take many seconds: left out of
./dev test --quick (ctest label slow)."""

from harness import Case, Pad, Server, pad_text


class Versions(Pad):
    """A pad that answers each request with a new version of one length. The
    server looks at delay once per request, before the body."""

    def __init__(self, name):
        super().__init__()
        self.name = name
        self.count = 0

    @property
    def delay(self):
        self.count += 1
        self.body = pad_text("%s version %06d" % (self.name, self.count), 4000)
        return 0

    @delay.setter
    def delay(self, value):
        pass


class Intake(Case):
    def test_a_pad_rewritten_while_another_pad_is_committed(self):
        # Input alternates two pads that change on every answer: a's file is
        # rewritten while b's commit writes the index that holds a's entry of
        # the same clock tick. That write must not read a's file: a read cut
        # short by the rewrite made libgit2 write the entry as clean (and
        # leak, which the address sanitizer build reports).
        repo = self.repo(files={"README": "archive\n"})
        pads = {n: Versions(n) for n in "ab"}
        with Server({"/p/%s/export/txt" % n: p for n, p in pads.items()}) as srv:
            r = self.run_tool(["-C", repo], stdin="".join(srv.url("/p/" + n) + "\n" for _ in range(200) for n in "ab"))
        self.assertEqual(r.code, 0)
        self.assertEqual(len(r.lines()), 400)
        # Entries are smudged only when their file may differ: the index
        # left behind needs no refresh before plumbing compares it (status
        # would refresh it).
        self.assertEqual(self.git(repo, "diff-files"), "")
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        for n, pad in pads.items():
            self.assertEqual(self.git(repo, "show", "HEAD:%s.txt" % n).encode(), pad.body)
