#!/usr/bin/env bash
# The host's memory across deaths of its X server: quillmere-devhost with the x11 backend on a
# private Xvfb, and N times: a probe session, the server killed (SIGKILL) while a second probe
# streams, a new server on the same display number, and a probe session again. Prints the host's
# resident memory after the first session and after every death, and whether the session after
# each death showed the new server's picture (the probe's exit code, 0 for a picture that is not
# black).
#   bench/display_deaths.sh [--build DIR] [--deaths N]
# --build names another build to measure, for example a build of main for the figures before a
# change. Runs in a network namespace of its own (the probe connects to port 21190).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QM_PRIVATE_NETWORK:-}" ]; then exec tests/support/private_network "$0" "$@"; fi
build=build
deaths=20
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --deaths) deaths=$2; shift 2 ;;
    *) echo "usage: bench/display_deaths.sh [--build DIR] [--deaths N]" >&2; exit 2 ;;
  esac
done
exe="$build/src/quillmere.exe"
devhost="$build/tests/fakes/quillmere-devhost"
xpattern="$build/tests/fakes/quillmere-xpattern"
command -v xdpyinfo >/dev/null || { echo "needs xdpyinfo (x11-utils)" >&2; exit 1; }
for f in "$exe" "$devhost" "$xpattern"; do [ -x "$f" ] || { echo "no $f: build the project there first" >&2; exit 1; }; done

work=$(mktemp -d)
xvfb_pid=
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts Xvfb on $display with the colour bars on its screen; true once it accepts connections.
start_xvfb() {
  Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp -noreset 2>>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do
    if DISPLAY=":$display" xdpyinfo >/dev/null 2>&1; then
      # It ends with its server.
      DISPLAY=":$display" "$xpattern" >/dev/null 2>&1 &
      return 0
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  xvfb_pid=
  return 1
}
# A display number no other server holds.
for display in $(seq 240 299); do
  [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ] && continue
  start_xvfb && break
done
[ -n "$xvfb_pid" ] || { echo "Xvfb did not start; see $work/xvfb.log" >&2; exit 1; }

echo bench-key >"$work/key"
export ProgramData="$work/pd" APPDATA="$work/ad"
DISPLAY=":$display" "$devhost" --backend x11 --listen 127.0.0.1 --port 21190 --key-file "$work/key" \
  >"$work/host.log" 2>&1 &
host_pid=$!
rss() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$host_pid/status"; }
probe() { "$exe" --probe 127.0.0.1 --secret-file "$work/key" --out "$work/probe.png" --hold "$1" >/dev/null 2>&1; }
for _ in $(seq 100); do probe 1 && break; sleep 0.1; done

echo "screen :$display, $build, load at start $(cut -d' ' -f1-3 /proc/loadavg)"
first=$(rss)
failed=0
echo "  after the first session: $first MB"
for death in $(seq "$deaths"); do
  probe 3 &
  streaming=$!
  sleep 1
  kill -KILL "$xvfb_pid"
  wait "$xvfb_pid" 2>/dev/null || true
  start_xvfb || { echo "Xvfb did not start again; see $work/xvfb.log" >&2; exit 1; }
  wait "$streaming" || true
  code=0
  probe 1 || code=$?
  [ "$code" = 0 ] || failed=$((failed + 1))
  echo "  after death $death: $(rss) MB, the next session's probe exit code $code"
done
echo "host memory over $deaths deaths of its X server: $first MB -> $(rss) MB; sessions after a death" \
  "without the picture: $failed of $deaths; load $(cut -d' ' -f1 /proc/loadavg)"
