#!/usr/bin/env bash
# Makes docs/read6-pulseview.png: one Read(6) against the built-in peer, traced
# by the program and shown in PulseView with the project's SCSI decoder
# (the command, its data, status and message, bus free). PulseView runs
# under Xvfb and ImageMagick's import takes the picture. Installs what it
# needs (Debian); not part of CI.
#
#   bash scripts/screenshot.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/read6-pulseview.png}

bash scripts/deps.sh --screenshot
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j4 --target v16test >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/v16test-screenshot-XXXXXX")
xvfb_pid=""
pv_pid=""
cleanup() {
    # PulseView writes its settings as it goes: it has ended before its
    # folder is removed.
    [ -n "$pv_pid" ] && { kill "$pv_pid" 2>/dev/null; wait "$pv_pid" 2>/dev/null; } || true
    [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
    rm -rf "$work"
}
trap cleanup EXIT

# A block of 16 bytes, so that the data phase does not crowd out the rest:
# the setup's block size (b) and the peer's must match.
printf 'sb16\nqe08\n q' | build/v16test --peer 2:16 --trace "$work/read6.vcd" >"$work/screen.txt"
grep -q 'Status and Message ... good' "$work/screen.txt" || {
    echo "screenshot: the Read(6) did not complete" >&2
    exit 1
}

# The picture shows the command from its arbitration to bus free, at a zoom
# at which every row of the decoder reads whole (the command's label, the
# status and message phases by name, about 215 pixels a microsecond): the
# trace is cut to start in the bus free just before the arbitration (the
# lines' levels at that moment, then every change, its time less the cut),
# and the window is as wide as that takes, with about 110 pixels for the
# channel names and the margin.
bsy_ns=$(awk '$1 == "$var" && $5 == "BSY" { id = $4 }
              /^#/ { t = substr($0, 2) }
              id != "" && $0 == "1" id { print t; exit }' "$work/read6.vcd")
end_ns=$(grep '^#' "$work/read6.vcd" | tail -1 | tr -d '#')
[ -n "$bsy_ns" ] && [ -n "$end_ns" ] || { echo "screenshot: no arbitration in the trace" >&2; exit 1; }
from_ns=$((bsy_ns > 400 ? bsy_ns - 400 : 0))
width=$(awk -v a="$from_ns" -v b="$end_ns" 'BEGIN { w = 110 + (b - a) * 0.215; print 100 * int(w / 100 + 1) }')
awk -v from="$from_ns" '
    !body { print; if ($1 == "$enddefinitions") body = 1; next }
    /^#/ { t = substr($0, 2) + 0
           if (t >= from) {
               if (!cut) { print "#0"; print "$dumpvars"; for (id in level) print level[id] id
                           print "$end"; cut = 1 }
               if (t > from) print "#" (t - from)
           }
           next }
    /^\$/ { next }
    t < from { level[substr($0, 2)] = substr($0, 1, 1); next }
    { print }' "$work/read6.vcd" >"$work/cut.vcd"
mv "$work/cut.vcd" "$work/read6.vcd"
scale=$(awk -v a="$from_ns" -v b="$end_ns" -v w="$width" 'BEGIN { printf "%.3e", (b - a) * 1e-9 / (w - 110) }')
lines=(DB0 DB1 DB2 DB3 DB4 DB5 DB6 DB7 DBP BSY SEL ATN MSG CD IO REQ ACK RST)
{
    echo "[General]"
    echo "decode_signals=1"
    echo "views=1"
    for l in "${lines[@]}"; do
        printf '\n[%s]\nname=%s\nenabled=true\n' "$l" "$l"
    done
    printf '\n[decode_signal0]\nname=SCSI\nenabled=true\ndecoders=1\n'
    printf 'decoder0\\id=scsi\ndecoder0\\visible=true\ndecoder0\\options=0\n'
    printf 'channels=%d\n' "${#lines[@]}"
    for k in "${!lines[@]}"; do
        printf 'channel%d\\name=%s\nchannel%d\\initial_pin_state=2\nchannel%d\\assigned_signal_name=%s\n' \
            "$k" "${lines[$k]}" "$k" "$k" "${lines[$k]}"
    done
    # Zoomed so that the whole command fills the width (seconds per pixel).
    printf '\n[view0]\nscale=%s\n' "$scale"
} >"$work/read6.pvs"

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 ${width}x1500x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
sleep 1
export DISPLAY=$display
# The decoder of this checkout, which the picture shows.
export SIGROKDECODE_DIR=$PWD/decoders
HOME=$work pulseview -i "$work/read6.vcd" -I vcd -s "$work/read6.pvs" >"$work/pv.log" 2>&1 &
pv_pid=$!
win=""
for _ in $(seq 1 60); do
    win=$(xdotool search --onlyvisible --name 'PulseView' 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.5
done
[ -n "$win" ] || {
    echo "screenshot: no PulseView window" >&2
    cat "$work/pv.log" >&2
    exit 1
}
xdotool windowsize "$win" "$width" 1500 windowmove "$win" 0 0
sleep 3 # the import and the decode
import -window root "$work/shot.png"
mkdir -p "$(dirname "$out")"
# The window without the empty space below the decoder's rows.
convert "$work/shot.png" -crop ${width}x1180+0+0 +repage -strip "$out"
echo "wrote $out"
