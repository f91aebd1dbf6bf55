#!/usr/bin/env bash
# The streaming benchmark on a private 1920x1080 Xvfb with the scene driver, the development host
# (x11 backend, 240 fps, 1000 Mbit/s) and the probe: per scene, medians of three runs.
#   bench/stream_scene.sh [--build DIR] [--hold SECONDS] [--runs N] [--scenes scroll,alternate,small,idle]
# It runs in a network namespace of its own where it may (the host listens on the fixed port 21190),
# otherwise on the machine's loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QM_SCENE_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec env QM_SCENE_NETNS=1 unshare -n bash -c 'ip link set lo up && exec python3 bench/stream_scene.py "$@"' \
    stream_scene "$@"
fi
exec python3 bench/stream_scene.py "$@"
