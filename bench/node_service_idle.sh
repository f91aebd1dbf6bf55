#!/usr/bin/env bash
# CPU time and resident memory of the service manager's daemon, the node service and its screen
# helper, from /proc: 60 s at rest and 60 s with one probe streaming, medians of three runs.
#   bench/node_service_idle.sh [--build DIR] [--seconds N] [--runs N]
# It runs in a network namespace of its own where it may (the helper listens on the fixed port
# 21190), otherwise on the machine's loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QM_NODE_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec env QM_NODE_NETNS=1 unshare -n bash -c 'ip link set lo up && exec python3 bench/node_service_idle.py "$@"' \
    node_service_idle "$@"
fi
exec python3 bench/node_service_idle.py "$@"
