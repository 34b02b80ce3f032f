#!/usr/bin/env bash
# Builds v16test and starts it on its simulated board. Options are passed on
# to the simulated platform (see --help), e.g. scripts/run.sh --bus lab
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build --target v16test; } >"$log" 2>&1; then
    cat "$log"
    echo "v16test: the build failed" >&2
    exit 1
fi
rm -f "$log"
trap - EXIT
exec ./build/v16test "$@"
