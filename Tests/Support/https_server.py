#!/usr/bin/env python3
"""A loopback web server standing in for the product web site in download tests.

It listens on 127.0.0.1 with TLS on one ephemeral port and plain HTTP on another, writes "TLS-PORT PLAIN-PORT"
to STATE_DIR/ports once both listen, and ends on SIGTERM or when the process PARENT_PID is no longer its parent.

The published file's path answers as STATE_DIR/mode says, read afresh on every request:
  size N        200 with N bytes
  status N      status N with a short body
  redirect URL  302 to URL
  huge          200 with a body far past any limit, streamed until the client hangs up; the bytes sent are
                then written to STATE_DIR/huge-sent
Any server also answers /body/N with 200 and N bytes, the target of the redirects.
"""

import argparse
import http.server
import os
import signal
import ssl
import sys
import threading
import time

PUBLISHED_PATH = "/downloads/Tallisk-Agent-Bridge.shortcut"
PATTERN = b"Tallisk Agent Bridge test body\n"
HUGE_SIZE = 1 << 30
CHUNK = 64 * 1024


def body(size):
    repeated = PATTERN * (size // len(PATTERN) + 1)
    return repeated[:size]


def write_atomically(path, text):
    temporary = path + ".partial"
    with open(temporary, "w") as handle:
        handle.write(text)
    os.replace(temporary, path)


class Handler(http.server.BaseHTTPRequestHandler):
    state_dir = "."

    def log_message(self, format, *args):
        pass

    def send_body(self, status, payload, extra_headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(payload)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(payload)

    def send_huge(self):
        sent = 0
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(HUGE_SIZE))
            self.end_headers()
            chunk = body(CHUNK)
            while sent < HUGE_SIZE:
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
        except (OSError, ssl.SSLError):
            pass
        finally:
            self.close_connection = True
            write_atomically(os.path.join(self.state_dir, "huge-sent"), "%d\n" % sent)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/body/"):
            self.send_body(200, body(int(path[len("/body/"):])))
            return
        if path != PUBLISHED_PATH:
            self.send_body(404, b"not here\n")
            return
        with open(os.path.join(self.state_dir, "mode")) as handle:
            mode = handle.read().strip()
        kind, _, argument = mode.partition(" ")
        if kind == "size":
            self.send_body(200, body(int(argument)))
        elif kind == "status":
            self.send_body(int(argument), b"the server says no\n")
        elif kind == "redirect":
            self.send_body(302, b"moved\n", [("Location", argument)])
        elif kind == "huge":
            self.send_huge()
        else:
            self.send_body(500, b"unknown mode\n")


def serve(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--parent-pid", type=int, required=True)
    options = parser.parse_args()
    Handler.state_dir = options.state_dir

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    serve(secure)
    serve(plain)
    write_atomically(os.path.join(options.state_dir, "ports"),
                     "%d %d\n" % (secure.server_address[1], plain.server_address[1]))

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while os.getppid() == options.parent_pid:
        time.sleep(0.5)


if __name__ == "__main__":
    main()
