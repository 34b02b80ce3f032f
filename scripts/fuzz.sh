#!/usr/bin/env bash
# Longer runs of the key-stream fuzz test and the kill test than the suite's,
# under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
#
#   bash scripts/fuzz.sh [--runs N | --seconds S] [--kill-trials N] [--seed K] [--normal]
#   bash scripts/fuzz.sh --flip N [--seed K] [--normal]
#
# --runs N       seeds per setting (built-in peer, empty bus, each fault); default 500
# --seconds S    instead: run seeds for S seconds per setting
# --kill-trials  trials of the kill test and of the report files' kill test
#                (default 200; 0 skips them)
# --seed K       first seed of both (default: taken from the clock, and printed)
# Also runs the random bus objects of the hostile-object test (twice --runs of them),
# and the scripts whose typed-ahead byte stops a loop or the automatic test, each
# twice --runs times, 25 at once (each run must reach the same prompts).
# --normal       use the normal build (build/) instead of the sanitizers
# --flip N       a mode of its own: only N runs of two programs on one bus whose
#                live object has bytes flipped at random moments (each must end
#                by itself: 0, 1, or 2 with the message of a damaged object)
# A failing stream is saved as /tmp/v16test-fuzz-SEED.keys; rerun it with
#   build-asan/v16test [its options] < /tmp/v16test-fuzz-SEED.keys
set -euo pipefail
cd "$(dirname "$0")/.."
runs=500 seconds=0 trials=200 seed=$(( $(date +%s) % 1000000 )) dir=build-asan flip=0
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --kill-trials) trials=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --normal) dir=build; shift ;;
    --flip) flip=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N | --seconds S] [--kill-trials N] [--seed K] [--normal] | --flip N [--seed K] [--normal]" >&2; exit 2 ;;
    esac
done
bash scripts/deps.sh
if [ "$dir" = build-asan ]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DV16_SANITIZE=ON -DV16_BENCH=OFF >/dev/null
else
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target e2e_fuzz_test e2e_kill_test e2e_files_test e2e_busobject_test e2e_script_test v16test >/dev/null
echo "seed $seed, $dir"
if [ "$flip" -gt 0 ]; then
    start=$(date +%s)
    status=0
    FLIP_RUNS=$flip FLIP_SEED=$seed "$dir/e2e_fuzz_test" --gtest_brief=1 \
        --gtest_filter='FuzzSharedBus.BytesFlippedInALiveObjectEndCleanly' || status=1
    echo "flip: $flip runs, $(( $(date +%s) - start )) s, $([ $status = 0 ] && echo clean || echo FAILED)"
    exit $status
fi
export FUZZ_SEED=$seed FUZZ_RUNS=$runs FUZZ_SECONDS=$seconds KILL_SEED=$seed KILL_TRIALS=$trials
start=$(date +%s)
status=0
# One setting per process, as many at once as there are processors.
settings=$("$dir/e2e_fuzz_test" --gtest_list_tests | grep -c 'KeyStreamsEndCleanly/')
seq 0 $((settings - 1)) | xargs -P "$(nproc)" -I{} sh -c \
    '"$0"/e2e_fuzz_test --gtest_filter="EverySetting/Fuzz.KeyStreamsEndCleanly/{}" --gtest_brief=1 \
        > /tmp/v16test-fuzz-setting-{}.log 2>&1 || { cat /tmp/v16test-fuzz-setting-{}.log; exit 1; }' \
    "$dir" || status=1
"$dir/e2e_fuzz_test" --gtest_filter='FuzzSharedBus.*' --gtest_brief=1 || status=1
if [ "$trials" -gt 0 ]; then
    "$dir/e2e_kill_test" --gtest_brief=1 || status=1
    "$dir/e2e_files_test" --gtest_brief=1 --gtest_filter='FilesE2E.NoStrayFileWhateverEndsTheRun' ||
        status=1
fi
HOSTILE_SEEDS=$(( runs > 0 ? runs * 2 : 1000 )) "$dir/e2e_busobject_test" --gtest_brief=1 \
    --gtest_filter='HostileObject.RandomDeviceStatesAreRefusedOrSafe' || status=1
SAME_RUNS=$(( runs > 0 ? runs * 2 : 1000 )) "$dir/e2e_script_test" --gtest_brief=1 \
    --gtest_filter='ScriptE2E.TypedAheadStopGoesToTheSamePromptsEveryTime' || status=1
TARGET_STOP_RUNS=$(( runs > 0 ? runs / 10 + 12 : 100 )) "$dir/e2e_script_test" --gtest_brief=1 \
    --gtest_filter='ScriptE2E.TargetModeStopGoesToTheSamePromptsEveryTime' || status=1
echo "fuzz: $([ "$seconds" -gt 0 ] && echo "$seconds s" || echo "$runs seeds") per setting, kill: $trials trials, $(( $(date +%s) - start )) s, $([ $status = 0 ] && echo clean || echo FAILED)"
[ $status = 0 ] && rm -f /tmp/v16test-fuzz-setting-*.log
exit $status
