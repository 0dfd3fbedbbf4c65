"""HTTPS against nginx on 127.0.0.1: the test authority trusted through
SSL_CERT_FILE or a hashed SSL_CERT_DIR, HTTP/2 negotiated, the pads of one
server on one connection, and no pad written for a certificate that does not
verify. The machine's trust store is never changed."""

import os
import shutil
import socket
import subprocess
import time

from harness import Case, pad_text

PADS = 200
# The connections that the pads of one HTTP/2 server share.
CONNECTIONS = 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tls(Case):
    def setUp(self):
        super().setUp()
        if not shutil.which("nginx") or not shutil.which("openssl"):
            self.skipTest("needs nginx and openssl")
        self.certs = self.path("certs")
        os.mkdir(self.certs)
        self.make_certificates()
        self.port = free_port()
        self.start_nginx()
        self.base = "https://127.0.0.1:%d/p/" % self.port

    def openssl(self, *args, cwd=None):
        subprocess.run(["openssl"] + list(args), cwd=cwd or self.certs, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def make_certificates(self):
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                     "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=vellumark test authority")
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
                     "-out", "server.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(self.certs, "san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        self.openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                     "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.crt")

    def start_nginx(self):
        self.www = self.path("www")
        os.mkdir(self.www)
        prefix = self.path("nginx")
        os.mkdir(prefix)
        self.access = os.path.join(prefix, "access.log")
        self.errors = os.path.join(prefix, "error.log")
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off; master_process off; pid %(p)s/nginx.pid; error_log %(errors)s info;
events { worker_connections 1024; }
http {
  log_format proto '$connection $server_protocol $request_uri $status';
  access_log %(log)s proto;
  client_body_temp_path %(p)s; proxy_temp_path %(p)s; fastcgi_temp_path %(p)s;
  uwsgi_temp_path %(p)s; scgi_temp_path %(p)s;
  server {
    listen 127.0.0.1:%(port)d ssl http2;
    ssl_certificate %(c)s/server.crt; ssl_certificate_key %(c)s/server.key;
    default_type text/plain;
    location ~ ^/p/([^/]+)/export/txt$ { alias %(www)s/$1.txt; }
  }
}
""" % {"p": prefix, "errors": self.errors, "log": self.access, "port": self.port,
       "c": self.certs, "www": self.www})
        self.nginx = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e", self.errors],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.nginx.wait)
        self.addCleanup(self.nginx.terminate)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.fail("nginx did not start")

    def serve(self, names):
        """Pads under the given names; returns their URLs and contents."""
        pads = {}
        for name in names:
            pads[self.base + name] = pad_text(name + " over h2", 5000)
            with open(os.path.join(self.www, name + ".txt"), "wb") as f:
                f.write(pads[self.base + name])
        return pads

    def archive(self, pads, **env):
        repo = self.repo(files={"README": "x"})
        result = self.run_tool(["-C", repo], stdin="".join(u + "\n" for u in pads),
                               env=dict(self.env, **env))
        self.assertEqual(result.code, 0, result.stderr)
        return repo, result.lines()

    def logged(self):
        """The access log's lines, each split into its fields."""
        with open(self.access) as f:
            return [line.split() for line in f]

    def assert_archived(self, repo, lines, pads):
        self.assertEqual(sorted(lines), sorted("Updated " + url for url in pads))
        for url, body in pads.items():
            with open(os.path.join(repo, url.rsplit("/", 1)[1] + ".txt"), "rb") as f:
                self.assertEqual(f.read(), body)

    def test_roots_from_ssl_cert_file_and_http2(self):
        pads = self.serve(["minutes"])
        repo, lines = self.archive(pads, SSL_CERT_FILE=os.path.join(self.certs, "ca.crt"))
        self.assert_archived(repo, lines, pads)
        self.assertEqual([fields[1:] for fields in self.logged()],
                         [["HTTP/2.0", "/p/minutes/export/txt", "200"]])

    def test_roots_from_a_hashed_ssl_cert_dir(self):
        roots = self.path("roots")
        os.mkdir(roots)
        shutil.copy(os.path.join(self.certs, "ca.crt"), roots)
        self.openssl("rehash", roots, cwd=roots)
        pads = self.serve(["minutes"])
        repo, lines = self.archive(pads, SSL_CERT_DIR=roots)
        self.assert_archived(repo, lines, pads)

    def test_pads_of_one_server_share_a_connection(self):
        pads = self.serve(["pad%03d" % i for i in range(PADS)])
        repo, lines = self.archive(pads, SSL_CERT_FILE=os.path.join(self.certs, "ca.crt"))
        self.assert_archived(repo, lines, pads)
        logged = self.logged()
        self.assertEqual(len(logged), PADS)
        self.assertLessEqual(len({fields[0] for fields in logged}), CONNECTIONS)

    def test_untrusted_certificate_fails_every_pad_alike_after_one_handshake(self):
        pads = self.serve(["pad%02d" % i for i in range(20)])
        repo, lines = self.archive(pads)
        reasons = set()
        for url, line in zip(sorted(pads), sorted(lines)):
            start = 'Failed to get pad at %s: Get "%s/export/txt": ' % (url, url)
            self.assertTrue(line.startswith(start), line)
            reasons.add(line[len(start):])
        self.assertEqual(len(reasons), 1, reasons)
        self.assertIn("certificate", reasons.pop())
        for url in pads:
            self.assertFalse(os.path.exists(os.path.join(repo, url.rsplit("/", 1)[1] + ".txt")))
        self.assertEqual(self.logged(), [])
        with open(self.errors) as f:
            self.assertEqual(sum("SSL_do_handshake() failed" in line for line in f), 1)
