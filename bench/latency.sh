#!/usr/bin/env bash
# Glass-to-glass latency: a colour change on the host's screen until the viewer's window shows it,
# once for single changes with rests between them and once for a steady 60 Hz stream of a 200x200
# square (with how many of each 60 changes showed), for the project's viewer and host
# (stream_fps 240) and, in turns with them in the same run,
# TigerVNC's vncviewer and X0tigervnc on the same screens (apt-get install tigervnc-scraping-server
# tigervnc-viewer; without them the project alone). Each on private 1920x1080 Xvfb servers; prints
# every run's median and p95 with the machine's load, then the table of medians.
#   bench/latency.sh [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ "${1:-}" = "--build" ]; then build=$2; fi
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/ui_viewer_session_bench" --benchmark_filter="GlassToGlass|GlassStream60Hz"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
