#!/usr/bin/env bash
# Runs the README's quick start as a user pastes it, in a folder of its own
# where `build` is the build under test: every command after the two set-up
# commands (which CI runs on its own: scripts/deps.sh, then the build this
# test belongs to), with the shared bus renamed so that no other run's bus is
# met. Each command's status line must say 0, and what the commands promise
# must be there: the target's served commands, the reports with their labels,
# a transcript without control sequences.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/v16test-quickstart-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The quick start's commands: its indented lines (a line that ends in a
# backslash goes on in the next, as bash reads it).
commands=$(awk '/^## Quick start/ { on = 1; next } /^## / { on = 0 } on && /^    / { print substr($0, 5) }' \
    "$src/README.md")
[ -n "$commands" ] || fail "the README has no quick start"
grep -qx 'bash scripts/deps.sh' <<<"$commands" || fail "no deps.sh set-up command"
grep -qx 'cmake -S . -B build -G Ninja && cmake --build build' <<<"$commands" || fail "no build command"
run=$(grep -v -e '^bash scripts/deps.sh$' -e '^cmake ' <<<"$commands" | sed "s/--bus lab/--bus qs$$/g")

cd "$work"
ln -s "$build" build
printf '%s\n' "$run" >quickstart.sh
out=$(timeout 100 bash quickstart.sh 2>&1) || fail "the quick start ended with $?: $out"

# Every status line says 0, and there are the four the quick start echoes.
statuses=$(grep -c 'status ' <<<"$out" || true)
[ "$statuses" = 4 ] || fail "expected 4 status lines: $out"
if grep 'status ' <<<"$out" | grep -qv 'status 0$'; then fail "a command failed: $out"; fi

grep -q "number IO's = " target.txt || fail "the target served nothing: $(tail -c 2000 target.txt)"
grep -q 'Status and Message ... good' initiator.txt || fail "the initiator's Read(6) did not pass"
python3 - <<'PY' || fail "the station's reports"
import json, sys
doc = json.load(open("run.json"))
assert doc["labels"] == {"serial": "SN-0042", "station": "bench-1"}, doc["labels"]
assert doc["ended_by"] == "passes" and doc["exit_status"] == 0, doc["ended_by"]
assert doc["stats"]["passes"] == 100, doc["stats"]
xml = open("report.xml").read()
assert 'name="label.serial" value="SN-0042"' in xml, "no label in the JUnit report"
PY
if LC_ALL=C grep -q $'[\x01-\x09\x0b-\x1f]' transcript.txt; then fail "control bytes in the transcript"; fi
grep -q 'pass count      =           99 d' transcript.txt || fail "the transcript lacks pass 100"
echo "the README's quick start works as written"
