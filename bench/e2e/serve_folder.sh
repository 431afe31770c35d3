# Sourced by the benchmarks (not one itself, so not executable): serves a
# folder over HTTP on 127.0.0.1 from a child process, quietly. Sets
# server_pid, for the caller's clean-up, and port.
serve_folder() {
  local portfile
  portfile=$(mktemp)
  /usr/bin/python3 - "$1" > "$portfile" <<'PY' &
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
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
