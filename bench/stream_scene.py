#!/usr/bin/env python3
"""The streaming benchmark on a real X screen: a private Xvfb of 1920x1080, quillmere-xscene
drawing one scene at 240 Hz, the development host with the x11 backend at stream_fps 240 and
stream_bandwidth_mbps 1000, and `quillmere.exe --probe --hold N` as the viewer. Prints, per scene,
the medians of the runs: frames/s received, bytes/frame, host CPU ms per frame (every thread's CPU
time from /proc over the measured window), host CPU % of a core, probe CPU %, and the host's
frame step phases (capture, diff, encode, send) in microseconds. Started by
bench/stream_scene.sh."""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")
SCENES = ["scroll", "alternate", "small", "idle"]
WARM_UP = 2.0  # seconds of each run left out: connection, first frame, settling


def cpu_seconds(pid):
    """CPU time of every thread of the process: the scheduler's nanoseconds where the kernel
    keeps them (the clock ticks of /proc/PID/stat come in 10 ms steps, a fifth of a per cent of
    a core over a run), otherwise utime + stime. Threads gone by then no longer count: a run's
    window lies within one session, whose threads live throughout."""
    if not os.path.exists(f"/proc/{pid}/schedstat"):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return total / 1e9


def wait_for_line(path, text, seconds=120):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"{path} never said {text!r}")


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def one_run(args, work, scene, run, env):
    phase_log = os.path.join(work, f"phase-{scene}-{run}.txt")
    host_out = os.path.join(work, f"devhost-{scene}-{run}.log")
    with open(host_out, "w") as out:
        host = subprocess.Popen([args.devhost, "--backend", "x11", "--key-file", args.key_file, "--listen",
                                 "127.0.0.1", "--port", "21190", "--phase-log", phase_log],
                                stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        wait_for_line(host_out, "backend")
        picture = os.path.join(work, f"probe-{scene}-{run}.png")
        start = time.monotonic()
        probe = subprocess.Popen([args.exe, "--probe", "127.0.0.1", "--secret-file", args.key_file, "--out",
                                  picture, "--hold", str(args.hold)], stdout=subprocess.DEVNULL, env=env)
        time.sleep(max(0.0, start + WARM_UP - time.monotonic()))
        t_a, host_a, probe_a = time.monotonic(), cpu_seconds(host.pid), cpu_seconds(probe.pid)
        time.sleep(max(0.0, start + args.hold - 0.3 - time.monotonic()))
        t_b, host_b, probe_b = time.monotonic(), cpu_seconds(host.pid), cpu_seconds(probe.pid)
        probe.wait(60)
    finally:
        stop(host)
    with open(picture + ".txt", errors="replace") as f:
        report = f.read()
    counts = {int(m.group(1)): int(m.group(2)) for m in re.finditer(r"^\s*(\d+)s 프레임 (\d+)", report, re.M)}
    first = int(WARM_UP)
    if first not in counts or args.hold not in counts:
        raise RuntimeError(f"probe report without the per-second counts:\n{report}")
    fps = (counts[args.hold] - counts[first]) / (args.hold - first)
    window = t_b - t_a
    steps = []
    with open(phase_log) as f:
        for line in f:
            at, capture, diff, encode, send, sent = (int(v) for v in line.split())
            if t_a * 1e6 <= at <= t_b * 1e6:
                steps.append((capture, diff, encode, send, sent))
    sent = [s for s in steps if s[4] > 0]
    host_cpu = host_b - host_a
    result = {
        "fps": fps,
        "bytes_per_frame": statistics.mean(s[4] for s in sent) if sent else 0.0,
        "host_ms_per_frame": host_cpu * 1000 / (fps * window) if fps > 0 else float("nan"),
        "host_cpu_pct": host_cpu * 100 / window,
        "probe_cpu_pct": (probe_b - probe_a) * 100 / window,
    }
    timed = sent if sent else steps
    for i, name in enumerate(["capture_us", "diff_us", "encode_us", "send_us"]):
        result[name] = statistics.median(s[i] for s in timed) if timed else 0.0
    result["step_us"] = statistics.median(sum(s[:4]) for s in timed) if timed else 0.0
    return result


PEER_PORT = 5990
SMALL_SIDE = 200  # the side of the small scene's changing square


def peer_run(args, work, scene, run, env):
    """The same window of the same scene through TigerVNC's X0tigervnc (at most 240 updates a
    second, polling every 4 ms, no CPU cap) read by bench/rfb_count.py: updates/s, bytes/update and
    the server's CPU. Bytes per frame count every byte received in the window, refresh included."""
    from rfb_count import RfbCounter
    log = os.path.join(work, f"x0vnc-{scene}-{run}.log")
    with open(log, "w") as out:
        server = subprocess.Popen(["X0tigervnc", "-display", env["DISPLAY"], "-rfbport", str(PEER_PORT), "-localhost",
                                   "-SecurityTypes", "None", "-FrameRate", "240", "-MaxProcessorUsage", "100",
                                   "-PollingCycle", "4"], stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        client = None
        end = time.monotonic() + 30
        while client is None:
            try:
                client = RfbCounter("127.0.0.1", PEER_PORT)
            except OSError:
                if time.monotonic() > end or server.poll() is not None:
                    raise RuntimeError(f"X0tigervnc did not listen; see {log}")
                time.sleep(0.1)
        # Half the scene's change: the frames, not the refresh pieces between them.
        client.frame_area = (SMALL_SIDE * SMALL_SIDE if scene == "small" else client.width * client.height) // 2
        counts = {"updates": 0, "bytes": 0}

        def seen(updates, received):
            counts["updates"], counts["bytes"] = updates, received

        start = time.monotonic()
        reader = threading.Thread(target=client.run, args=(args.hold, seen), daemon=True)
        reader.start()
        time.sleep(max(0.0, start + WARM_UP - time.monotonic()))
        t_a, host_a, probe_a, a = time.monotonic(), cpu_seconds(server.pid), time.process_time(), dict(counts)
        time.sleep(max(0.0, start + args.hold - 0.3 - time.monotonic()))
        t_b, host_b, probe_b, b = time.monotonic(), cpu_seconds(server.pid), time.process_time(), dict(counts)
        reader.join(30)
    finally:
        stop(server)
    window = t_b - t_a
    updates = b["updates"] - a["updates"]
    fps = updates / window
    host_cpu = host_b - host_a
    return {
        "fps": fps,
        "bytes_per_frame": (b["bytes"] - a["bytes"]) / updates if updates else 0.0,
        "host_ms_per_frame": host_cpu * 1000 / updates if updates else float("nan"),
        "host_cpu_pct": host_cpu * 100 / window,
        "probe_cpu_pct": (probe_b - probe_a) * 100 / window,
    }


def start_xvfb(work):
    """A private Xvfb and its display number. Xvfb sometimes fails to claim a number while other
    servers start at the same moment ("Cannot write display number"): it is then tried again."""
    for _ in range(5):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten",
                                 "tcp"], pass_fds=[write_fd], stderr=open(os.path.join(work, "xvfb.log"), "w"))
        os.close(write_fd)
        display = os.read(read_fd, 64).decode().strip()
        os.close(read_fd)
        time.sleep(0.3)
        if display and xvfb.poll() is None:
            return xvfb, display
        stop(xvfb)
        time.sleep(0.5)
    raise RuntimeError("Xvfb did not start; see " + os.path.join(work, "xvfb.log"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--hold", type=int, default=8, help="seconds the probe holds each run")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--scenes", default=",".join(SCENES))
    parser.add_argument("--json", help="also write the medians to this file")
    parser.add_argument("--no-peer", action="store_true", help="leave out the TigerVNC runs")
    args = parser.parse_args()
    args.exe = os.path.join(args.build, "src", "quillmere.exe")
    args.devhost = os.path.join(args.build, "tests", "fakes", "quillmere-devhost")
    scene_program = os.path.join(args.build, "tests", "fakes", "quillmere-xscene")

    work = tempfile.mkdtemp(prefix="stream-scene-")
    env = dict(os.environ)
    env["ProgramData"] = os.path.join(work, "programdata")
    env["APPDATA"] = os.path.join(work, "appdata")
    os.makedirs(os.path.join(env["ProgramData"], "Quillmere"))
    with open(os.path.join(env["ProgramData"], "Quillmere", "config.json"), "w") as f:
        json.dump({"stream_fps": 240, "stream_bandwidth_mbps": 1000}, f)
    args.key_file = os.path.join(work, "owner.key")
    with open(args.key_file, "w") as f:
        f.write("scene-bench-key\n")

    xvfb, display = start_xvfb(work)
    env["DISPLAY"] = ":" + display
    print(f"screen :{display} 1920x1080, work {work}", flush=True)
    print(f"load at start: {os.getloadavg()}", flush=True)
    results, peer_results = {}, {}
    peer = not args.no_peer and shutil.which("X0tigervnc") is not None
    if not args.no_peer and not peer:
        print("TigerVNC's X0tigervnc is not installed (apt-get install tigervnc-scraping-server): "
              "this project only", flush=True)
    try:
        for scene in args.scenes.split(","):
            scene_out = os.path.join(work, f"xscene-{scene}.log")
            with open(scene_out, "w") as out:
                drawer = subprocess.Popen([scene_program, scene], stdout=out, stderr=subprocess.STDOUT, env=env)
            try:
                wait_for_line(scene_out, "drawn")
                runs, peer_runs = [], []
                # The two systems take turns, so that a change of the machine's load meets both.
                for run in range(args.runs):
                    runs.append(one_run(args, work, scene, run, env))
                    print(f"  {scene} run {run + 1}: " + " ".join(f"{k}={v:.1f}" for k, v in runs[-1].items())
                          + f"  load {os.getloadavg()[0]:.1f}", flush=True)
                    if peer:
                        peer_runs.append(peer_run(args, work, scene, run, env))
                        print(f"  {scene} peer run {run + 1}: "
                              + " ".join(f"{k}={v:.1f}" for k, v in peer_runs[-1].items())
                              + f"  load {os.getloadavg()[0]:.1f}", flush=True)
            finally:
                stop(drawer)
            results[scene] = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
            if peer_runs:
                peer_results[scene] = {k: statistics.median(r[k] for r in peer_runs) for k in peer_runs[0]}
    finally:
        stop(xvfb)
    print(f"load at end: {os.getloadavg()}")
    header = ["scene", "fps", "bytes/frame", "host ms/frame", "host %core", "probe %core", "capture us",
              "diff us", "encode us", "send us", "step us"]
    keys = ["fps", "bytes_per_frame", "host_ms_per_frame", "host_cpu_pct", "probe_cpu_pct", "capture_us",
            "diff_us", "encode_us", "send_us", "step_us"]
    print(f"medians of {args.runs} runs:")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for scene, r in results.items():
        print("| " + scene + " | " + " | ".join(f"{r[k]:.0f}" if k in ("bytes_per_frame",) or k.endswith("_us")
                                               else f"{r[k]:.2f}" for k in keys) + " |")
    if peer_results:
        print(f"side by side with TigerVNC (X0tigervnc, Tight, quality 8), medians of {args.runs} runs each:")
        print("| scene | fps | TigerVNC fps | ratio | host ms/frame | TigerVNC ms/frame | bytes/frame "
              "| TigerVNC bytes/frame | host %core | TigerVNC %core |")
        print("|" + "---|" * 10)
        for scene, r in results.items():
            p = peer_results[scene]
            ratio = r["fps"] / p["fps"] if p["fps"] > 0 else float("nan")
            print(f"| {scene} | {r['fps']:.1f} | {p['fps']:.1f} | {ratio:.2f} | {r['host_ms_per_frame']:.2f} "
                  f"| {p['host_ms_per_frame']:.2f} | {r['bytes_per_frame']:.0f} | {p['bytes_per_frame']:.0f} "
                  f"| {r['host_cpu_pct']:.2f} | {p['host_cpu_pct']:.2f} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"quillmere": results, "tigervnc": peer_results}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
