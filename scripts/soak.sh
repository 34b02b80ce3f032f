#!/usr/bin/env bash
# Soak test: the automatic test across two programs on one shared bus for a
# given time (default 600 s), built as Release in build-bench/. Prints the
# passes, the failed passes, the commands the target served, and both
# programs' resident memory and descriptor counts at the start and the end.
#
#   bash scripts/soak.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
bash scripts/deps.sh
out=build-bench
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DV16_BENCH=ON >/dev/null
cmake --build "$out" -j "$(nproc)" --target v16test soak >/dev/null
"$out/soak" "$out/v16test" "$secs"
