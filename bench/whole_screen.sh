#!/usr/bin/env bash
# A whole-screen change at 1920x1080, in one colour and textured, until the viewer's window shows
# its last tile, the project's viewer and TigerVNC's in turns (see BM_WholeScreenChange): once on
# the machine as it is, once with a busy loop on every core. Prints each run with the machine's load
# and the viewer's CPU per change.
#   bench/whole_screen.sh [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ "${1:-}" = "--build" ]; then build=$2; fi
bench="$build/bench/ui_viewer_session_bench"
echo "idle: load at start $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" --benchmark_filter=WholeScreenChange
loops=()
stop_loops() { if [ ${#loops[@]} -gt 0 ]; then kill "${loops[@]}" 2>/dev/null || true; fi; }
trap stop_loops EXIT
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  loops+=($!)
done
sleep 5
echo "loaded ($(nproc) busy loops): load at start $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" --benchmark_filter=WholeScreenChange
echo "load at end $(cut -d' ' -f1-3 /proc/loadavg)"
