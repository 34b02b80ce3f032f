#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses what it installed as a
# user would: the program from bin/, its manual page through man, and the
# SCSI decoder found by sigrok-cli in the prefix's data folder, named in
# XDG_DATA_DIRS as a prefix other than the default needs, without
# SIGROKDECODE_DIR; and, as root, the default prefix found without it.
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

# Without XDG_DATA_DIRS, sigrok-cli looks only in the XDG search path's
# default folders, /usr/local/share and /usr/share: the decoder installed to
# another prefix is not found, the one installed to the default prefix is.
# Tried in a mount namespace of its own, over an empty /usr/local, so that
# the machine's own /usr/local is neither seen nor touched; that takes root.
if [ "$(id -u)" = 0 ] &&
    unshare -m --propagation private mount -t tmpfs tmpfs /usr/local 2>/dev/null; then
    unshare -m --propagation private env -u XDG_DATA_DIRS bash -s "$build" "$prefix" <<'INNER' ||
set -euo pipefail
build=$1 prefix=$2
mount -t tmpfs tmpfs /usr/local
if grep -q '^ *scsi ' <<<"$(sigrok-cli -L)"; then
    echo "sigrok-cli found a decoder of another prefix without XDG_DATA_DIRS" >&2; exit 1
fi
cmake --install "$build" --prefix /usr/local >/dev/null
grep -q '^ *scsi ' <<<"$(sigrok-cli -L)" || { echo "the default prefix's decoder is not listed" >&2; exit 1; }
grep -q 'Command READ(6)' <<<"$(sigrok-cli -i "$prefix/trace.vcd" -I vcd -P scsi -A scsi=info 2>&1)" ||
    { echo "the default prefix's decoder decodes nothing" >&2; exit 1; }
INNER
        fail "the decoder in the default prefix, without XDG_DATA_DIRS"
else
    echo "not checked: the default prefix without XDG_DATA_DIRS (needs root and a mount namespace)"
fi
echo "installed program, manual page and decoder work"
