#!/usr/bin/env bash
# The tray program idle: resident memory and CPU ticks of VuDazurUzorav with its window and
# tray icon on a private X server (Xvfb) with a tray host (trayer), over SECONDS (default
# 60) after start-up has settled, and the wake-ups (context switches) of each thread.
#
#   bench/window_idle.sh [BUILD_DIR] [SECONDS]
#
# With the backend stand-in (BUILD_DIR/vudazur-backend) the terminal is configured
# ("bgip" set, the demo sections answered), so it starts hidden in the tray, as on a
# commissioned machine; without it the window starts shown, without an address.
# Prints figures; it is not a test. Needs: Xvfb trayer xdotool python3.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-60}
program=$build/VuDazurUzorav
[ -x "$program" ] || { echo "no $program (build it first)" >&2; exit 2; }
for tool in Xvfb trayer xdotool python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d /tmp/vz-window-idle.XXXXXX)
home=$work/home
mkdir -p "$home" "$work/rt"
chmod 700 "$work/rt"
export XDG_RUNTIME_DIR=$work/rt
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tcp_port=$(free_port); http_port=$(free_port); backend_port=$(free_port)

# A private display: the first number without a lock file from :87 on.
display=
for n in $(seq 87 126); do
  [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] && continue
  Xvfb :$n -screen 0 800x600x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  xpid=$!
  for _ in $(seq 100); do
    [ -e /tmp/.X11-unix/X$n ] && break
    kill -0 $xpid 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 $xpid 2>/dev/null && [ -e /tmp/.X11-unix/X$n ]; then
    display=:$n; pids+=($xpid); break
  fi
done
[ -n "$display" ] || { echo "no free X display" >&2; exit 1; }
export DISPLAY=$display
trayer --edge top --align right --widthtype request --height 32 --SetDockType true >"$work/trayer.log" 2>&1 &
pids+=($!)

mode="window shown, no address (no backend stand-in in $build)"
if [ -x "$build/vudazur-backend" ]; then
  key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n'); iv=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  printf 'key=%s\niv=%s\n' "$key" "$iv" >"$home/message.key"
  chmod 600 "$home/message.key"
  "$build/vudazur-backend" --home "$home" --port "$backend_port" --sections resources/demo/sections.json \
    >"$work/backend.log" 2>&1 &
  pids+=($!)
  printf '[param]\nbgip=127.0.0.1\n' >"$home/Vudazuruzorav.ini"
  mode="configured, hidden in the tray (backend stand-in on port $backend_port)"
fi

SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb "$program" --home "$home" --tcp-port "$tcp_port" \
  --http-port "$http_port" --backend-port "$backend_port" --lock-dir "$work/rt" \
  >"$work/program.out" 2>"$work/program.err" &
pid=$!
pids+=($pid)

# Settle: the tray icon docked, the first pull answered, the first tick done.
for _ in $(seq 100); do
  xdotool search --classname VuDazurUzorav >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 5
kill -0 $pid 2>/dev/null || { echo "the program ended early:" >&2; cat "$work/program.err" >&2; exit 1; }

ticks() { awk '{ print $14 + $15 }' /proc/$pid/stat; }
rss_kb() { awk '/^VmRSS/ { print $2 }' /proc/$pid/status; }
switches() {
  # A thread may end while it is listed (the first pull's): it is left out.
  for t in /proc/$pid/task/*; do
    comm=$(tr ' ' '_' <"$t/comm" 2>/dev/null) || continue
    sw=$(awk '/ctxt_switches/ { s += $2 } END { print s }' "$t/status" 2>/dev/null) || continue
    printf '%s %s %s\n' "${t##*/}" "$comm" "$sw"
  done
}

rss0=$(rss_kb); t0=$(ticks); switches >"$work/sw0"
sleep "$seconds"
rss1=$(rss_kb); t1=$(ticks); switches >"$work/sw1"
hwm=$(awk '/^VmHWM/ { print $2 }' /proc/$pid/status)
anon=$(awk '/^RssAnon/ { print $2 }' /proc/$pid/status)
file=$(awk '/^RssFile/ { print $2 }' /proc/$pid/status)
pss=$(awk '/^Pss:/ { print $2 }' /proc/$pid/smaps_rollup 2>/dev/null || echo "?")

echo "window_idle: $mode"
echo "window_idle: idle ${seconds} s, clock ticks per second $(getconf CLK_TCK)"
echo "window_idle: rss_start_kb=$rss0 rss_end_kb=$rss1 rss_peak_kb=$hwm"
echo "window_idle: of the end figure: anonymous_kb=$anon file_backed_kb=$file (shared libraries), pss_kb=$pss"
echo "window_idle: cpu_ticks=$((t1 - t0)) (user+system)"
echo "window_idle: context switches per thread during the idle time:"
join <(sort "$work/sw0") <(sort "$work/sw1") | awk '{ printf "  %-8s %-16s %d\n", $1, $4, $5 - $3 }'
echo "window_idle: resident kB by mapping (largest 30):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anonymous]" }
     /^Rss:/ { rss[name] += $2 }
     END { for (n in rss) if (rss[n] > 0) printf "%8d  %s\n", rss[n], n }' /proc/$pid/smaps | sort -rn | head -30 | sed 's/^/  /'
echo "window_idle: log lines written: $(wc -l <"$home/qmVoiceSrv.log" 2>/dev/null || echo 0)"

kill -TERM $pid
for _ in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
wait $pid && rc=0 || rc=$?
echo "window_idle: exit code after SIGTERM: $rc"

# Reference: the same terminal headless (no Qt), for what the window adds.
SDL_AUDIODRIVER=dummy "$program" --headless --home "$home" --tcp-port "$tcp_port" --http-port "$http_port" \
  --backend-port "$backend_port" --lock-dir "$work/rt" >/dev/null 2>&1 &
hpid=$!
pids+=($hpid)
sleep 5
if kill -0 $hpid 2>/dev/null; then
  echo "window_idle: headless reference: rss_kb=$(awk '/^VmRSS/ { print $2 }' /proc/$hpid/status)" \
    "anonymous_kb=$(awk '/^RssAnon/ { print $2 }' /proc/$hpid/status)"
  kill -TERM $hpid
  wait $hpid 2>/dev/null || true
fi
