#!/usr/bin/env bash
# The SCSI decoder's speed and its clean end, on the trace of one pass of
# the automatic test: sigrok-cli with this decoder against sigrok-cli with
# the stock `parallel` decoder watching the same 18 lines (no clock: it
# wakes on every change of any line; its channel count raised from 8 to 18,
# nothing else changed), and against the VCD input alone (a decoder that
# never wakes). Then the trace decoded DECODER_RUNS times (default 10), each
# of which must end with status 0.
#   bash scripts/bench_decoder.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${DECODER_RUNS:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/v16test-decoder-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
bash scripts/deps.sh --test
export SIGROKDECODE_DIR=$PWD/decoders

# One pass of the automatic test, traced.
printf '4' | "$build/v16test" --passes 1 --trace "$work/pass.vcd" >/dev/null 2>&1
echo "trace of one pass: $(du -m "$work/pass.vcd" | cut -f1) MB, $(grep -c '^#' "$work/pass.vcd") changes"

# The stock decoder with 18 data lines, under another id so that both load.
mkdir -p "$work/dec/parallel18"
cp /usr/share/libsigrokdecode/decoders/parallel/__init__.py "$work/dec/parallel18/"
sed -e 's/^NUM_CHANNELS = 8$/NUM_CHANNELS = 18/' -e "s/id = 'parallel'/id = 'parallel18'/" \
    /usr/share/libsigrokdecode/decoders/parallel/pd.py >"$work/dec/parallel18/pd.py"
grep -q '^NUM_CHANNELS = 18$' "$work/dec/parallel18/pd.py"
# A decoder that never wakes: the cost of reading the VCD into samples.
mkdir -p "$work/dec/nowake"
printf "'''Never wakes.'''\nfrom .pd import Decoder\n" >"$work/dec/nowake/__init__.py"
cat >"$work/dec/nowake/pd.py" <<'PD'
import sigrokdecode as srd
class Decoder(srd.Decoder):
    api_version = 3
    id = 'nowake'
    name = 'nowake'
    longname = 'Never wakes'
    desc = 'Waits for nothing.'
    license = 'mit'
    inputs = ['logic']
    outputs = []
    channels = ({'id': 'd0', 'name': 'D0', 'desc': 'A line'},)
    annotations = ()
    def reset(self):
        pass
    def start(self):
        pass
    def decode(self):
        while True:
            self.wait({'skip': 1 << 40})
PD
map=""
k=0
for line in DB0 DB1 DB2 DB3 DB4 DB5 DB6 DB7 DBP BSY SEL ATN MSG CD IO REQ ACK RST; do
    map+=":d$k=$line"
    k=$((k + 1))
done

seconds() { # the wall time of a command, its status ignored (the stock decoder's ends in a fault)
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    echo "$t0 $t1" | awk '{ printf "%.2f", $2 - $1 }'
}
input=$(SIGROKDECODE_DIR=$work/dec seconds sigrok-cli -i "$work/pass.vcd" -I vcd -P nowake:d0=DB0)
stock=$(SIGROKDECODE_DIR=$work/dec seconds sigrok-cli -i "$work/pass.vcd" -I vcd \
    -P "parallel18$map" -A parallel18)
ours=$(seconds sigrok-cli -i "$work/pass.vcd" -I vcd -P scsi -A scsi)
echo "sigrok-cli, VCD input alone (a decoder that never wakes): $input s"
echo "sigrok-cli -P parallel (18 lines, no clock): $stock s"
echo "sigrok-cli -P scsi (every row): $ours s"
awk -v a="$ours" -v b="$stock" 'BEGIN { printf "scsi / parallel: %.2f (goal <= 1.5)\n", a / b }'

# Ten decodings in a row, each to the end with status 0.
failed=0
for i in $(seq "$runs"); do
    status=0
    sigrok-cli -i "$work/pass.vcd" -I vcd -P scsi -A scsi=warnings >"$work/out.txt" 2>&1 || status=$?
    if [ $status != 0 ] || grep -q 'Fatal Python error\|Traceback' "$work/out.txt"; then
        echo "decoding $i ended with status $status: $(head -3 "$work/out.txt")"
        failed=$((failed + 1))
    fi
done
echo "decodings of the one-pass trace ending with status 0: $((runs - failed)) of $runs"
[ $failed = 0 ]
