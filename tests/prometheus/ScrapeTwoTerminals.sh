#!/usr/bin/env bash
# Two headless terminals and Debian's Prometheus in a network namespace of their own: Prometheus
# scrapes both status listeners (each target with its `hall` label, the packaged alert rules
# loaded), a call goes to hall A over TCP and one to hall B over HTTP, and the query API must
# report each announcement played on its terminal, with the right origin, and both targets up.
#
#   tests/prometheus/ScrapeTwoTerminals.sh BUILD_DIR SOURCE_DIR
# Exit 0 passed, 1 failed, 77 skipped (not root, or no prometheus/curl).
set -euo pipefail
build=$(cd "${1:?BUILD_DIR}" && pwd)
source_dir=$(cd "${2:?SOURCE_DIR}" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (a network namespace of its own)"
command -v prometheus >/dev/null || skip "prometheus is not installed (scripts/setup)"
for tool in curl python3 ip unshare; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
# Debian's python3 when there is one: a version manager's shim takes a second to start.
py=$(command -v /usr/bin/python3 || command -v python3)

# The fixed ports below are free only in a namespace of our own: the script runs itself again
# inside one; every process it starts lives and dies there.
if [ -z "${VZ_PROM_NETNS:-}" ]; then
  exec env VZ_PROM_NETNS=1 unshare -n -- "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/vz-prometheus.XXXXXX)
pids=()
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  for f in "$work"/prometheus.log "$work"/A/err "$work"/B/err; do
    [ -f "$f" ] && { echo "---- $f (last 40 lines)" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# make_wavs FOLDER CODE...: FOLDER/CODE.wav, 44.1 kHz 16-bit mono, 150 ms, each at a level of its own.
make_wavs() {
  "$py" - "$@" <<'PY'
import struct, sys, wave
for i, code in enumerate(sys.argv[2:]):
    with wave.open("%s/%s.wav" % (sys.argv[1], code), "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
        w.writeframes(struct.pack("<h", 2000 + 1000 * i) * (44100 * 150 // 1000))
PY
}

# start_terminal NAME TCP HTTP STATUS BACKEND: a terminal with the clips of "4002 role=1 seat=1012"
# and the tests' message key in $work/NAME, its sound in NAME/out.raw (SDL's disk driver).
start_terminal() {
  local home=$work/$1
  mkdir -p "$home/voice" "$home/run"; chmod 700 "$home/run"
  make_wavs "$home/voice" pleaseto1 MachineNum 0 1 2
  (umask 077; printf 'key=2b7e151628aed2a6abf7158809cf4f3c\niv=000102030405060708090a0b0c0d0e0f\n' > "$home/message.key")
  XDG_RUNTIME_DIR=$home/run SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$home/out.raw \
    "$build/vudazuruzoravd" --home "$home" --lock-dir "$home/run" --tcp-port "$2" --http-port "$3" \
    --status-listen "127.0.0.1:$4" --backend-port "$5" > "$home/out" 2> "$home/err" &
  pids+=($!)
}
start_terminal A 7706 7707 7708 7709
start_terminal B 7716 7717 7718 7719

cat > "$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $source_dir/packaging/prometheus/vudazuruzorav-alerts.yml
scrape_configs:
  - job_name: vudazuruzorav
    static_configs:
      - targets: ['127.0.0.1:7708']
        labels:
          hall: A
      - targets: ['127.0.0.1:7718']
        labels:
          hall: B
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address=127.0.0.1:9090 > "$work/prometheus.log" 2>&1 &
pids+=($!)

# wait_until SECONDS WHAT COMMAND...: runs COMMAND every 0.2 s until it succeeds.
wait_until() {
  local limit=$1 what=$2; shift 2
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || fail "expected $what within $limit s"
    sleep 0.2
  done
}
wait_until 20 "terminal A's status listener" curl -sf http://127.0.0.1:7708/metrics
wait_until 20 "terminal B's status listener" curl -sf http://127.0.0.1:7718/metrics
wait_until 20 "terminal A's TCP port" bash -c 'exec 3<>/dev/tcp/127.0.0.1/7706'
wait_until 20 "terminal B's HTTP port" bash -c 'exec 3<>/dev/tcp/127.0.0.1/7717'
wait_until 30 "Prometheus ready" curl -sf http://127.0.0.1:9090/-/ready
echo "$SECONDS s: both terminals listen, Prometheus ready"

"$build/vudazur-send" --home "$work/A" --port 7706 4002 role=1 seat=1012 ||
  fail "vudazur-send over TCP to terminal A"
"$build/vudazur-send" --home "$work/B" --port 7717 --http 4002 role=1 seat=1012 ||
  fail "vudazur-send over HTTP to terminal B"

# query PROMQL: the result as sorted lines "hall instance value".
query() {
  curl -sf http://127.0.0.1:9090/api/v1/query --data-urlencode "query=$1" | "$py" -c '
import json, sys
r = json.load(sys.stdin)
assert r["status"] == "success", r
print("\n".join(sorted("%s %s %s" % (s["metric"].get("hall", "-"), s["metric"].get("instance", "-"), s["value"][1])
                        for s in r["data"]["result"])))'
}
checks=(
  'up{job="vudazuruzorav"}|A 127.0.0.1:7708 1
B 127.0.0.1:7718 1'
  'sum by (hall, instance) (vudazur_announcements_total{outcome="played"})|A 127.0.0.1:7708 1
B 127.0.0.1:7718 1'
  'sum by (hall, instance) (vudazur_announcements_total{origin="tcp",outcome="played"})|A 127.0.0.1:7708 1
B 127.0.0.1:7718 0'
  'sum by (hall, instance) (vudazur_announcements_total{origin="http",outcome="played"})|A 127.0.0.1:7708 0
B 127.0.0.1:7718 1'
  'sum by (hall, instance) (vudazur_announcements_total{outcome!="played"})|A 127.0.0.1:7708 0
B 127.0.0.1:7718 0'
)
end=$((SECONDS + 60))
for check in "${checks[@]}"; do
  q=${check%%|*} want=${check#*|}
  until got=$(query "$q") && [ "$got" = "$want" ]; do
    ((SECONDS < end)) || fail "expected the query $q to give
$want
got
${got:-nothing}"
    sleep 0.5
  done
  echo "$SECONDS s: $q: ok"
done

# The packaged alert rules loaded and evaluated without an error, and none fires.
rules=$(curl -sf http://127.0.0.1:9090/api/v1/rules) || fail "no answer from /api/v1/rules"
"$py" -c '
import json, sys
groups = json.load(sys.stdin)["data"]["groups"]
rules = [r for g in groups for r in g["rules"]]
bad = [(r["name"], r.get("health"), r.get("lastError")) for r in rules if r.get("health") != "ok" or r.get("state") not in ("inactive", None)]
if not rules or bad:
    sys.exit("rules: %d loaded, not ok or active: %s" % (len(rules), bad))
print("%d alert rules loaded, all ok and inactive" % len(rules))' <<<"$rules" || fail "the alert rules (above)"
echo "passed in $SECONDS s"
