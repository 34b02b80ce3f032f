#!/usr/bin/env bash
# Installs what building and testing v16test needs, if it is missing (Debian).
#   bash scripts/deps.sh               the build's packages
#   bash scripts/deps.sh --test        and the tests'
#   bash scripts/deps.sh --screenshot  and scripts/screenshot.sh's
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v ninja >/dev/null || need+=(ninja-build)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The --json report is written with nlohmann-json.
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
if [ "${1:-}" = "--test" ]; then
    command -v clang-format >/dev/null || need+=(clang-format)
    # The trace tests read the bus traces with the logic-analyser tools.
    command -v sigrok-cli >/dev/null || need+=(sigrok-cli)
    command -v vcd2fst >/dev/null || need+=(gtkwave)
    # The report tests read the files as CI servers do: the JSON against its
    # schema, the JUnit file with a JUnit reader (Debian's own python3).
    /usr/bin/python3 -c 'import jsonschema' 2>/dev/null || need+=(python3-jsonschema)
    /usr/bin/python3 -c 'import junitparser' 2>/dev/null || need+=(python3-junitparser)
    # The install test formats the manual page.
    command -v man >/dev/null || need+=(man-db)
fi
if [ "${1:-}" = "--screenshot" ]; then
    # scripts/screenshot.sh: PulseView under a virtual X server, and the
    # tools that size its window and take the picture (not for CI).
    command -v pulseview >/dev/null || need+=(pulseview)
    command -v Xvfb >/dev/null || need+=(xvfb)
    command -v import >/dev/null || need+=(imagemagick)
    command -v xdotool >/dev/null || need+=(xdotool)
fi
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    SUDO=""
    [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
