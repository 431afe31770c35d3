"""A scripted HTTP(S) server and CONNECT proxy for the network tests.

Listens on 127.0.0.1 on an ephemeral port, prints the port on the first line
of standard output, and appends one JSON line per request to the log file
(method, path, headers and a connection number, so tests can tell reused
connections from new ones). Paths choose the behaviour:

  /status/<code>               that status, body "status <code>"
  /flaky/<key>/<n>/<code>      <code> for the first <n> requests of <key>, then 200
  /redirect/<n>                302 to /redirect/<n-1>; /redirect/0 answers "done"
  /redirect-to?code=&url=      <code> (default 302) with Location <url>
  /auth/<user>/<password>/...  401 unless Basic credentials match
  /headers                     the request's headers as JSON
  /etag/<tag>                  ETag "<tag>", 304 for a matching If-None-Match
  /max-age/<n>                 Date and Cache-Control max-age=<n>
  /vary/<header>               ETag and Vary on <header>
  /gzip                        a gzip body sent with Content-Encoding gzip
  /charset/<name>              text/html with that charset
  /stall/<seconds>             the head, then silence before the body
  /bytes/<n>?etag=<tag>        <n> bytes, with Range support (206), the ETag (and 304) when asked
  /page/<anything>             a small page with Connection keep-alive
  /files/<path>?type=<type>    the file under --root, with that Content-Type (none without)
  /download/<name>?size=&type=&disposition=&length=0
                               <size> bytes with those headers; length=0 sends no
                               Content-Length and ends the body by closing
  /ranged/<path>?accept=       the file under --root with Range support (206);
                               Accept-Ranges <accept> (default "bytes", "-" omits it);
                               ranges=whole answers a range with the whole file (200),
                               ranges=early sends 100 bytes before the range (206, said
                               in Content-Range), ranges=short leaves off its last 100

Usage: http_server.py --log FILE [--tls CERT KEY] [--client-ca CA] [--proxy] [--root DIR]
       http_server.py --make-ca DIR   (test CA, server and client certificates)
"""

import argparse
import base64
import gzip
import http.server
import itertools
import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

_counts = {}
_lock = threading.Lock()
_conn_ids = itertools.count(1)


def make_ca(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, capture_output=True)

    os.makedirs(folder, exist_ok=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=skarn test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    with open(os.path.join(folder, "san.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for name in ("server", "client"):
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", f"{name}.key",
            "-out", f"{name}.csr")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.cnf", "-out", f"{name}.pem")
    with open(os.path.join(folder, "client-bundle.pem"), "w") as out:
        for part in ("client.key", "client.pem"):
            with open(os.path.join(folder, part)) as f:
                out.write(f.read())


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_file = None

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Head and body go out in separate writes: without this each answer
        # would wait for the client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn_id = next(_conn_ids)

    def record(self):
        entry = {"method": self.command, "path": self.path, "conn": self.conn_id,
                 "headers": {k: v for k, v in self.headers.items()}}
        with _lock, open(self.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, code, body=b"", headers=(), reason=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(code, reason)
        names = {k.lower() for k, _ in headers}
        for k, v in headers:
            self.send_header(k, v)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.do_GET()

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
        query = dict(urllib.parse.parse_qsl(url.query))
        head = parts[0] if parts else ""
        route = getattr(self, "route_" + head.replace("-", "_"), None)
        if route is None:
            return self.reply(404, "no such route")
        return route(parts[1:], query)

    def route_status(self, args, query):
        code = int(args[0])
        self.reply(code, f"status {code}")

    def route_flaky(self, args, query):
        key, n, code = args[0], int(args[1]), int(args[2])
        with _lock:
            seen = _counts.get(key, 0)
            _counts[key] = seen + 1
        if seen < n:
            return self.reply(code, "try again")
        self.reply(200, "ok")

    def route_redirect(self, args, query):
        n = int(args[0])
        if n <= 0:
            return self.reply(200, "done")
        self.reply(302, "", [("Location", f"/redirect/{n - 1}")])

    def route_redirect_to(self, args, query):
        self.reply(int(query.get("code", "302")), "", [("Location", query["url"])])

    def route_auth(self, args, query):
        want = "Basic " + base64.b64encode(f"{args[0]}:{args[1]}".encode()).decode()
        if self.headers.get("Authorization") != want:
            return self.reply(401, "who are you", [("WWW-Authenticate", 'Basic realm="test"')])
        self.reply(200, f"hello {args[0]}")

    def route_headers(self, args, query):
        self.reply(200, json.dumps({k: v for k, v in self.headers.items()}),
                   [("Content-Type", "application/json")])

    def route_etag(self, args, query):
        tag = f'"{args[0]}"'
        if self.headers.get("If-None-Match") == tag:
            return self.reply(304, b"", [("ETag", tag), ("Content-Length", "0")])
        self.reply(200, f"tagged {args[0]}", [("ETag", tag)])

    def route_max_age(self, args, query):
        # The Date header comes with every response of the base handler.
        self.reply(200, f"fresh for {args[0]}", [("Cache-Control", f"max-age={args[0]}")])

    def route_vary(self, args, query):
        self.reply(200, "varies " + str(self.headers.get(args[0])),
                   [("ETag", '"v"'), ("Vary", args[0])])

    def route_gzip(self, args, query):
        self.reply(200, gzip.compress(b"compressed body"),
                   [("Content-Encoding", "gzip"), ("Content-Type", "text/plain")])

    def route_charset(self, args, query):
        self.reply(200, "<html></html>", [("Content-Type", f"text/html; charset={args[0]}")])

    def root_file(self, args):
        """The bytes of the file under --root, or None."""
        root = getattr(self, "files_root", None)
        path = os.path.join(root or "", *args)
        if not root or ".." in args or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def route_files(self, args, query):
        body = self.root_file(args)
        if body is None:
            return self.reply(404, "no such file")
        self.reply(200, body, [("Content-Type", query["type"])] if "type" in query else [])

    def route_stall(self, args, query):
        self.send_response(200)
        self.send_header("Content-Length", "4")
        self.end_headers()
        self.wfile.flush()
        time.sleep(float(args[0]))
        try:
            self.wfile.write(b"late")
        except OSError:
            pass

    def route_bytes(self, args, query):
        size = int(args[0])
        pattern = bytes(range(256)) * 256
        rng = self.headers.get("Range")
        start, end, code = 0, size - 1, 200
        extra = [("Accept-Ranges", "bytes"), ("Content-Type", "application/octet-stream")]
        if "etag" in query:
            tag = f'"{query["etag"]}"'
            if self.headers.get("If-None-Match") == tag:
                return self.reply(304, b"", [("ETag", tag), ("Content-Length", "0")])
            extra.append(("ETag", tag))
        if rng and rng.startswith("bytes="):
            first, _, last = rng[6:].partition("-")
            if first == "":
                start = max(0, size - int(last))
            else:
                start = int(first)
                end = min(end, int(last)) if last else end
            code = 206
            extra.append(("Content-Range", f"bytes {start}-{end}/{size}"))
        length = end - start + 1
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if self.command == "HEAD":
            return
        pos = start
        while pos <= end:
            offset = pos % len(pattern)
            chunk = pattern[offset:offset + min(len(pattern) - offset, end - pos + 1)]
            self.wfile.write(chunk)
            pos += len(chunk)

    def route_download(self, args, query):
        size = int(query.get("size", "0"))
        body = (bytes(range(256)) * (size // 256 + 1))[:size]
        headers = []
        if "type" in query:
            headers.append(("Content-Type", query["type"]))
        if "disposition" in query:
            headers.append(("Content-Disposition", query["disposition"]))
        if query.get("length") != "0":
            return self.reply(200, body, headers)
        self.send_response(200)
        for k, v in headers + [("Connection", "close")]:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def route_ranged(self, args, query):
        data = self.root_file(args)
        if data is None:
            return self.reply(404, "no such file")
        headers = [("Content-Type", "application/octet-stream")]
        accept = query.get("accept", "bytes")
        if accept != "-":
            headers.append(("Accept-Ranges", accept))
        rng = self.headers.get("Range")
        ranges = query.get("ranges", "kept")
        if not rng or not rng.startswith("bytes=") or ranges == "whole":
            return self.reply(200, data, headers)
        first, _, last = rng[6:].partition("-")
        start, end = int(first), min(int(last), len(data) - 1)
        if ranges == "early":
            start = max(0, start - 100)
        elif ranges == "short":
            end = max(start, end - 100)
        headers.append(("Content-Range", f"bytes {start}-{end}/{len(data)}"))
        self.reply(206, data[start:end + 1], headers)

    def route_page(self, args, query):
        self.reply(200, "<html><body>page</body></html>", [("Content-Type", "text/html")])


class ProxyHandler(Handler):
    """Tunnels CONNECT requests and forwards absolute-URI requests."""

    def do_CONNECT(self):
        self.record()
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)))
        except OSError:
            return self.reply(502, "cannot connect")
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        sockets = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(sockets, [], [], 10)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        finally:
            upstream.close()
            self.close_connection = True

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        if not url.scheme:
            return self.reply(400, "proxy wants absolute URLs")
        upstream = socket.create_connection((url.hostname, url.port or 80))
        target = url.path + (f"?{url.query}" if url.query else "")
        lines = [f"{self.command} {target} HTTP/1.1"]
        for k, v in self.headers.items():
            if k.lower() not in ("proxy-connection", "proxy-authorization", "connection"):
                lines.append(f"{k}: {v}")
        lines.append("Connection: close")
        upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while True:
            chunk = upstream.recv(65536)
            if not chunk:
                break
            data += chunk
        upstream.close()
        self.wfile.write(data)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--client-ca")
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--make-ca")
    parser.add_argument("--root")
    args = parser.parse_args()
    if args.make_ca:
        make_ca(args.make_ca)
        return
    handler = ProxyHandler if args.proxy else Handler
    handler.log_file = args.log
    handler.files_root = args.root
    server = Server(("127.0.0.1", 0), handler)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.tls)
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
