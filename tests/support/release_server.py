#!/usr/bin/env python3
"""A stand-in for the release service: HTTPS on 127.0.0.1 with a given
certificate, answering from a routes file that the test may rewrite between
requests. Prints "PORT <n>" once listening; ends when its standard input
closes or after --lifetime seconds.

Routes file: a JSON object from request path to one of
  {"status": 200, "body": "text"}            a text answer
  {"status": 200, "file": "/path"}           a file's bytes
  {"redirect": "/next"}                      302 to another address
  {"stall": true, "length": 1000000}         headers and a first chunk, then nothing
  {"status": 200, "file": "/path", "truncate": 10}
                                             the full length announced, then only
                                             the first 10 bytes and the connection's end
Optional on each: "length": false leaves out Content-Length (the body is
then delimited by the connection's end). Every request path is appended to
the log file given with --log.
"""
import argparse
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    stop = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            with open(args.log, "a") as log:
                log.write("%s %s\n" % (self.path, self.headers.get("User-Agent", "")))
            with open(args.routes) as f:
                routes = json.load(f)
            route = routes.get(self.path)
            if route is None:
                self.answer(404, b"not found")
                return
            if "redirect" in route:
                self.send_response(302)
                self.send_header("Location", route["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if route.get("stall"):
                self.send_response(200)
                self.send_header("Content-Length", str(route.get("length", 1 << 20)))
                self.end_headers()
                self.wfile.write(b"x" * 4096)
                self.wfile.flush()
                stop.wait(60)
                self.close_connection = True
                return
            if "file" in route:
                with open(route["file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode()
            self.answer(route.get("status", 200), body, route.get("length", True), route.get("truncate"))

        def answer(self, status, body, length=True, truncate=None):
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            if length:
                self.send_header("Content-Length", str(len(body)))
            if not length or truncate is not None:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(body if truncate is None else body[:truncate])

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    stop.wait(args.lifetime)
    stop.set()
    server.shutdown()


if __name__ == "__main__":
    main()
