#!/usr/bin/env python3
"""Orvik Vask against Debian's MiniBrowser (WebKitGTK 4.1) on the same page.

Both load the panel page under the same Xvfb, each run with fresh home and
data folders. MiniBrowser gets the page from the test harness over loopback
HTTP (the page then reaches the host core through the harness); Orvik Vask
serves it from its own scheme. Measured:

  start-up  exec → the page's first command call. Both call probe_hardware
            first, which starts lspci and nvidia-smi; stand-ins for those two
            on PATH note the moment they start.
  memory    once settled (5 s after the first call): total PSS of the program
            and every process below it (the WebKit web and network processes).

Prints medians and the ratios; asserts nothing.
  usage: desktop_bench.py BUILD_DIR [ROUNDS]
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SETTLE_S = 5.0
MINIBROWSER_CANDIDATES = [
    "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
]

STUB = """#!/bin/sh
date +%s%N >> "{log}"
exit 1
"""


def find_minibrowser():
    try:
        listing = subprocess.run(["dpkg", "-L", "libwebkit2gtk-4.1-0"], capture_output=True,
                                 text=True, check=True).stdout.split()
        for path in listing:
            if path.endswith("/MiniBrowser"):
                return path
    except (OSError, subprocess.CalledProcessError):
        pass
    return next((p for p in MINIBROWSER_CANDIDATES if os.access(p, os.X_OK)), None)


def children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry))
    return children


def tree(pid):
    kids, found, todo = children_map(), [pid], [pid]
    while todo:
        for child in kids.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Display:
    def __enter__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x900x24", "-nolisten",
             "tcp"], pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.name = ":" + f.readline().strip()
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


def environment(display, tmp, stubs):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVIK_VASK_")}
    env.update({
        "DISPLAY": display,
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        "NO_AT_BRIDGE": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "GDK_BACKEND": "x11",
        "HOME": tmp,
        "XDG_RUNTIME_DIR": tmp,
        "XDG_DATA_HOME": os.path.join(tmp, "data"),
        "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
        "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
        "ORVIK_VASK_USER_DATA": os.path.join(tmp, "user-data"),
        "PATH": stubs + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
    })
    return env


def prepare(tmp):
    stubs = os.path.join(tmp, "stubs")
    os.makedirs(stubs)
    calls = os.path.join(tmp, "calls")
    for name in ("lspci", "nvidia-smi"):
        path = os.path.join(stubs, name)
        with open(path, "w") as f:
            f.write(STUB.format(log=calls))
        os.chmod(path, 0o755)
    return stubs, calls


def first_call(calls, deadline):
    while time.monotonic() < deadline:
        try:
            with open(calls) as f:
                stamps = [int(line) for line in f if line.strip()]
            if stamps:
                return min(stamps)
        except (OSError, ValueError):
            pass
        time.sleep(0.002)
    return None


def stop(proc):
    for pid in reversed(tree(proc.pid)):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


def measure(argv, env, calls):
    """(seconds to the first command call, settled PSS in MiB) of one run."""
    start = time.time_ns()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        stamp = first_call(calls, time.monotonic() + 60)
        if stamp is None:
            raise RuntimeError(f"{argv[0]}: the page never called the host")
        time.sleep(SETTLE_S)
        pss = sum(pss_kib(p) for p in tree(proc.pid))
        return (stamp - start) / 1e9, pss / 1024
    finally:
        stop(proc)


def run_host(build, display):
    tmp = tempfile.mkdtemp(prefix="ov-bench-")
    try:
        stubs, calls = prepare(tmp)
        env = environment(display, tmp, stubs)
        return measure([os.path.join(build, "orvik-vask")], env, calls)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run_minibrowser(build, display, minibrowser):
    tmp = tempfile.mkdtemp(prefix="ov-bench-")
    harness = None
    try:
        stubs, calls = prepare(tmp)
        env = environment(display, tmp, stubs)
        harness = subprocess.Popen([os.path.join(build, "orvik-vask-harness"), "--port", "0"],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True)
        url = harness.stdout.readline().strip()
        if not url.startswith("http://127.0.0.1:"):
            raise RuntimeError("the harness did not start")
        return measure([minibrowser, url], env, calls)
    finally:
        if harness:
            stop(harness)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    minibrowser = find_minibrowser()
    if not minibrowser:
        print("MiniBrowser not found (Debian package libwebkit2gtk-4.1-0)")
        return 2
    host, mini = [], []
    with Display() as display:
        # One unmeasured run each warms the page cache for both.
        run_host(build, display.name)
        run_minibrowser(build, display.name, minibrowser)
        for i in range(rounds):
            host.append(run_host(build, display.name))
            mini.append(run_minibrowser(build, display.name, minibrowser))
            print(f"round {i + 1}: orvik-vask {host[-1][0]:.3f} s {host[-1][1]:.1f} MiB | "
                  f"MiniBrowser {mini[-1][0]:.3f} s {mini[-1][1]:.1f} MiB", flush=True)
    h_start, h_mem = (statistics.median(x) for x in zip(*host))
    m_start, m_mem = (statistics.median(x) for x in zip(*mini))
    print(f"start-up to first command: orvik-vask {h_start:.3f} s, MiniBrowser {m_start:.3f} s")
    print(f"settled PSS with WebKit processes: orvik-vask {h_mem:.1f} MiB, MiniBrowser "
          f"{m_mem:.1f} MiB")
    print(f"ratio start-up/MiniBrowser: {h_start / m_start:.2f} (target <= 0.7)")
    print(f"ratio memory/MiniBrowser: {h_mem / m_mem:.2f} (target <= 0.55)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
