#!/usr/bin/env bash
# wrk against our HTTP server and against nginx serving the same file, in one run.
# Usage: bench/http.sh [FILE]   (needs a built tree: build/bench/http_bench_server)
set -euo pipefail
cd "$(dirname "$0")/.."
FILE=${1:-bench/http.sh}
OURS=18181 NGINX=18182 DUR=${DUR:-10s}
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/static"
chmod 755 "$WORK" "$WORK/static"  # nginx workers run as www-data
cp "$FILE" "$WORK/static/app.js"
chmod 644 "$WORK/static/app.js"
cat >"$WORK/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/javascript js; }
  charset utf-8; charset_types text/javascript;
  server { listen 127.0.0.1:$NGINX; root $WORK; }
}
CONF
nginx -c "$WORK/nginx.conf"
./build/bench/http_bench_server "$OURS" "$WORK/static/app.js" &
sleep 0.5
run() {  # name url
  echo "== $1"
  wrk -t2 -c32 -d2s --latency "$2" >/dev/null  # warm-up
  wrk -t2 -c32 -d"$DUR" --latency "$2" | grep -E "Requests/sec|99%|Non-2xx|Socket errors"
}
run "quotarium static" "http://127.0.0.1:$OURS/static/app.js"
run "nginx static" "http://127.0.0.1:$NGINX/static/app.js"
run "quotarium JSON" "http://127.0.0.1:$OURS/api/ping"
