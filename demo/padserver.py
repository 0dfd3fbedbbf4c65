#!/usr/bin/env python3
"""A small pad server for the demo, on 127.0.0.1 only.

    padserver.py DIR PORTFILE

Serves the plain-text export of every DIR/NAME.txt at /p/NAME/export/txt,
read afresh on each request so that editing a file changes the pad. Any
other path gets a 404 page, as a pad server answers for a removed pad. The
port, chosen by the system, is written to PORTFILE once the server listens.
"""

import http.server
import os
import re
import sys

EXPORT = re.compile(r"^/p/([A-Za-z0-9_-]+)/export/txt$")
NOT_FOUND = (b"<!doctype html><title>Pad not found</title>"
             b"<h1>404</h1><p>This pad does not exist or has been deleted.</p>\n")


def main():
    pads, portfile = sys.argv[1], sys.argv[2]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "demo-pads/1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            m = EXPORT.match(self.path)
            body, status, kind = NOT_FOUND, 404, "text/html"
            if m:
                try:
                    with open(os.path.join(pads, m.group(1) + ".txt"), "rb") as f:
                        body, status, kind = f.read(), 200, "text/plain; charset=utf-8"
                except FileNotFoundError:
                    pass
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    with open(portfile + ".tmp", "w") as f:
        f.write("%d\n" % httpd.server_address[1])
    os.rename(portfile + ".tmp", portfile)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
