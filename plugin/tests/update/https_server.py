#!/usr/bin/env python3
"""A loopback HTTPS server for the release check's tests.

Listens on 127.0.0.1 at a port the system picks, prints that port on its
first line of standard output, and serves until it is killed or its lifetime
ends. Every accepted connection appends "connect" to the log file, every
request "GET <path> <user agent>".

Modes:
  --status N --body FILE   answer every GET with status N and FILE's bytes
  --big N                  answer 200 with a body of N bytes
  --silent                 finish the TLS handshake, then never answer
"""

import argparse
import http.server
import socketserver
import ssl
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--body")
    ap.add_argument("--big", type=int)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--lifetime", type=float, default=60.0)
    args = ap.parse_args()

    body = b"{}"
    if args.body:
        with open(args.body, "rb") as f:
            body = f.read()
    log_lock = threading.Lock()

    def log(line):
        with log_lock, open(args.log, "a") as f:
            f.write(line + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle(self):
            if args.silent:
                # Holds the connection open and reads whatever comes.
                try:
                    while self.connection.recv(4096):
                        pass
                except OSError:
                    pass
                return
            super().handle()

        def do_GET(self):
            log("GET %s %s" % (self.path, self.headers.get("User-Agent", "")))
            if args.big is not None:
                self.send_response(200)
                self.send_header("Content-Length", str(args.big))
                self.end_headers()
                chunk = b"x" * 65536
                left = args.big
                try:
                    while left > 0:
                        n = min(left, len(chunk))
                        self.wfile.write(chunk[:n])
                        left -= n
                except OSError:
                    pass
                return
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *a):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

        def get_request(self):
            sock, addr = self.socket.accept()
            log("connect")
            return sock, addr

        def finish_request(self, request, client_address):
            # The handshake on the handler's thread, so that one slow client
            # never holds up the next accept.
            try:
                tls = context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            self.RequestHandlerClass(tls, client_address, self)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    time.sleep(args.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
