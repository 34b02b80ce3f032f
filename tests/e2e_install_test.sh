#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses what it installed as a
# user would: the program from bin/, its manual page through man, and the
# SCSI decoder found by sigrok-cli in the prefix's data folder (the XDG search
# path, as for /usr/local/share) without SIGROKDECODE_DIR.
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/v16test-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" || fail "install: $(cat "$prefix/install.log")"
for f in bin/v16test share/man/man1/v16test.1 share/libsigrokdecode/decoders/scsi/pd.py \
         share/libsigrokdecode/decoders/scsi/selection.py share/libsigrokdecode/decoders/scsi/transfer.py \
         share/libsigrokdecode/decoders/scsi/tables.py \
         share/libsigrokdecode/decoders/scsi/__init__.py share/v16test/v16test-run.schema.json; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done

# The installed program runs, and a Read(6) with a trace and both reports.
cd "$prefix"
version=$("$prefix/bin/v16test" --version)
grep -qx 'v16test [0-9.]*' <<<"$version" || fail "--version: $version"
status=0
printf 'e08\n q' | "$prefix/bin/v16test" --trace trace.vcd --json run.json --junit report.xml \
    >screen.txt 2>err.txt || status=$?
[ $status = 0 ] || fail "Read(6) ended with status $status: $(cat err.txt)"
grep -q 'Status and Message ... good' screen.txt || fail "no good status on the screen"
[ -s run.json ] && [ -s report.xml ] || fail "reports missing"

# The manual page formats without a warning and holds what it promises.
page=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/v16test.1" 2>man-err.txt) || fail "man -l"
[ ! -s man-err.txt ] || fail "man warnings: $(cat man-err.txt)"
for piece in 'EXIT STATUS' '--json FILE' '--junit FILE' 'MENUS' 'EXAMPLES' 'FILES' \
             "$version"; do
    grep -qF -- "$piece" <<<"$page" || fail "manual page lacks '$piece'"
done

# Every fault that --help lists is in the manual page too (read in its source,
# where no line break falls inside a name).
source=$(sed 's/\\-/-/g' "$prefix/share/man/man1/v16test.1")
for fault in $("$prefix/bin/v16test" --help | sed -n 's/^    \([a-z][a-z0-9-]*\)  .*/\1/p'); do
    grep -qF -- "$fault" <<<"$source" || fail "manual page lacks the fault '$fault'"
done

# sigrok-cli loads the installed decoder from the prefix's data folder and
# decodes the installed program's trace.
unset SIGROKDECODE_DIR
listed=$(XDG_DATA_DIRS="$prefix/share" sigrok-cli -L)
grep -q '^ *scsi ' <<<"$listed" || fail "sigrok-cli does not list scsi"
decoded=$(XDG_DATA_DIRS="$prefix/share" sigrok-cli -i trace.vcd -I vcd -P scsi -A scsi=info 2>&1) ||
    fail "sigrok-cli: $decoded"
grep -q 'Command READ(6)' <<<"$decoded" || fail "no READ(6) decoded: $decoded"
echo "installed program, manual page and decoder work"
