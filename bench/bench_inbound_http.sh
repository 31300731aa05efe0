#!/usr/bin/env bash
# HTTP pushes per second: wrk (keep-alive, 50 connections) posts a valid enciphered request
# with an unknown action (handled and logged, nothing queued) to the headless terminal's push
# server, and the same to two nginx anchors answering `return 200;` with 2 workers: one
# writing an access line per request (unbuffered, as a site's default server does), one with
# its access log off. All run in the same run and take turns for ROUNDS rounds (the machine
# is shared and noisy); the figures are the medians, printed with the terminal's ratio to each
# anchor. A second terminal runs with its status listener on (--status-listen), scraped once
# a second (curl GET /metrics) while wrk pushes to it: its figure stands beside the first
# one's, with the difference in percent. Last, the TCP figure: build/bench_inbound_tcp over
# the same number of connections (median of 3 runs).
#
#   bench/bench_inbound_http.sh [BUILD_DIR] [SECONDS] [CONNECTIONS] [nolog] [ROUNDS]
# "nolog" also measures a terminal that runs without its file log (the log path is taken by
# a folder), to show what the log costs. Defaults: build, 8 s, 50 connections, 5 rounds.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
secs=${2:-8}
conns=${3:-50}
nolog=${4:-}
rounds=${5:-5}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/vzbench-http.XXXXXX)
runtime=$(mktemp -d /tmp/vzbench-run.XXXXXX); chmod 700 "$runtime"
term_pid=; nginx_pid=; nlog_pid=; bare_pid=; stat_pid=; scrape_pid=
cleanup() {
  [ -n "$scrape_pid" ] && kill "$scrape_pid" 2>/dev/null && wait "$scrape_pid" 2>/dev/null || true
  [ -n "$term_pid" ] && kill "$term_pid" 2>/dev/null && wait "$term_pid" 2>/dev/null || true
  [ -n "$stat_pid" ] && kill "$stat_pid" 2>/dev/null && wait "$stat_pid" 2>/dev/null || true
  [ -n "$bare_pid" ] && kill "$bare_pid" 2>/dev/null && wait "$bare_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  [ -n "$nlog_pid" ] && kill -QUIT "$nlog_pid" 2>/dev/null || true
  sleep 0.3; rm -rf "$work" "$runtime"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# The terminal, headless, with a key of its own.
umask 077
printf 'key=%s\niv=%s\n' "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" \
                         "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" > "$work/message.key"
umask 022
tcp_port=$(free_port); http_port=$(free_port); nginx_port=$(free_port)
XDG_RUNTIME_DIR=$runtime SDL_AUDIODRIVER=dummy "$build/VuDazurUzorav" --headless --home "$work" \
  --tcp-port "$tcp_port" --http-port "$http_port" --backend-port "$(free_port)" --lock-dir "$runtime" \
  2>"$work/term.err" &
term_pid=$!
wait_port "$http_port"

# The same terminal with its status listener on, in a folder of its own with the same key.
stat=$work/stat; mkdir -p "$stat/run"; chmod 700 "$stat/run"
cp "$work/message.key" "$stat/"
stat_port=$(free_port); status_port=$(free_port)
XDG_RUNTIME_DIR=$stat/run SDL_AUDIODRIVER=dummy "$build/VuDazurUzorav" --headless --home "$stat" \
  --tcp-port "$(free_port)" --http-port "$stat_port" --backend-port "$(free_port)" --lock-dir "$stat/run" \
  --status-listen "127.0.0.1:$status_port" 2>"$work/stat.err" &
stat_pid=$!
wait_port "$stat_port"
wait_port "$status_port"

# nginx answering every request with 200: NAME PORT ACCESS_LOG_DIRECTIVE.
start_nginx() {
  local dir=$work/$1
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<CONF
worker_processes 2;
error_log $dir/error.log;
pid $dir/nginx.pid;
daemon off;
events { worker_connections 1024; }
http {
  $3
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server { listen 127.0.0.1:$2; location / { return 200; } }
}
CONF
  "$nginx_bin" -c "$dir/nginx.conf" -p "$dir" &
}
start_nginx nginx "$nginx_port" "access_log off;"
nginx_pid=$!
nlog_port=$(free_port)
start_nginx nlog "$nlog_port" "access_log $work/nlog/access.log;"
nlog_pid=$!
wait_port "$nginx_port"
wait_port "$nlog_port"

# The request body: what a peer sends, with an action the terminal does not know.
body=$("$build/vudazur-send" --home "$work" --print 4999 role=1 seat=1012)
cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [[$body]]
LUA

run() { wrk -t1 -c"$conns" -d"${secs}s" -s "$work/post.lua" "http://127.0.0.1:$1/" > "$work/last.$2"
        cat "$work/last.$2" >> "$work/wrk.$2"
        awk '/Requests\/sec/ {print $2}' "$work/last.$2" >> "$work/rps.$2"; }

# run_scraped PORT NAME: run, while a curl loop fetches the status listener's /metrics every second.
run_scraped() {
  ( while :; do curl -s -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:$status_port/metrics" >> "$work/scrapes"
                sleep 1; done ) &
  scrape_pid=$!
  run "$1" "$2"
  kill "$scrape_pid" 2>/dev/null; wait "$scrape_pid" 2>/dev/null || true; scrape_pid=
}

if [ "$nolog" = nolog ]; then
  bare=$work/bare; mkdir -p "$bare/qmVoiceSrv.log" "$bare/run"; chmod 700 "$bare/run"
  cp "$work/message.key" "$bare/"
  bare_port=$(free_port)
  XDG_RUNTIME_DIR=$bare/run SDL_AUDIODRIVER=dummy "$build/VuDazurUzorav" --headless --home "$bare" \
    --tcp-port "$(free_port)" --http-port "$bare_port" --backend-port "$(free_port)" --lock-dir "$bare/run" \
    2>"$work/bare.err" &
  bare_pid=$!
  wait_port "$bare_port"
fi

for r in $(seq "$rounds"); do
  # Every server takes its turn first in some round: none always follows another.
  order=(nlog nginx term stat)
  [ "$nolog" = nolog ] && order+=(bare)
  n=${#order[@]}
  for i in $(seq 0 $((n - 1))); do
    case ${order[$(((i + r) % n))]} in
      nlog) run "$nlog_port" nlog ;;
      nginx) run "$nginx_port" nginx ;;
      term) run "$http_port" term ;;
      stat) run_scraped "$stat_port" stat ;;
      bare) run "$bare_port" bare ;;
    esac
  done
  printf 'round %d: nginx with access log %s, nginx log off %s, terminal %s, with the status listener scraped %s%s\n' "$r" \
    "$(tail -1 "$work/rps.nlog")" "$(tail -1 "$work/rps.nginx")" "$(tail -1 "$work/rps.term")" "$(tail -1 "$work/rps.stat")" \
    "$([ "$nolog" = nolog ] && echo ", terminal without log $(tail -1 "$work/rps.bare")")"
done
echo "== wrk, terminal, last round"; cat "$work/last.term"

median() { sort -g "$work/rps.$1" | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
ratio() { echo "$1 / $2" | bc -l; }
n=$(median nginx); l=$(median nlog); t=$(median term)
bad=$(awk '/Non-2xx/ {s+=$NF} END {print s+0}' "$work/wrk.term")
logged=$(wc -l < "$work/nlog/access.log")
printf 'HTTP pushes/s (median of %d rounds x %ss, %d connections): terminal %.0f; nginx with an access line per request %.0f (ratio %.2f); nginx with its log off %.0f (ratio %.2f)\n' \
  "$rounds" "$secs" "$conns" "$t" "$l" "$(ratio "$t" "$l")" "$n" "$(ratio "$t" "$n")"
printf '  (non-2xx answers from the terminal: %s; access lines nginx wrote: %s)\n' "$bad" "$logged"
s=$(median stat)
scrapes=$(wc -l < "$work/scrapes"); scrapes_ok=$(grep -c '^200$' "$work/scrapes" || true)
bad_stat=$(awk '/Non-2xx/ {s+=$NF} END {print s+0}' "$work/wrk.stat")
printf 'HTTP pushes/s, status listener off | on and scraped once a second: %.0f | %.0f, difference %+.1f%% (scrapes: %d, answered 200: %d; non-2xx answers: %s)\n' \
  "$t" "$s" "$(echo "($s - $t) * 100 / $t" | bc -l)" "$scrapes" "$scrapes_ok" "$bad_stat"
if [ "$nolog" = nolog ]; then
  b=$(median bare)
  printf 'HTTP pushes/s without the file log: %.0f, ratio to nginx with its log off %.2f\n' "$b" "$(ratio "$b" "$n")"
fi

# TCP messages over the same number of persistent connections, beside it.
if [ -x "$build/bench_inbound_tcp" ]; then
  for _ in 1 2 3; do
    "$build/bench_inbound_tcp" 300000 "$conns" | tee -a "$work/tcp.out" | sed 's/^/  /'
  done
  tcp=$(awk '/msg\/s/ {for (i = 1; i <= NF; i++) if ($i == "msg/s") print $(i-1)}' "$work/tcp.out" |
        sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf 'TCP messages/s over %d persistent connections (median of 3, file log on): %.0f\n' "$conns" "$tcp"
fi
