#!/usr/bin/env bash
# The reports of a long failing run: the automatic test with the transfer
# counter fault (every pass fails its counter test), each failure prompt
# answered with a space from the input, for 5,000 and 20,000 failed passes.
# Prints the JSON report's size for each run, and the program's resident
# memory at failed pass 1,000 and at the last one. About three minutes.
# REPORT_PASSES="N1 N2" sets the passes of the two runs.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j 4 --target v16test >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

/usr/bin/python3 - "$out/v16test" "$dir" ${REPORT_PASSES:-5000 20000} <<'EOF'
import os, subprocess, sys, time

program, folder, counts = sys.argv[1], sys.argv[2], [int(n) for n in sys.argv[3:]]

def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

sizes = {}
for n in counts:
    path = os.path.join(folder, "run-%d.json" % n)
    p = subprocess.Popen([program, "--fault", "count-bit", "--json", path],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(b"4")
    p.stdin.flush()
    started = time.time()
    seen, rss_1000, rss_end, tail = 0, 0, 0, b""
    # Each failed pass ends at the prompt: a space goes on, q at the last.
    while seen < n:
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            raise SystemExit("the program ended early")
        text = tail + chunk
        new = text.count(b"space bar to continue or q to quit")
        tail = text[-40:] if not new else text[text.rindex(b"quit") + 4:]
        for _ in range(new):
            seen += 1
            if seen == min(1000, n):
                rss_1000 = rss_kib(p.pid)
            if seen == n:
                rss_end = rss_kib(p.pid)
            p.stdin.write(b" " if seen < n else b"q")
        p.stdin.flush()
    p.stdin.close()
    while os.read(p.stdout.fileno(), 65536):
        pass
    status = p.wait()
    sizes[n] = os.path.getsize(path)
    print("%6d failed passes: JSON %8d bytes, RSS %6d KiB at failed pass 1000, %6d KiB at %d "
          "(growth %+d KiB), %.0f s, status %d"
          % (n, sizes[n], rss_1000, rss_end, n, rss_end - rss_1000, time.time() - started, status))
if len(counts) == 2:
    a, b = sizes[counts[0]], sizes[counts[1]]
    print("JSON sizes differ by %.1f %%" % (100.0 * abs(b - a) / a))
EOF
