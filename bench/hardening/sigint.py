#!/usr/bin/env python3
"""Shut-down under load: Ctrl-C (SIGINT) to korvelupdate at random moments
(seeded) during updates, over loopback TCP and over a pseudo-terminal.

Each run starts one korvelupdate against korvel-sim and sends SIGINT after a
random delay, so that it lands in the wake-up stream, the identify and state
exchange, the block transfer, a loft clock's restart between components or
the completion animation. Checked for every run:
  - korvelupdate ends within --bound-s of the signal (default 15 s: the
    worker gives a running job 10 s to end after a stop request and its
    thread 1 s more; the rest is margin), and its exit status is 130;
  - TCP: the simulator sees the connection closed by the PC (its session
    ends with peer_closed) within a few seconds of the exit;
  - pty: korvel-line keeps the pseudo-terminal's other side open across the
    runs, as a real port stays; after the exit no descriptor of the updater
    refers to it and it is not left in exclusive mode, so that any user can
    open it again (TIOCGEXCL reads 0); the next run opens it again.
A run whose update ended before the signal is counted apart; a signal that
comes after the outcome was shown, while the program closes, may leave that
outcome's exit status. The worst time from signal to exit is reported. Exit
status 1 when any check failed.

Usage: sigint.py [--build DIR] [--update KORVELUPDATE] [--tcp-runs 30] [--pty-runs 20] [--seed 7]
                 [--bound-s 15]
"""
import argparse
import fcntl
import os
import random
import signal
import struct
import subprocess
import sys
import time

import common

TIOCGEXCL = 0x80045440


def phase_of(lines):
    """What the updater was doing, from its last status line."""
    for _, s in reversed(lines):
        if common.SUCCESS in s or common.FAILED in s:
            return "after the outcome"
        if "progress" in s and "updating" in s:
            # 0 % is shown once the device's state has been read.
            return "state read" if "progress 0%" in s else "transfer"
        if "connecting" in s:
            return "identify"
        if "power it up, please" in s:
            return "wake-up"
    return "start"


def exclusive(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0\0\0\0"))[0] != 0
    finally:
        os.close(fd)


def holds(pid, path):
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:
            pass
    return False


def moment(rng):
    """A quarter of the signals fall in the first second and a bit (wake-up
    and identify), the rest anywhere in a whole update."""
    return rng.uniform(0.2, 1.4) if rng.random() < 0.25 else rng.uniform(0.2, 12.0)


def interrupt(tools, link, pkg, delay, bound_s):
    """Runs one update, interrupts it after delay seconds; returns a dict."""
    upd = subprocess.Popen([tools.update, "-c=" + link, pkg], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL)
    reader = common.OutputReader(upd.stdout)
    reader.start()
    r = {"delay": delay}
    try:
        upd.wait(delay)
        r["finished_first"] = True
    except subprocess.TimeoutExpired:
        r["finished_first"] = False
    r["held_port"] = holds(upd.pid, link)
    r["phase"] = phase_of(reader.snapshot())
    t0 = time.monotonic()
    if not r["finished_first"]:
        upd.send_signal(signal.SIGINT)
    try:
        r["exit"] = upd.wait(bound_s)
        r["seconds"] = time.monotonic() - t0
    except subprocess.TimeoutExpired:
        r["exit"] = "hung"
        r["seconds"] = time.monotonic() - t0
        upd.kill()
        upd.wait()
    reader.join(5)
    r["lines"] = reader.snapshot()
    r["connected"] = any("power it up, please" in s for _, s in r["lines"])
    r["sanitizer"] = [m for m in common.SANITIZER_MARKS if any(m in s for _, s in r["lines"])]
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build")
    ap.add_argument("--update", help="the korvelupdate to interrupt (default: the build tree's)")
    ap.add_argument("--tcp-runs", type=int, default=30)
    ap.add_argument("--pty-runs", type=int, default=20)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--bound-s", type=float, default=15.0)
    args = ap.parse_args()
    tools = common.Tools(args.build, args.update)
    rng = random.Random(args.seed)
    results = []

    with common.Work("sigint") as work:
        full = common.clock_package(tools, work)
        # TCP: one simulator serves every run; each session starts from the
        # old versions, so each update wants all 256 blocks. A long linger
        # makes the PC's close, not the device's quiet time, end each session.
        report = work.path("tcp.json")
        sim, port = common.start_sim_tcp(tools, work, "tcp", [
            "--package", full, "--device", "clock", "--installed", common.ALL_OLD, "--power-up-ms", "1000",
            "--linger-ms", "5000", "--reset-installed", "--report", report, "--quiet", "--timeout-s", "3600"])
        for i in range(args.tcp_runs):
            before = len((common.read_report(report) or {}).get("sessions", []))
            r = interrupt(tools, "127.0.0.1:%d" % port, full, moment(rng), args.bound_s)
            r["transport"], r["problems"] = "tcp", []
            if r["connected"]:
                got = common.wait_for(lambda: len((common.read_report(report) or {}).get("sessions", [])) > before,
                                      3.0)
                sessions = (common.read_report(report) or {}).get("sessions", [])
                if not got:
                    r["problems"].append("the simulator did not see the connection closed within 3 s of the exit")
                elif not sessions[-1].get("peer_closed"):
                    r["problems"].append("the session ended without the PC closing the connection")
            results.append(r)
            report_run(i, r, args.bound_s)
        common.end(sim)

        # pty: korvel-line holds both pseudo-terminals for all runs; a fresh
        # simulator per run on the device's side. A 64-block update (both
        # BIOS components) at 115200 Bd.
        bios = common.clock_package(tools, work, "bios.qxf")
        line, a, b = common.start_line(tools, work, "pty", ["--baud", "115200", "--stay", "--timeout-s", "3600"])
        for i in range(args.pty_runs):
            sim = work.spawn([tools.sim, "--package", bios, "--serial", b, "--device", "clock", "--installed",
                              "tqd=3.24,wex=3.24,tqd-bios=2.10,wex-bios=2.10", "--power-up-ms", "1000", "--once",
                              "--quiet", "--timeout-s", "120"], "pty%d.sim" % i)
            time.sleep(0.2)
            r = interrupt(tools, a, bios, moment(rng), args.bound_s)
            r["transport"], r["problems"] = "pty", []
            if holds(os.getpid(), a):
                r["problems"].append("(script holds the pty)")
            if r["exit"] != "hung":
                if exclusive(a):
                    r["problems"].append("the pty was left in exclusive mode (TIOCEXCL): other users cannot open it")
            if r["exit"] == 4:
                r["problems"].append("the port could not be opened")
            sim.send_signal(signal.SIGINT)
            common.wait_for(lambda: sim.poll() is not None, 5.0)
            common.end(sim)
            results.append(r)
            report_run(args.tcp_runs + i, r, args.bound_s)
        common.end(line)

    return summary(results, args)


def report_run(i, r, bound_s):
    for m in r["sanitizer"]:
        r["problems"].append("sanitizer report: " + m)
    if not r["finished_first"]:
        shown = common.outcome_of(r["lines"]) if r["phase"] == "after the outcome" else None
        if r["exit"] == "hung":
            r["problems"].append("no exit within %.0f s of SIGINT" % bound_s)
        elif r["exit"] != 130 and not (shown is not None and r["exit"] == shown):
            # A signal while the program closes after a shown outcome may
            # leave that outcome's status; anything earlier must give 130.
            r["problems"].append("exit status %s" % r["exit"])
    elif r["exit"] not in (0, 1, 2):
        r["problems"].append("exit status %s before the signal" % r["exit"])
    common.log("  run %2d %-3s signal at %5.2f s (%-17s) %s exit %-4s after %5.2f s%s" % (
        i + 1, r["transport"], r["delay"], r["phase"], "port held," if r["held_port"] else "          ", r["exit"],
        r["seconds"], ("  PROBLEM: " + "; ".join(r["problems"])) if r["problems"] else ""))
    if r["problems"]:
        for _, s in r["lines"][-8:]:
            common.log("        " + s)


def summary(results, args):
    bad = [r for r in results if r["problems"]]
    signalled = [r for r in results if not r["finished_first"]]
    common.log("\nfault | runs | outcome counts | worst time to outcome | data intact")
    common.log("---|---|---|---|---")
    for transport in ("tcp", "pty"):
        rs = [r for r in signalled if r["transport"] == transport]
        if not rs:
            continue
        phases = {}
        for r in rs:
            phases[r["phase"]] = phases.get(r["phase"], 0) + 1
        exits = {}
        for r in rs:
            exits[r["exit"]] = exits.get(r["exit"], 0) + 1
        worst = max(r["seconds"] for r in rs)
        common.log("SIGINT at a random moment, %s (%s) | %d | %s | %.2f s from signal to exit | %s" % (
            transport, ", ".join("%s %d" % kv for kv in sorted(phases.items())), len(rs),
            ", ".join("exit %s: %d" % kv for kv in sorted(exits.items(), key=str)), worst,
            "port closed every run" if not [r for r in rs if r["problems"]] else "PROBLEMS"))
    early = len(results) - len(signalled)
    if early:
        common.log("(%d run(s) ended before their signal came)" % early)
    common.log("sigint: %s" % ("clean" if not bad else "%d run(s) with problems" % len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
