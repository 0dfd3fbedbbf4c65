"""Passwords in pad URLs through the built binary: URLs that fail to parse,
that have no path, and redirects to a Location that fails to parse. The
password must show in no log line, no file name, no commit and no file
under .git."""

import os
import zlib

from harness import Case, Pad, Server, pad_text


class Secrets(Case):
    def test_passwords_reach_no_log_line_file_name_or_object(self):
        repo = self.repo(files={"README": "archive"})
        with Server({"/export/txt": Pad(pad_text("root")),
                     "/p/moved/export/txt": Pad(status=302, headers={
                         "Location": "http://bob:hunter2@[::1/p"})}) as srv:
            host = "127.0.0.1:%d" % srv.port
            u = "http://" + host
            # pad URL: (what the password is, the log line with *** for it)
            cases = {
                "http://alice:50%%off@%s/p/x" % host:
                    'Failed to get pad at http://alice:***@%s/p/x: parse '
                    '"http://alice:***@%s/p/x/export/txt": invalid URL escape "***"' % (host, host),
                "http://alice:s3cret@%s/p/50%%" % host:
                    'Failed to get pad at http://alice:***@%s/p/50%%: parse '
                    '"http://alice:***@%s/p/50%%/export/txt": invalid URL escape "%%/e"'
                    % (host, host),
                "http://carol:pa?ss@%s/p/y" % host:
                    'Failed to get pad at http://carol:***@%s/p/y: parse '
                    '"http://carol:***@%s/p/y/export/txt": invalid port ":***" after host'
                    % (host, host),
                "http://user:s3cret@%s" % host: "Updated http://user:***@%s" % host,
                "http://dave:s3cret@%s/p/moved" % host:
                    'Failed to get pad at http://dave:***@%s/p/moved: Get '
                    '"http://dave:***@%s/p/moved/export/txt": failed to parse Location header '
                    '"http://bob:***@[::1/p": parse "http://bob:***@[::1/p": missing \']\' in host'
                    % (host, host),
            }
            r = self.run_tool(["-C", repo], stdin="".join(url + "\n" for url in cases))
        self.assertEqual(r.code, 0)
        self.assertEqual(sorted(r.lines()), sorted(cases.values()))
        self.assertEqual(self.git(repo, "log", "-1", "--format=%s"),
                         "Updated user:***@%s.txt from %s\n" % (host, u.replace("//", "//user:***@")))
        self.assertTrue(os.path.exists(os.path.join(repo, "user:***@%s.txt" % host)))

        secrets = [b"50%off", b"%of", b"s3cret", b"pa?ss", b"hunter2"]
        seen = {"the log": r.stderr,
                "git log -p": self.git(repo, "log", "-p", "--all").encode()}
        for top, dirs, files in os.walk(repo):
            seen["names in " + top] = "\n".join(dirs + files).encode()
            for name in files:
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    data = f.read()
                if os.sep + "objects" + os.sep in path:
                    try:
                        data = zlib.decompress(data)
                    except zlib.error:
                        pass  # a pack or its index, read as it is
                seen[path] = data
        for where, data in seen.items():
            for secret in secrets:
                self.assertNotIn(secret, data, where)
