#!/usr/bin/env bash
# The runs across the two builds: the Windows program under Wine and the Linux programs on one
# machine, talking over the loopback network.
#
#   cross_runs.sh windows-probe   the Windows probe gets the Linux development host's screen
#   cross_runs.sh linux-probe     the Linux probe gets the screen of the Windows main window's hosting
#   cross_runs.sh windows-viewer  the Windows viewer window shows the Linux development host's screen
#
# Environment: QM_LINUX_BUILD (the Linux build folder), QM_WINDOWS_EXE (the Windows quillmere.exe),
# and Wine's session as scripts/test --windows starts it (WINEPREFIX, and DISPLAY for Wine's
# desktop). Every screen shows the tests' colour bars; a run passes when the picture that came
# across shows them too, or (the Windows host, whose main window covers them) is the screen's
# own picture (bars.py). Each run keeps its pictures and logs in a folder it prints.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case_name=${1:?usage: cross_runs.sh windows-probe|linux-probe|windows-viewer}
linux_build=${QM_LINUX_BUILD:?QM_LINUX_BUILD names the Linux build folder}
windows_exe=${QM_WINDOWS_EXE:?QM_WINDOWS_EXE names the Windows quillmere.exe}
fakes=$linux_build/tests/fakes
wine_display=${DISPLAY:?Wine needs its X display}

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-cross-$case_name.XXXXXX")
echo "work folder: $work"
pids=()
removed_at_end=()  # folders outside $work that the run made
# Ends what the run started and, when the run failed, shows the ends of its logs. The run's own
# status is taken first, before any clean-up command replaces it.
finish() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for folder in "${removed_at_end[@]}"; do rm -rf "$folder"; done
  if [ "$status" != 0 ]; then
    for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }; done
  fi
}
trap finish EXIT

# A private X server; its display number goes to $display.
start_xvfb() {
  local number_file=$work/xvfb-$1
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$number_file" >"$work/xvfb-$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$number_file" ] && break; sleep 0.1; done
  display=":$(cat "$number_file")"
}
# The colour bars on the root window of $1, kept until the run ends.
draw_bars() {
  : >"$work/xpattern-$2.log"
  DISPLAY=$1 "$fakes/quillmere-xpattern" >"$work/xpattern-$2.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q "drawn" "$work/xpattern-$2.log" && break; sleep 0.1; done
  grep -q "drawn" "$work/xpattern-$2.log"
}
# Waits until something listens on the loopback port.
wait_port() {
  for _ in $(seq "${2:-300}"); do ss -Hltn "sport = :$1" | grep -q . && return 0; sleep 0.1; done
  echo "nothing listens on port $1" >&2
  return 1
}
# Runs the probe command given until it got a picture (15 tries at most): a loaded machine may take
# a host longer than the probe's two seconds to its first frame (exit code 3, "no picture"). Its
# output of the last try is shown; its exit code is left in $code.
probe_until_picture() {
  for attempt in $(seq 15); do
    code=0
    "$@" >"$work/probe.log" 2>&1 </dev/null || code=$?
    [ "$code" = 3 ] || break
    echo "probe $attempt: no picture yet"
  done
  cat "$work/probe.log"
}
# A Windows path for a file of this machine (Wine's drive Z: is the root folder).
win_path() { printf 'Z:%s' "$1"; }

# An owner key as the program makes them (at least 32 characters).
head -c 33 /dev/urandom | base64 | tr -d "/+=" >"$work/owner.key"

# The Linux development host on its own X server with the colour bars, at the probe's port.
start_linux_host() {
  start_xvfb host
  draw_bars "$display" host
  DISPLAY=$display "$fakes/quillmere-devhost" --backend x11 --key-file "$work/owner.key" --listen 127.0.0.1 \
    --port 21190 --name linux-host --peer-id CrossLinuxHost000000000001 "$@" >"$work/devhost.log" 2>&1 &
  pids+=($!)
  wait_port 21190
}

# The stand-in server with one account; its session token goes to $token.
start_server() {
  "$fakes/quillmere-devserver" --port 21180 --relay-port 21181 --account dev@example.com:devpass:Dev \
    >"$work/devserver.log" 2>&1 &
  pids+=($!)
  wait_port 21180
  token=$(curl -sf -X POST http://127.0.0.1:21180/v2/auth -H 'Content-Type: application/json' \
    -d '{"email":"dev@example.com","password":"devpass"}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["session_id"])')
}

case $case_name in
  windows-probe)
    start_linux_host
    probe_until_picture wine "$windows_exe" --probe 127.0.0.1 --secret-file "$(win_path "$work/owner.key")" \
      --out "$(win_path "$work/probe.png")" --hold 2
    [ "$code" = 0 ] || { echo "the Windows probe ended with $code" >&2; exit 1; }
    "$here/bars.py" "$work/probe.png"
    ;;

  linux-probe)
    start_server
    # Wine's desktop shows the colour bars; the main window of a dev build (its path says so)
    # starts signed in, with hosting on and the owner key of this run.
    draw_bars "$wine_display" wine
    mkdir -p "$work/target/debug"
    cp "$windows_exe" "$work/target/debug/quillmere.exe"
    # Wine sets APPDATA itself (to the prefix's user folder), whatever this environment says.
    appdata=$(winepath -u "$(wine cmd /c echo %APPDATA% </dev/null 2>/dev/null | tr -d '\r')")/Quillmere
    rm -rf "$appdata"
    mkdir -p "$appdata"
    removed_at_end+=("$appdata")
    printf '{"server_url":"http://127.0.0.1:21180","session_id":"%s","owner_key":"%s","host_enabled":true,"host_choice_made":true,"host_name":"wine-host"}\n' \
      "$token" "$(cat "$work/owner.key")" >"$appdata/config.json"
    wine "$work/target/debug/quillmere.exe" >"$work/window.log" 2>&1 </dev/null &
    pids+=($!)
    wait_port 21190 600
    # The window draws its pages for a while after it starts (its lists, its status line), the
    # longer the busier the machine: the probe looks once Wine's screen has stood still for a
    # second, so that what it got and what the X server has afterwards are the same picture.
    root=$(xwininfo -root -display "$wine_display" | awk '/Window id:/ {print $4}')
    still=0
    DISPLAY=$wine_display "$fakes/quillmere-xshot" "$root" "$work/before.png"
    for _ in $(seq 120); do
      sleep 1
      DISPLAY=$wine_display "$fakes/quillmere-xshot" "$root" "$work/now.png"
      if cmp -s "$work/before.png" "$work/now.png"; then still=1; break; fi
      mv "$work/now.png" "$work/before.png"
    done
    [ "$still" = 1 ] || echo "Wine's screen never stood still for a second in two minutes"
    probe_until_picture "$linux_build/src/quillmere.exe" --probe 127.0.0.1 --secret-file "$work/owner.key" \
      --out "$work/probe.png" --hold 2
    [ "$code" = 0 ] || { echo "the Linux probe ended with $code" >&2; exit 1; }
    # The window covers most of the bars: the picture is compared with Wine's screen as the X
    # server has it.
    DISPLAY=$wine_display "$fakes/quillmere-xshot" "$root" "$work/screen.png"
    "$here/bars.py" --like "$work/screen.png" "$work/probe.png"
    ;;

  windows-viewer)
    start_server
    start_linux_host --server http://127.0.0.1:21180 --account dev@example.com:devpass
    for _ in $(seq 100); do
      curl -sf "http://127.0.0.1:21180/v2/hosts?mode=desktop" -H "Authorization: Bearer $token" |
        grep -q CrossLinuxHost000000000001 && break
      sleep 0.1
    done
    QUILLMERE_SESSION=$token QUILLMERE_SECRET=$(cat "$work/owner.key") \
      wine "$windows_exe" --view CrossLinuxHost000000000001 --server http://127.0.0.1:21180 \
      >"$work/viewer.log" 2>&1 </dev/null &
    pids+=($!)
    window=
    for _ in $(seq 600); do
      window=$(DISPLAY=$wine_display xdotool search --onlyvisible --name "linux-host" 2>/dev/null | head -n1) && [ -n "$window" ] && break
      sleep 0.1
    done
    [ -n "$window" ] || { echo "no viewer window on Wine's desktop" >&2; exit 1; }
    DISPLAY=$wine_display "$fakes/quillmere-xshot" --wait 60 "$window" "$work/viewer.png"
    "$here/bars.py" "$work/viewer.png"
    ;;

  *)
    echo "unknown run: $case_name" >&2
    exit 2
    ;;
esac
