# Sourced by the benchmarks (not one itself, so not executable): serves a
# folder over HTTP on 127.0.0.1 from a child process, quietly. Sets
# server_pid, for the caller's clean-up, and port. With a second argument
# "etag" each file carries an ETag and a request that names it is answered
# "304 Not Modified", as real indexes answer, so that pages are cached.
serve_folder() {
  local portfile
  portfile=$(mktemp)
  /usr/bin/python3 - "$1" "${2:-}" > "$portfile" <<'PY' &
import functools, http.server, os, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    etag = None
    def log_message(self, *args):
        pass
    def send_head(self):
        if sys.argv[2] == "etag":
            path = self.translate_path(self.path)
            if os.path.isdir(path):
                path = os.path.join(path, "index.html")
            if os.path.isfile(path):
                info = os.stat(path)
                self.etag = f'"{info.st_mtime_ns}-{info.st_size}"'
                if self.headers.get("If-None-Match") == self.etag:
                    self.send_response(304)
                    self.end_headers()
                    return None
        return super().send_head()
    def end_headers(self):
        if self.etag:
            self.send_header("ETag", self.etag)
        super().end_headers()
handler = functools.partial(Quiet, directory=sys.argv[1])
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
PY
  server_pid=$!
  for _ in $(seq 50); do [ -s "$portfile" ] && break; sleep 0.1; done
  port=$(cat "$portfile")
  rm -f "$portfile"
}
