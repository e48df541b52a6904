#!/usr/bin/env python3
"""Window benchmark: the launcher's idle window against a bare GLFW + OpenGL program of the same
size that clears and swaps 10 times a second, run side by side, each on its own Xvfb with Mesa's
software OpenGL, measured in the same run.

Figures, for each program:
  first frame   process start (just before exec) to the first picture reaching the X server,
                seen by a preloaded probe on XShmPutImage/XPutImage (first_frame_probe.c); the
                median of STARTS starts of each program, taken alternately, each program on its own
                Xvfb, since a single start swings by a factor of two on a busy machine
  idle CPU      user + system time of the program over IDLE seconds after a 5 s warm-up, as a
                share of one core; its X server's share is printed beside it
  memory        VmRSS at RSS_EARLY and at RSS_LATE seconds after start
Targets: first frame at most 1.5 times the bare program's; launcher idle CPU <= bare program's;
launcher VmRSS <= 110 MB; VmRSS at RSS_LATE within 1 MB of VmRSS at RSS_EARLY. Exit status 1 when a
target fails, 2 when something is missing.

The launcher runs signed out with nothing pending (online play against an address where nothing
listens; it sends nothing while idle). Needs Debian's xvfb, libglfw3-dev, libgl-dev, libx11-dev,
g++ and a built launcher.

Usage: bench/window/run.py [path/to/quarrydon-launcher]
Settings (environment): STARTS (7), IDLE (30), RSS_EARLY (60), RSS_LATE (120). For the 1 and 10
minute figures: RSS_EARLY=60 RSS_LATE=600.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_xvfb():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.time() + 20
    while not number.endswith(b"\n") and time.time() < deadline:
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.endswith(b"\n"):
        server.kill()
        sys.exit("window bench: Xvfb did not start")
    return server, ":" + number.decode().strip()


def stop(process):
    """SIGTERM, then SIGKILL after 5 s; nothing when it has ended already."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def first_frame_ms(argv, env, work, marker):
    """One start: milliseconds from just before exec to the first picture, then the program ends."""
    if os.path.exists(marker):
        os.unlink(marker)
    env = dict(env, FIRST_FRAME_FILE=marker)
    t0 = time.time_ns()
    child = subprocess.Popen(argv, env=env, cwd=work, stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open(marker) as f:
                    text = f.read()
                if text.endswith("\n"):
                    return (int(text) - t0) / 1e6
            except OSError:
                pass
            time.sleep(0.002)
        return float("nan")
    finally:
        stop(child)


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def build(work):
    bare = os.path.join(work, "bare_window")
    probe = os.path.join(work, "first_frame_probe.so")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "glfw3", "gl"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["g++", "-std=c++17", "-O2", os.path.join(HERE, "bare_window.cpp"), "-o", bare]
                   + flags, check=True)
    subprocess.run(["gcc", "-O2", "-shared", "-fPIC", os.path.join(HERE, "first_frame_probe.c"),
                    "-o", probe, "-ldl"], check=True)
    return bare, probe


def main():
    launcher = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                               else os.path.join(REPO, "build/release/quarrydon-launcher"))
    starts = int(os.environ.get("STARTS", "7"))
    idle = float(os.environ.get("IDLE", "30"))
    rss_early = float(os.environ.get("RSS_EARLY", "60"))
    rss_late = float(os.environ.get("RSS_LATE", "120"))
    for tool in ("Xvfb", "g++", "gcc", "pkg-config"):
        if not shutil.which(tool):
            print(f"window bench: {tool} is missing", file=sys.stderr)
            return 2
    if not os.access(launcher, os.X_OK):
        print(f"window bench: no launcher at {launcher}", file=sys.stderr)
        return 2

    work = tempfile.mkdtemp(prefix="window-bench-")
    started = []
    try:
        bare, probe = build(work)
        shutil.copy(launcher, os.path.join(work, "quarrydon-launcher"))
        with open(os.path.join(work, "launcher.json"), "w") as f:
            f.write('{"manifest":""}\n')
        programs = {
            "launcher": [os.path.join(work, "quarrydon-launcher"), "--backend", "http://127.0.0.1:9"],
            "bare GLFW+GL": [bare],
        }
        # First frames: alternate starts, each program on an X server of its own.
        displays = {}
        for name in programs:
            server, display = start_xvfb()
            started.append(server)
            displays[name] = display
        firsts = {name: [] for name in programs}
        for _ in range(starts):
            for name, argv in programs.items():
                env = {"PATH": "/usr/bin:/bin", "HOME": work, "DISPLAY": displays[name],
                       "LD_PRELOAD": probe}
                marker = os.path.join(work, name.split()[0] + ".first-frame")
                firsts[name].append(first_frame_ms(argv, env, work, marker))

        runs = {}
        for name, argv in programs.items():
            server, display = start_xvfb()
            started.append(server)
            env = {"PATH": "/usr/bin:/bin", "HOME": work, "DISPLAY": display}
            child = subprocess.Popen(argv, env=env, cwd=work, stdout=subprocess.DEVNULL)
            started.append(child)
            runs[name] = {"child": child, "server": server}

        begin = time.monotonic()

        def at(seconds):
            time.sleep(max(0.0, begin + seconds - time.monotonic()))

        at(5)
        for r in runs.values():
            r["cpu0"] = (cpu_seconds(r["child"].pid), cpu_seconds(r["server"].pid), time.monotonic())
        events = sorted([(5 + idle, "cpu"), (rss_early, "early"), (rss_late, "late")])
        for when, what in events:
            at(when)
            for r in runs.values():
                if r["child"].poll() is not None:
                    print("window bench: a program ended early", file=sys.stderr)
                    return 2
                if what == "cpu":
                    c0, s0, w0 = r["cpu0"]
                    wall = time.monotonic() - w0
                    r["cpu"] = (cpu_seconds(r["child"].pid) - c0) / wall * 100
                    r["xcpu"] = (cpu_seconds(r["server"].pid) - s0) / wall * 100
                else:
                    r[what] = rss_kb(r["child"].pid) / 1024

        for name, r in runs.items():
            r["first"] = median(firsts[name])
            r["firsts"] = firsts[name]

        load = os.getloadavg()
        print(f"window bench: first frame median of {starts} starts, idle {idle:.0f} s, "
              f"VmRSS at {rss_early:.0f} s and {rss_late:.0f} s, "
              f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        print(f"{'program':<14}{'first frame':>13}{'idle CPU':>10}{'its Xvfb':>10}"
              f"{'VmRSS early':>13}{'VmRSS late':>12}")
        for name, r in runs.items():
            print(f"{name:<14}{r['first']:>10.0f} ms{r['cpu']:>9.2f}%{r['xcpu']:>9.2f}%"
                  f"{r['early']:>10.1f} MB{r['late']:>9.1f} MB")
        for name, r in runs.items():
            print(f"{name:<14}first frames: " + " ".join(f"{v:.0f}" for v in r["firsts"]) + " ms")
        mine, peer = runs["launcher"], runs["bare GLFW+GL"]
        first_ratio = mine["first"] / peer["first"]
        checks = [
            ("launcher first frame <= 1.5 x bare program's", first_ratio <= 1.5,
             f"{mine['first']:.0f} ms vs {peer['first']:.0f} ms (ratio {first_ratio:.2f})"),
            ("launcher idle CPU <= bare program's", mine["cpu"] <= peer["cpu"],
             f"{mine['cpu']:.2f}% vs {peer['cpu']:.2f}% (ratio {mine['cpu'] / max(peer['cpu'], 1e-9):.2f})"),
            ("launcher VmRSS <= 110 MB", max(mine["early"], mine["late"]) <= 110,
             f"{max(mine['early'], mine['late']):.1f} MB"),
            ("launcher VmRSS late within 1 MB of early", abs(mine["late"] - mine["early"]) <= 1,
             f"{mine['late'] - mine['early']:+.2f} MB"),
        ]
        failed = False
        for text, ok, detail in checks:
            print(f"{'PASS' if ok else 'FAIL'}  {text}: {detail}")
            failed |= not ok
        return 1 if failed else 0
    finally:
        for process in reversed(started):
            stop(process)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
