#!/usr/bin/python3
"""Scripted feed server for the download tests: binds 127.0.0.1 port 0,
prints the port on one line, and serves until its standard input closes.

Routes (n is a byte count):
  /list          200 "a.example\n" with ETag "v1" and a Last-Modified; 304 for a matching If-None-Match
  /lm            200 with only Last-Modified; 304 for a matching If-Modified-Since
  /body?n=N      200 with N bytes and a Content-Length
  /stream?n=N    200 with N bytes and no Content-Length (closed at the end)
  /short         Content-Length 100, 50 bytes, then the connection closes
  /error         500
  /redirect      302 to /list
  /ftp           302 to an ftp:// address
  /slow          200 with a Content-Length of 1000, 10 bytes, then silence for 30 s
"""
import http.server
import sys
import threading
import time
import urllib.parse

LAST_MODIFIED = "Wed, 01 Jan 2025 00:00:00 GMT"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=(), length=None):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        n = int(urllib.parse.parse_qs(url.query).get("n", ["0"])[0])
        if url.path == "/list":
            if self.headers.get("If-None-Match") == '"v1"':
                return self.send(304, headers=[("ETag", '"v1"')], length=0)
            body = b"a.example\n"
            return self.send(200, body, [("ETag", '"v1"'), ("Last-Modified", LAST_MODIFIED)], len(body))
        if url.path == "/lm":
            if self.headers.get("If-Modified-Since") == LAST_MODIFIED:
                return self.send(304, length=0)
            body = b"b.example\n"
            return self.send(200, body, [("Last-Modified", LAST_MODIFIED)], len(body))
        if url.path == "/body":
            return self.send(200, b"x" * n, length=n)
        if url.path == "/stream":
            self.close_connection = True
            return self.send(200, b"x" * n, [("Connection", "close")])
        if url.path == "/short":
            self.close_connection = True
            return self.send(200, b"x" * 50, [("Connection", "close")], 100)
        if url.path == "/error":
            return self.send(500, b"boom", length=4)
        if url.path == "/redirect":
            return self.send(302, headers=[("Location", "/list")], length=0)
        if url.path == "/ftp":
            return self.send(302, headers=[("Location", "ftp://127.0.0.1/list")], length=0)
        if url.path == "/slow":
            self.send(200, b"x" * 10, length=1000)
            time.sleep(30)
            return
        self.send(404, length=0)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
