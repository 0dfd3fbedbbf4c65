"""The pad servers of a benchmark run, both on 127.0.0.1 only.

`Nginx` serves /p/NAME/export/txt from the static file NAME.txt of a folder,
with gzip on, from a private prefix and configuration; given a certificate it
serves the same over HTTPS with HTTP/2 on a second port, and logs which
connection carried each request. `SlowServer` answers
every request only after a fixed delay, to show how far fetches overlap.
Both are context managers that stop their server on every way out.
"""

import asyncio
import gzip
import os
import resource
import signal
import socket
import subprocess
import threading
import time
import urllib.request

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 4;
worker_rlimit_nofile {nofile};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
{user}
events {{
    worker_connections 16384;
    multi_accept on;
}}

http {{
    {access_log}
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;

    types {{ text/plain txt; }}
    default_type text/plain;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    open_file_cache off;

    gzip on;
    gzip_types text/plain;
    gzip_min_length 0;

    server {{
        listen 127.0.0.1:{port} backlog=4096;
        {tls}
        server_name bench;
        location ~ ^/p/([^/]+)/export/txt$ {{
            alias {root}/$1.txt;
        }}
        location / {{
            return 404;
        }}
    }}
}}
"""


TLS_CONF = """listen 127.0.0.1:{tls_port} ssl http2 backlog=4096;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;"""

# One line per request: the port and nginx's serial number of the connection.
ACCESS_LOG = """log_format connection '$server_port $connection';
    access_log {prefix}/access.log connection;"""


class ServerFailure(Exception):
    pass


def make_authority(folder):
    """A private certificate authority and a server certificate it signed for
    127.0.0.1, in folder; returns the paths of the authority's certificate,
    the server's certificate and the server's key."""
    os.makedirs(folder, exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", "ca.key",
            "-out", "ca.crt", "-subj", "/CN=vellumark bench authority")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.crt")
    return tuple(os.path.join(folder, name) for name in ("ca.crt", "server.crt", "server.key"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, alive, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not alive():
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def check_gzip(base_url, name, folder):
    """Fails unless the server sends NAME's export gzip-coded and equal to
    NAME.txt in folder."""
    with open(os.path.join(folder, name + ".txt"), "rb") as f:
        expected = f.read()
    request = urllib.request.Request(f"{base_url}/p/{name}/export/txt",
                                     headers={"Accept-Encoding": "gzip"})
    with urllib.request.urlopen(request, timeout=10) as response:
        coding = response.headers.get("Content-Encoding")
        body = response.read()
    if coding != "gzip" or gzip.decompress(body) != expected:
        raise ServerFailure(f"{base_url} does not serve {name} gzip-coded as written "
                            f"(Content-Encoding: {coding})")


class Nginx:
    """nginx serving the pad files of `root` (a folder or a link to one, looked
    up afresh on every request), with its prefix under `prefix`; over HTTPS
    too when `tls` is a (certificate, key) pair."""

    def __init__(self, prefix, root, tls=None):
        self.prefix = prefix
        self.root = root
        self.tls = tls
        self.process = None
        self.port = None
        self.tls_port = None

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def tls_url(self):
        return f"https://127.0.0.1:{self.tls_port}"

    @property
    def access_log(self):
        return os.path.join(self.prefix, "access.log")

    def log_size(self):
        """Where the access log ends now (0 without one)."""
        try:
            return os.path.getsize(self.access_log)
        except OSError:
            return 0

    def connections(self, since):
        """How many connections carried the requests logged after offset since."""
        with open(self.access_log, "rb") as f:
            f.seek(since)
            return len(set(f.read().split(b"\n")) - {b""})

    def __enter__(self):
        os.makedirs(os.path.join(self.prefix, "tmp"), exist_ok=True)
        # As root, nginx's workers would run as a user that may not read the
        # temporary folders; let them run as the user that started the run.
        user = "user root root;" if os.geteuid() == 0 else ""
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if nofile == resource.RLIM_INFINITY:
            nofile = 65536
        conf = os.path.join(self.prefix, "nginx.conf")
        for _ in range(5):
            self.port = free_port()
            tls, access_log = "", "access_log off;"
            if self.tls:
                self.tls_port = free_port()
                tls = TLS_CONF.format(tls_port=self.tls_port, cert=self.tls[0], key=self.tls[1])
                access_log = ACCESS_LOG.format(prefix=self.prefix)
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(prefix=self.prefix, root=self.root, port=self.port,
                                          user=user, nofile=nofile, tls=tls, access_log=access_log))
            self.process = subprocess.Popen(
                ["nginx", "-p", self.prefix, "-c", conf, "-e", os.path.join(self.prefix, "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            alive = lambda: self.process.poll() is None  # noqa: E731
            if wait_for_port(self.port, alive) and (not self.tls or wait_for_port(self.tls_port, alive)):
                return self
            self._stop()  # most likely another process took the port first
        raise ServerFailure(f"nginx did not start; see {self.prefix}/error.log")

    def __exit__(self, *exc):
        self._stop()

    def _stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None


class SlowServer:
    """HTTP/1.1 with keep-alive on 127.0.0.1 that answers GET /p/NAME/export/txt
    with NAME.txt from `root`, each response `delay` seconds after its request
    has arrived. It runs its own event loop in a thread of this process, so
    any number of requests wait at the same time."""

    def __init__(self, root, delay):
        self.root = root
        self.delay = delay
        self.port = None
        self._loop = None
        self._thread = None
        self._ready = threading.Event()
        self._error = None

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(10)
        if self.port is None:
            raise ServerFailure(f"the delaying server did not start: {self._error}")
        return self

    def __exit__(self, *exc):
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)

    def _run(self):
        try:
            asyncio.run(self._serve())
        except Exception as e:  # reported by __enter__ when it happens at start
            self._error = e
            self._ready.set()

    async def _serve(self):
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        server = await asyncio.start_server(self._client, "127.0.0.1", 0, backlog=4096)
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        async with server:
            await self._stop.wait()

    async def _client(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = (lines[0].split(" ") + ["", ""])[:3]
                close = any(line.lower().replace(" ", "") == "connection:close" for line in lines[1:])
                await asyncio.sleep(self.delay)
                status, body = self._answer(method, target)
                writer.write(f"HTTP/1.1 {status}\r\nContent-Type: text/plain\r\n"
                             f"Content-Length: {len(body)}\r\n"
                             f"Connection: {'close' if close else 'keep-alive'}\r\n\r\n".encode() + body)
                await writer.drain()
                if close:
                    break
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            pass
        finally:
            writer.close()

    def _answer(self, method, target):
        prefix, suffix = "/p/", "/export/txt"
        name = target[len(prefix):-len(suffix)]
        if (method != "GET" or not target.startswith(prefix) or not target.endswith(suffix)
                or not name or "/" in name):
            return "404 Not Found", b"not found\n"
        try:
            with open(os.path.join(self.root, name + ".txt"), "rb") as f:
                return "200 OK", f.read()
        except OSError:
            return "404 Not Found", b"not found\n"
