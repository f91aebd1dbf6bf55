#!/usr/bin/env bash
# The built-in main window at rest (BM_WindowAtRest of ui_window_bench: signed in, the computers
# tab with the account's computers, hosting on, no input; 10 s for the start, then 30 s of rest) on
# a private 1920x1080 Xvfb: each run's CPU share of one core and frames at rest and the CPU its start
# took, then the medians. Target: under 1 % of a core at rest.
#   bench/window_idle.sh [--build DIR] [--runs N]
# --build names another build to measure, for example a build of main for the figures before a
# change (the benchmark is built with the project: DIR/bench/ui_window_bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench/window_idle.sh [--build DIR] [--runs N]" >&2; exit 2 ;;
  esac
done
bench="$build/bench/ui_window_bench"
[ -x "$bench" ] || { echo "no $bench: build the benchmarks there first" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# A display number no other server holds; a server that lost a race for it is tried again.
for display in $(seq 140 199); do
  [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ] && continue
  Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
  kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$display" ] && break
  xvfb_pid=
done
[ -n "$xvfb_pid" ] || { echo "Xvfb did not start; see $work/xvfb.log" >&2; exit 1; }
echo "screen :$display, $bench, load at start $(cut -d' ' -f1-3 /proc/loadavg)"

cpu=()
start=()
for run in $(seq "$runs"); do
  DISPLAY=":$display" "$bench" --benchmark_filter=BM_WindowAtRest --benchmark_format=json \
    --benchmark_out="$work/run$run.json" >/dev/null 2>"$work/run$run.err" || { cat "$work/run$run.err" >&2; exit 1; }
  line=$(python3 -c 'import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
print("%.2f %.0f %.0f %.0f" % (b.get("cpu_percent", 0), b.get("frames_per_30s", 0), b.get("first_frame_ms", 0),
                            b.get("start_cpu_ms", 0)))' "$work/run$run.json")
  read -r percent frames first start_cpu <<<"$line"
  echo "  run $run: at rest cpu ${percent} % of a core, ${frames} frames in 30 s; start ${start_cpu} ms of CPU," \
    "first frame ${first} ms; load $(cut -d' ' -f1 /proc/loadavg)"
  cpu+=("$percent")
  start+=("$start_cpu")
done
median=$(printf '%s\n' "${cpu[@]}" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}')
start_median=$(printf '%s\n' "${start[@]}" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}')
echo "main window at rest, median of $runs runs: ${median} % of a core (target under 1 %); its start: ${start_median} ms of CPU"
