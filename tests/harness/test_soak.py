"""Soak: hundreds of start/stop cycles through orvik-vask-harness against the
demo studio, mixing the panel's commands, the tray toggle, restart requests,
servers that exit on their own and crashes. Every call and every effect is timed
against a bound; at the end no server process may remain, the port must be
free and the harness's memory must not have grown.

OV_SOAK_SEED and OV_SOAK_CYCLES replay or shorten a run; a failure names the
seed, the cycle and the step."""

import os
import random
import signal
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness import (DEMO_ONLY_PATH, Harness, health_ok, memory_kib, port_open,  # noqa: E402
                     processes_of)

BINARY = os.environ["OV_HARNESS"]
RESOURCES = os.path.dirname(BINARY)
SEED = int(os.environ.get("OV_SOAK_SEED", "8787"))
CYCLES = int(os.environ.get("OV_SOAK_CYCLES", "300"))
WARM_UP = 20

# A call to the harness only posts work to a thread: it answers at once unless
# something holds the event loop.
CALL_BOUND = 2.0
# From the request to a healthy server: the import check, the spawn and the
# demo's first answer, with room for a slow moment of a shared machine.
START_BOUND = 15.0
# From the request until no server process remains and the port is closed.
STOP_BOUND = 10.0
# From an exit to the replacement being healthy: the watcher's period, its
# pause and a start.
RESTART_BOUND = 15.0
# How long a stopped server must stay stopped: longer than the crash watcher's
# period (1 s) plus its restart pause (0.6 s), so a late restart shows.
SETTLE = 2.0
# The demo exits by itself this long after each start (code 75, a restart
# request); a cycle that keeps its server longer sees the watcher replace it.
EXIT_AFTER = 4.0
# Growth of the harness's resident memory between the end of the warm-up and
# the end of the run. Each cycle allocates a few kilobytes (log lines, a
# thread's stack, response buffers) that must all be returned; a leak of a single
# thread stack (8 MiB of address space, touched in part) or of one log pump's
# buffers per cycle would pass this many cycles several times over. Allocator
# arenas of new threads and heap fragmentation move the figure by a few hundred
# kilobytes, well inside it.
MEMORY_GROWTH_LIMIT_KIB = 8 * 1024
# Sanitizer builds hold freed memory back on purpose (ASan's quarantine) and keep
# shadow memory beside it: their growth says nothing about leaks, and LeakSanitizer
# checks those at exit instead.
CHECK_MEMORY = os.environ.get("OV_SOAK_CHECK_MEMORY", "1") == "1"
# The crash budget (engine/crash_budget.h): a crash outside a window opens a
# ten-minute one, and the first three crashes in a window are restarted. A run on
# a busy machine can outlast a window.
CRASH_RESTARTS = 3
CRASH_WINDOW = 600.0
# The host times a crash when its watcher sees the exit, a moment after the kill:
# no crash is tried this close to a window's end, where the test could not tell
# on which side of it the host sees the crash.
WINDOW_EDGE = 5.0
RELAUNCH_LINE = "backend requested clean restart — relaunching"
# Logged as the relaunch is asked for, after the watcher's pause: a stop that
# began before it does not cancel it.
RELAUNCH_NOW_LINE = "clean restart: relaunching now; only a stop from here on cancels it"
TRAY_STOP_LINE = "tray: stop server"
TRAY_START_LINE = "tray: start server"


class StepFailed(AssertionError):
    pass


class Soak:
    def __init__(self, harness, rng):
        self.h = harness
        self.rng = rng
        self.cycle = 0
        self.step = "start-up"
        self.cycle_log_start = 0
        self.crashes = 0
        self.window_start = None  # when the crash that opened the host's window came
        self.window_crashes = 0
        self.relaunched_after_stop = 0
        self.timings = {}
        self.costs = {}  # kind of cycle: [count, seconds]

    # ---- bounded waiting and calling ----

    def fail(self, text):
        log = self.h.log().splitlines()
        # The port is shared with every test on this machine: name its holders.
        try:
            listeners = subprocess.run(["ss", "-ltnpH", "sport = :8787"], capture_output=True,
                                       text=True, timeout=5).stdout
        except (OSError, subprocess.SubprocessError) as e:
            listeners = repr(e)
        raise StepFailed(f"seed {SEED}, cycle {self.cycle}, step {self.step}: {text}\n"
                         f"servers of this run: {self.servers()}\n"
                         f"listeners on 8787:\n{listeners}"
                         "---- last lines of the host log ----\n" + "\n".join(log[-80:]) +
                         "\n---- harness stderr ----\n" + self.h.stderr()[-2000:])

    def call(self, what, fn, *args, **kwargs):
        """One request to the harness, within CALL_BOUND."""
        start = time.monotonic()
        try:
            result = fn(*args, timeout=CALL_BOUND, **kwargs)
        except Exception as e:  # noqa: BLE001 - a time-out, a refused connection, a 4xx
            self.fail(f"{what} failed after {time.monotonic() - start:.2f}s: {e!r}")
        took = time.monotonic() - start
        if took > CALL_BOUND:
            self.fail(f"{what} took {took:.2f}s (bound {CALL_BOUND}s)")
        return result

    def until(self, what, predicate, bound):
        start = time.monotonic()
        while True:
            value = predicate()
            if value:
                took = time.monotonic() - start
                slowest = self.timings.get(what, 0.0)
                self.timings[what] = max(slowest, took)
                return value
            if time.monotonic() - start > bound:
                self.fail(f"no {what} within {bound}s")
            time.sleep(0.05)

    def state(self):
        return self.call("get_panel_state", self.h.invoke, "get_panel_state")

    def servers(self):
        return processes_of(self.h.user_data, but=(self.h.proc.pid,))

    def stopped(self):
        return not self.servers() and not port_open()

    # ---- the steps ----

    def wait_healthy(self, bound=START_BOUND):
        self.until("healthy server", lambda: health_ok(DEMO_ONLY_PATH) and self.servers(), bound)
        return set(self.servers())

    def start(self):
        if self.rng.random() < 0.4:
            self.step = "tray start"
            # The toggle acts on what the panel shows, as a user does.
            self.until("stopped panel state", lambda: not self.state()["running"], STOP_BOUND)
            self.call("tray toggle", self.h.tray_menu, "toggle_server")
        else:
            self.step = "start_server"
            self.call("start_server", self.h.invoke, "start_server")
        return self.wait_healthy()

    def stop(self, settle=True):
        if self.rng.random() < 0.4:
            self.step = "tray stop"
            # The click acts on what the tray's label says, as a user's does.
            # A server that exits to be restarted turns the label to "Start
            # server" until it is back: a click just then starts one, and the
            # user clicks again once the label offers the stop.
            for _ in range(3):
                self.until("tray label 'Stop server'",
                           lambda: self.call("tray", self.h.tray)["toggle"] == "Stop server",
                           STOP_BOUND)
                since = len(self.h.log())
                self.call("tray toggle", self.h.tray_menu, "toggle_server")
                self.until("the toggle's choice",
                           lambda: TRAY_STOP_LINE in self.h.log()[since:]
                           or TRAY_START_LINE in self.h.log()[since:],
                           STOP_BOUND)
                if TRAY_STOP_LINE in self.h.log()[since:]:
                    break
            else:
                self.fail("three clicks on 'Stop server' in the tray each started a server")
            self.until("stopped server", lambda: self.stop_outcome(since), STOP_BOUND)
            self.until("tray label 'Start server'",
                       lambda: (self.call("tray", self.h.tray)["toggle"] == "Start server"
                                or self.relaunched_since(since)),
                       STOP_BOUND)
            outcome = self.stop_outcome(since)
        else:
            self.step = "stop_server"
            since = len(self.h.log())
            self.call("stop_server", self.h.invoke, "stop_server")
            self.until("finished stop", lambda: not self.state()["stopping"], STOP_BOUND)
            outcome = self.until("stopped server", lambda: self.stop_outcome(since), STOP_BOUND)
        # A relaunch the stop did not cancel is stopped by settle().
        if settle and (outcome == "relaunched" or self.rng.random() < 0.05):
            self.settle()

    def stop_outcome(self, since):
        """"stopped" once the server is gone; "relaunched" when a server that
        asked for a restart is relaunched by a request made after the stop that
        began at log offset `since` (the request outranks that stop); else None."""
        if self.relaunched_since(since):
            return "relaunched"
        if self.stopped():
            return "stopped"
        return None

    def relaunched_since(self, since):
        return RELAUNCH_NOW_LINE in self.h.log()[since:]

    def came_back(self):
        end = time.monotonic() + SETTLE
        while time.monotonic() < end:
            if not self.stopped():
                return True
            time.sleep(0.1)
        return False

    def settle(self):
        """The stopped server stays stopped. The one exception: the crash watcher
        relaunches a server that exited asking for a restart even when a stop
        came meanwhile (the request outranks the stop); the relaunched server
        must then stop for good, by itself when the stop came while it was
        being launched."""
        self.step += " (settle)"
        if not self.came_back():
            return
        if RELAUNCH_LINE not in self.h.log()[self.cycle_log_start:]:
            self.fail(f"a server came back after the stop: {self.servers()}")
        self.relaunched_after_stop += 1
        self.step = "stop of a server relaunched after a stop"
        if self.relaunch_ended_by_the_stop():
            return
        self.stop(settle=False)
        if self.came_back():
            self.fail(f"a server came back after the second stop: {self.servers()}")

    def relaunch_ended_by_the_stop(self):
        """Waits for the relaunched server to be healthy (false), or for the
        relaunch to end for good without one (true)."""
        end = time.monotonic() + START_BOUND
        while time.monotonic() < end:
            if health_ok(DEMO_ONLY_PATH) and self.servers():
                return False
            if self.stopped() and not self.came_back():
                return True
            time.sleep(0.05)
        self.fail(f"the relaunched server neither got healthy nor ended within {START_BOUND}s")

    def stop_during_restart(self):
        """A stop while the server that asked for a restart exits."""
        self.request_restart()
        time.sleep(self.rng.uniform(0.0, 1.6))
        self.stop(settle=False)
        self.settle()

    def replaced(self, old):
        new = self.wait_healthy(RESTART_BOUND)
        if new & old:
            self.until("replacement server",
                       lambda: (health_ok(DEMO_ONLY_PATH) and self.servers()
                                and not set(self.servers()) & old),
                       RESTART_BOUND)

    def request_restart(self):
        """Asks the demo to exit with its restart code; false when it was gone already."""
        self.step = "restart request"
        req = urllib.request.Request("http://127.0.0.1:8787/api/demo/restart", data=b"{}",
                                     method="POST")
        try:
            with urllib.request.urlopen(req, timeout=CALL_BOUND) as res:
                res.read()
        except OSError:
            return False  # it was exiting by itself already
        return True

    def crash(self, old):
        self.step = "crash"
        for pid in old:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.crashes += 1
        if self.budget_restarts(time.monotonic()):
            self.replaced(old)
            return True
        self.step = "crash beyond the budget"
        self.until("give-up message",
                   lambda: "crashed repeatedly" in (self.state()["lastError"] or ""), RESTART_BOUND)
        self.until("dead server", lambda: not self.servers(), STOP_BOUND)
        return False

    def near_window_end(self, now):
        return (self.window_start is not None
                and abs(now - self.window_start - CRASH_WINDOW) < WINDOW_EDGE)

    def budget_restarts(self, now):
        """Whether the host restarts a crash at `now`, judged as its budget does."""
        if self.window_start is None or now - self.window_start > CRASH_WINDOW:
            self.window_start, self.window_crashes = now, 1
            return True
        self.window_crashes += 1
        return self.window_crashes <= CRASH_RESTARTS

    def run_cycle(self):
        began = time.monotonic()
        self.cycle_log_start = len(self.h.log())
        kind = self.cycle_body()
        cost = self.costs.setdefault(kind, [0, 0.0])
        cost[0] += 1
        cost[1] += time.monotonic() - began

    def cycle_body(self):
        """One start, something that may happen to a running server, one stop;
        returns what happened."""
        servers = self.start()
        s = self.state()
        if s["lastError"] is not None:
            self.fail(f"error after a start: {s['lastError']!r}")
        roll = self.rng.random()
        kind = "plain"
        if roll < 0.1:
            kind = "restart request"
            if self.request_restart():
                self.step = "restart by the watcher"
                self.replaced(servers)
        elif roll < 0.15:
            self.stop_during_restart()
            return "stop during a restart"
        elif roll < 0.18:
            if self.near_window_end(time.monotonic()):
                kind = "crash left out at a window's end"
            elif not self.crash(servers):
                return "crash, given up"  # nothing left to stop
            else:
                kind = "crash"
        elif roll < 0.195:
            kind = "exit after a while"
            self.step = kind
            time.sleep(EXIT_AFTER + 0.5)
            self.replaced(servers)
        else:
            time.sleep(self.rng.uniform(0.0, 0.2))
        self.stop()
        return kind


class SoakTest(unittest.TestCase):
    def test_start_stop_cycles_leave_nothing_behind(self):
        deadline = time.monotonic() + 15
        while port_open() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(port_open(), "port 8787 to be free before the test")
        h = Harness(BINARY, RESOURCES, env={
            "ORVIK_VASK_DEMO_SETUP_SECONDS": "1",
            "ORVIK_VASK_DEMO_EXIT_AFTER": str(EXIT_AFTER),
        })
        rng = random.Random(SEED)
        soak = Soak(h, rng)
        began = time.monotonic()
        try:
            baseline = None
            for n in range(1, CYCLES + 1):
                soak.cycle = n
                soak.run_cycle()
                if n == min(WARM_UP, CYCLES):
                    baseline = memory_kib(h.proc.pid)
            end = memory_kib(h.proc.pid)
            soak.step = "final"
            soak.until("stopped server", soak.stopped, STOP_BOUND)
            soak.settle()
            took = time.monotonic() - began
            print(f"\nsoak: seed {SEED}, {CYCLES} cycles in {took:.0f}s "
                  f"({took / CYCLES:.2f}s a cycle), {soak.crashes} crashes, "
                  f"{soak.relaunched_after_stop} relaunches after a stop; "
                  f"harness RSS/PSS {baseline[0]}/{baseline[1]} KiB after {WARM_UP} cycles, "
                  f"{end[0]}/{end[1]} KiB at the end; cycles: " +
                  ", ".join(f"{k} {n}x {t / n:.2f}s" for k, (n, t) in sorted(soak.costs.items())) +
                  "; slowest waits: " +
                  ", ".join(f"{k} {v:.2f}s" for k, v in sorted(soak.timings.items())),
                  file=sys.stderr)
            if CHECK_MEMORY:
                self.assertLessEqual(
                    end[0] - baseline[0], MEMORY_GROWTH_LIMIT_KIB,
                    f"seed {SEED}: harness RSS grew from {baseline[0]} to {end[0]} KiB")
            soak.step = "exit"
            soak.call("exit", h.request_exit)
            code = h.wait_exit(STOP_BOUND)
            self.assertEqual(code, 0, f"seed {SEED}: harness exit code")
            self.assertEqual(processes_of(h.user_data), [], f"seed {SEED}: processes remain")
            self.assertFalse(port_open(), f"seed {SEED}: port 8787 still open")
        finally:
            h.stop()


if __name__ == "__main__":
    unittest.main()
