#!/usr/bin/env bash
# Builds the benchmarks (Release) into build-bench/ and prints the figures:
# the port path and whole commands in-process (Google Benchmark), then the
# real program driven from its keyboard: the l loop, the automatic test, and
# two programs on one shared bus, and how fast a target asleep in target mode
# answers a command; last, the SCSI decoder against sigrok's stock decoder on
# one pass's trace (scripts/bench_decoder.sh). BENCH_SECONDS sets the wall time of each driven run
# (default 2). The machine's other load moves the two-program figures: pin
# the whole script (taskset -c A,B,C bash scripts/bench.sh) and repeat it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
secs=${BENCH_SECONDS:-2}
out=build-bench

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DV16_BENCH=ON >/dev/null
cmake --build "$out" -j "$(nproc)" --target v16test port_bench drive bus_latency >/dev/null

echo "== machine: $(nproc) processors =="

echo "== port path, phase check and whole commands, in-process =="
"$out/port_bench" --benchmark_min_time=0.5 --benchmark_out="$out/port_bench.csv" \
    --benchmark_out_format=csv
# The phase check alone: the step with its preparation, less the preparation,
# plus the Interrupt Register read that the preparation ends with.
awk -F, '
    /^"BM_IsrStep"/ { step = $4 }
    /^"BM_IsrSetup"/ { prep = $4 }
    /^"BM_StatusReadPending"/ { rd = $4 }
    END { if (step && prep) printf "phase check on a completed step: %.0f ns\n", step - prep + rd }
' "$out/port_bench.csv"

drive() { "$out/drive" "$out/v16test" "$@"; }

echo "== l loop, in-process, one processor =="
for rw in r w; do
    for mode in async sync; do
        drive --cpus 1 loop "$rw" "$mode" "$secs" 4094
    done
done

echo "== automatic test, in-process, one processor =="
drive --cpus 1 autotest "$secs"

echo "== two programs on one shared bus, each on a processor of its own =="
drive --cpus 2 --pin cross-idle "$secs"
drive --cpus 2 --pin cross-loop "$secs"
drive --cpus 2 --pin cross-autotest "$secs"
echo "== the same on 2 processors the scheduler shares out, and unrestricted =="
drive --cpus 2 cross-loop "$secs"
drive --cpus 2 cross-autotest "$secs"
drive cross-loop "$secs"

echo "== target mode asleep: CPU while it waits, answer to a command =="
"$out/bus_latency" "$out/v16test" --cpus 2 300 10

echo "== the SCSI decoder on the trace of one automatic-test pass =="
bash scripts/bench_decoder.sh "$out"
