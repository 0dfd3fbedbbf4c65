"""HTTPS against nginx on 127.0.0.1: HTTP/2 negotiated with a trusted
certificate, and no pad written for a certificate that does not verify.

The test authority is trusted only inside a private mount namespace, where
its certificate is bound over the system's bundle; the machine's trust store
is never changed."""

import os
import shutil
import socket
import subprocess
import time

from harness import BINARY, Case, pad_text

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tls(Case):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("nginx") or not shutil.which("unshare"):
            self.skipTest("needs root, nginx and unshare")
        self.certs = self.path("certs")
        os.mkdir(self.certs)
        self.make_certificates()
        self.port = free_port()
        self.start_nginx()
        self.url = "https://127.0.0.1:%d/p/minutes" % self.port

    def openssl(self, *args):
        subprocess.run(["openssl"] + list(args), cwd=self.certs, check=True,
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
        root = self.path("www")
        os.makedirs(os.path.join(root, "p", "minutes", "export"))
        self.body = pad_text("minutes over h2", 5000)
        with open(os.path.join(root, "p", "minutes", "export", "txt"), "wb") as f:
            f.write(self.body)
        prefix = self.path("nginx")
        os.mkdir(prefix)
        self.access = os.path.join(prefix, "access.log")
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off; master_process off; pid %(p)s/nginx.pid; error_log %(p)s/error.log;
events { worker_connections 64; }
http {
  log_format proto '$server_protocol $request_uri $status';
  access_log %(log)s proto;
  client_body_temp_path %(p)s; proxy_temp_path %(p)s; fastcgi_temp_path %(p)s;
  uwsgi_temp_path %(p)s; scgi_temp_path %(p)s;
  server {
    listen 127.0.0.1:%(port)d ssl http2;
    ssl_certificate %(c)s/server.crt; ssl_certificate_key %(c)s/server.key;
    root %(root)s; default_type text/plain;
  }
}
""" % {"p": prefix, "log": self.access, "port": self.port, "c": self.certs, "root": root})
        self.nginx = subprocess.Popen(["nginx", "-p", prefix, "-c", conf],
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

    def run_trusting(self, repo, bundle):
        """Runs vellumark in a private mount namespace whose system bundle is
        the given file."""
        script = 'mount --bind "$1" "$2" && exec "$3" -C "$4"'
        proc = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", bundle, SYSTEM_BUNDLE, BINARY, repo],
                              input=(self.url + "\n").encode(), env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return proc

    def test_trusted_certificate_negotiates_http2(self):
        repo = self.repo(files={"README": "x"})
        proc = self.run_trusting(repo, os.path.join(self.certs, "ca.crt"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stderr.decode().rstrip("\n").endswith(" Updated " + self.url), proc.stderr)
        with open(os.path.join(repo, "minutes.txt"), "rb") as f:
            self.assertEqual(f.read(), self.body)
        with open(self.access) as f:
            self.assertEqual(f.read().split(), ["HTTP/2.0", "/p/minutes/export/txt", "200"])

    def test_untrusted_certificate_fails_and_writes_nothing(self):
        repo = self.repo(files={"README": "x"})
        proc = subprocess.run([BINARY, "-C", repo], input=(self.url + "\n").encode(), env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(proc.returncode, 0)
        line = proc.stderr.decode()
        self.assertIn(' Failed to get pad at %s: Get "%s/export/txt": ' % (self.url, self.url), line)
        self.assertIn("certificate", line)
        self.assertFalse(os.path.exists(os.path.join(repo, "minutes.txt")))
        self.assertFalse(os.path.exists(self.access) and open(self.access).read())
