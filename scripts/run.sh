#!/usr/bin/env bash
# Builds v16test and starts it on its simulated board. Options are passed on
# to the simulated platform (see --help), e.g. scripts/run.sh --bus lab
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target v16test >/dev/null
exec ./build/v16test "$@"
