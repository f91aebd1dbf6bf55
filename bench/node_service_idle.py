#!/usr/bin/env python3
"""The node service at rest and while it serves one viewer: a private Xvfb with the test pattern,
the stand-in server, the service manager's daemon in a temporary folder, and the built program
registered and started as the service "Quillmere". For each of the daemon, the node service and the
screen helper it prints the CPU time (utime+stime from /proc, as % of one core) and the resident
memory (VmRSS at the end) over the window, idle and with `quillmere.exe --probe --hold N`
streaming; medians of the runs. Started by bench/node_service_idle.sh."""
import argparse
import json
import os
import signal
import statistics
import subprocess
import tempfile
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_for(check, seconds=120, what="condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError(f"never: {what}")


def find_pid(exe, arg, scm_dir):
    """The process of this run (other runs of the same program may be under way) started as
    `exe arg`: its environment names this run's service manager folder."""
    mark = f"QUILLMERE_SCM_DIR={scm_dir}".encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            with open(f"/proc/{name}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) >= 2 and argv[0].decode(errors="replace") == exe and argv[1].decode(errors="replace") == arg \
                and mark in environ:
            return int(name)
    return None


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def measure(pids, seconds):
    before = {k: cpu_seconds(p) for k, p in pids.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    window = time.monotonic() - t0
    return {k: (100 * (cpu_seconds(p) - before[k]) / window, rss_mib(p)) for k, p in pids.items()}


def one_run(args, work):
    env = dict(os.environ)
    env.update({"ProgramData": f"{work}/pd", "ProgramFiles": f"{work}/pf", "LOCALAPPDATA": f"{work}/lad",
                "APPDATA": f"{work}/ad", "TMPDIR": work, "QUILLMERE_SESSIONS_FILE": f"{work}/sessions.json",
                "QUILLMERE_SCM_DIR": f"{work}/scm", "SystemRoot": f"{args.build}/winroot"})
    os.makedirs(f"{work}/pd/Quillmere", exist_ok=True)
    procs = []
    try:
        # A display number that no server (of this or another network namespace) holds.
        number = next(n for n in range(100 + os.getpid() % 400, 1000)
                      if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"))
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                                 "-noreset"], stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        display = f":{number}"
        env["DISPLAY"] = display
        def draw():
            pattern = subprocess.Popen([f"{args.build}/tests/fakes/quillmere-xpattern"], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            if pattern.stdout.readline().startswith("quillmere-xpattern: drawn"):
                procs.append(pattern)
                return True
            pattern.wait()
            return False
        wait_for(draw, what="the test pattern on the screen")
        server = subprocess.Popen([f"{args.build}/tests/fakes/quillmere-devserver", "--port", "0", "--relay-port",
                                   "0"], env=env, stdout=subprocess.PIPE, text=True)
        procs.append(server)
        url = server.stdout.readline().split()[2]
        request = urllib.request.Request(f"{url}/v2/signup", method="POST",
                                         data=json.dumps({"email": "a@example.com", "password": "pw",
                                                          "name": "A"}).encode(),
                                         headers={"Content-Type": "application/json"})
        auth = json.load(urllib.request.urlopen(request))
        key = "k" * 40
        with open(f"{work}/pd/Quillmere/config.json", "w") as f:
            json.dump({"server_url": url, "session_id": auth["session_id"], "user_id": auth["user_id"],
                       "host_enabled": True, "host_choice_made": True, "peer_id": "n1", "owner_key": key}, f)
        with open(f"{work}/key.txt", "w") as f:
            f.write(key)
        with open(f"{work}/sessions.json", "w") as f:
            json.dump({"console": 1, "sessions": [{"id": 1, "state": 0, "user": "alice", "display": display}]}, f)
        scmd = subprocess.Popen([f"{args.build}/src/winmodel/quillmere-scmd", "--dir", f"{work}/scm"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(scmd)
        sc = f"{args.build}/winroot/System32/sc.exe"
        wait_for(lambda: os.path.exists(f"{work}/scm/scm.sock"), what="the daemon's socket")
        subprocess.run([sc, "create", "Quillmere", "binPath=", f'"{args.exe}" --host-service', "start=", "auto"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([sc, "start", "Quillmere"], env=env, check=True, stdout=subprocess.DEVNULL)
        service = wait_for(lambda: find_pid(args.exe, "--host-service", f"{work}/scm"), what="the node service")
        helper = wait_for(lambda: find_pid(args.exe, "--host-session", f"{work}/scm"), what="the screen helper")
        wait_for(lambda: os.path.exists(f"{work}/pd/Quillmere/host-session.alive"), what="the alive file")
        time.sleep(5)  # settle after the start
        pids = {"daemon": scmd.pid, "service": service, "helper": helper}
        idle = measure(pids, args.seconds)
        probe = subprocess.Popen([args.exe, "--probe", "127.0.0.1", "--secret-file", f"{work}/key.txt", "--out",
                                  f"{work}/p.png", "--hold", str(args.seconds + 10)], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(probe)
        time.sleep(5)  # connection and first frames
        streaming = measure(pids, args.seconds)
        return idle, streaming
    finally:
        for p in reversed(procs):
            stop(p)
        # The screen helper outlives the service and its manager.
        helper = find_pid(args.exe, "--host-session", f"{work}/scm")
        if helper:
            os.kill(helper, signal.SIGKILL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.exe = f"{args.build}/src/quillmere.exe"
    results = []
    for run in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="qm-node-") as work:
            results.append(one_run(args, work))
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"load average {' '.join(load)}; {args.runs} runs of {args.seconds} s, medians")
    print(f"{'process':10} {'idle CPU %':>11} {'idle RSS MiB':>13} {'stream CPU %':>13} {'stream RSS MiB':>15}")
    for name in ["daemon", "service", "helper"]:
        idle_cpu = statistics.median(r[0][name][0] for r in results)
        idle_rss = statistics.median(r[0][name][1] for r in results)
        s_cpu = statistics.median(r[1][name][0] for r in results)
        s_rss = statistics.median(r[1][name][1] for r in results)
        print(f"{name:10} {idle_cpu:11.3f} {idle_rss:13.1f} {s_cpu:13.3f} {s_rss:15.1f}")


if __name__ == "__main__":
    main()
