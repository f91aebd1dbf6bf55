#!/usr/bin/env bash
# Rate-limited downloads through the drive-share road: curl --limit-rate (64k and 100k by default,
# side by side) fetching one file of 40 MiB from the development host's shared folder through
# quillmere-drivebridge, as a user on a shared link would. Prints each download's curl exit code,
# its time and the bytes it got; exit code 0 and all the bytes is a download the host kept, and so
# is exit code 28 with --max-time (still going when its time ran out; 18 is a download cut short).
#   bench/drive_slow_download.sh [--build DIR] [--size MiB] [--max-time SECONDS] [RATE ...]
# --build names another build to measure, for example a build of main for the figures before a
# change (it needs DIR/src/quillmere.exe, DIR/tests/fakes/quillmere-devhost and
# DIR/tests/fakes/quillmere-drivebridge). As root the share is served with the rights of the user
# `nobody` (the session table's user, as the README's run by hand does with a user of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
size=40
max_time=()
rates=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --max-time) max_time=(--max-time "$2"); shift 2 ;;
    -*) echo "usage: bench/drive_slow_download.sh [--build DIR] [--size MiB] [--max-time SECONDS] [RATE ...]" >&2; exit 2 ;;
    *) rates+=("$1"); shift ;;
  esac
done
[ ${#rates[@]} -gt 0 ] || rates=(64k 100k)
for program in src/quillmere.exe tests/fakes/quillmere-devhost tests/fakes/quillmere-drivebridge; do
  [ -x "$build/$program" ] || { echo "no $build/$program: build it there first" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
export APPDATA=$work/appdata LOCALAPPDATA=$work/local ProgramData=$work/pd
mkdir -p "$work/shared"
head -c "$((size << 20))" /dev/urandom >"$work/shared/big.bin"
chmod 644 "$work/shared/big.bin"
echo bench-owner-key >"$work/key"
"$build/src/quillmere.exe" --drive-share "$work/shared" >/dev/null 2>&1
if [ "$(id -u)" -eq 0 ]; then
  export QUILLMERE_SESSIONS_FILE=$work/sessions.json
  echo '{"console": 1, "sessions": [{"id": 1, "user": "nobody"}]}' >"$QUILLMERE_SESSIONS_FILE"
fi
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$build/tests/fakes/quillmere-devhost" --key-file "$work/key" --backend model --listen 127.0.0.1 --port "$port" \
  >"$work/host.log" 2>&1 &
pids+=($!)
"$build/tests/fakes/quillmere-drivebridge" --host "127.0.0.1:$port" --key-file "$work/key" >"$work/bridge.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'listening on' "$work/bridge.log" && break; sleep 0.1; done
url="http://$(sed -n 's/^quillmere-drivebridge: listening on //p' "$work/bridge.log")/shared/big.bin"
for _ in $(seq 100); do curl -s -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done
echo "$build: ${size} MiB through the bridge at ${rates[*]}; load at start $(cut -d' ' -f1-3 /proc/loadavg)"

curls=()
for rate in "${rates[@]}"; do
  ( start=$(date +%s)
    code=0
    got=$(curl -s -o /dev/null -w '%{size_download}' --limit-rate "$rate" "${max_time[@]}" "$url") || code=$?
    echo "  --limit-rate $rate: exit $code after $(($(date +%s) - start)) s, ${got:-0} of $((size << 20)) bytes" ) &
  curls+=($!)
done
for pid in "${curls[@]}"; do wait "$pid" || true; done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
