#!/usr/bin/env bash
# The packaged Prometheus files: promtool accepts the alert rules and the example scrape
# configuration, the rules fire as tests/prometheus/alerts-test.yml expects, and the README
# shows both files exactly as they are.
#
#   tests/prometheus/CheckRules.sh SOURCE_DIR
# Exit 0 passed, 1 failed, 77 skipped (no promtool).
set -euo pipefail
source_dir=$(cd "${1:?SOURCE_DIR}" && pwd)
command -v promtool >/dev/null || { echo "SKIP: promtool is not installed (scripts/setup: prometheus)"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 77; }
py=$(command -v /usr/bin/python3 || command -v python3)  # not a version manager's slow shim
dir=$source_dir/packaging/prometheus
rules=vudazuruzorav-alerts.yml
example=prometheus-example.yml
work=$(mktemp -d /tmp/vz-promtool.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

# check WHAT COMMAND...: COMMAND must exit 0 and print no warning.
check() {
  local what=$1 out; shift
  if ! out=$("$@" 2>&1); then fail "$what:"$'\n'"$out"; return; fi
  if grep -qi warning <<<"$out"; then fail "$what, a warning:"$'\n'"$out"; return; fi
  echo "$what: ok"
}

# As installed: both files in one folder, with a file of targets where the example looks.
cp "$dir/$rules" "$dir/$example" "$work/"
mkdir "$work/vudazuruzorav.d"
printf -- "- targets: ['127.0.0.3:7708']\n  labels:\n    hall: hall-3\n" > "$work/vudazuruzorav.d/hall-3.yml"
sed "s|ALERTS_FILE|$rules|" "$source_dir/tests/prometheus/alerts-test.yml" > "$work/alerts-test.yml"
cd "$work"
check "promtool check rules $rules" promtool check rules "$rules"
check "promtool check config $example" promtool check config "$example"
check "promtool test rules (tests/prometheus/alerts-test.yml)" promtool test rules alerts-test.yml

# The README's yaml blocks in its Prometheus section are the two files, each once.
"$py" - "$source_dir/README.md" "$dir/$example" "$dir/$rules" <<'PY' || failed=1
import re, sys
readme = open(sys.argv[1], encoding="utf-8").read()
m = re.search(r"^## Watching many terminals: Prometheus\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
if not m:
    sys.exit("FAILED: README.md has no section '## Watching many terminals: Prometheus'")
blocks = re.findall(r"^```yaml\n(.*?)^```\n", m.group(1), re.S | re.M)
bad = False
for path in sys.argv[2:]:
    text = open(path, encoding="utf-8").read()
    n = blocks.count(text)
    if n != 1:
        bad = True
        print("FAILED: README.md's Prometheus section shows %s %d times verbatim (expected once); its yaml blocks: %d"
              % (path.rsplit("/", 1)[-1], n, len(blocks)), file=sys.stderr)
if len(blocks) != 2:
    bad = True
    print("FAILED: expected 2 yaml blocks in README.md's Prometheus section, got %d" % len(blocks), file=sys.stderr)
if bad:
    sys.exit(1)
print("README.md shows both files verbatim: ok")
PY
exit "$failed"
