#!/usr/bin/env python3
"""Soak: many consecutive updates in one korvelupdate process (--repeat N)
against korvel-sim over loopback TCP, with a fault every tenth session.

Each update is small: the simulated loft clock wants only its TQD BIOS,
which the package carries as 4 blocks; the simulator forgets every update
(--reset-installed), so each session fetches it again, and closes the link
after two good blocks in every tenth session (--fault-every 10 --fault
drop=2). The updater's resident memory, open descriptors and threads are
sampled from /proc during the run; the figures of the first update, of the
updates after a warm-up, and of the last update are compared.

Checked: every update ends with an outcome (the faulted ones fail, the
others succeed), each outcome agrees with the simulator's session report
(never a success with a damaged or incomplete image), the simulator served
every session, and descriptors and threads do not grow; the RSS growth
after the warm-up is reported (and fails the run above --rss-slack-kib).
Under a sanitizer build (--update with an ASan/LSan korvelupdate) any
sanitizer report fails the run.

Usage: soak.py [--build DIR] [--update KORVELUPDATE] [--updates 200]
               [--fault-every 10] [--fault drop=2] [--rss-slack-kib 512]
"""
import argparse
import subprocess
import sys
import time

import common

WANTED_BLOCKS = 4


def figures(samples, lo, hi):
    """Max RSS, max descriptors, max threads of the samples taken while
    updates lo..hi-1 (0-based) ran."""
    sel = [s for s in samples if lo <= s[1] < hi]
    if not sel:
        return None
    return max(s[2] for s in sel), max(s[3] for s in sel), max(s[4] for s in sel), len(sel)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build")
    ap.add_argument("--update", help="the korvelupdate to soak (default: the build tree's)")
    ap.add_argument("--updates", type=int, default=200)
    ap.add_argument("--fault-every", type=int, default=10)
    ap.add_argument("--fault", default="drop=2")
    ap.add_argument("--rss-slack-kib", type=int, default=512)
    args = ap.parse_args()
    tools = common.Tools(args.build, args.update)
    n = args.updates
    limit_s = 60 + 10 * n

    with common.Work("soak") as work:
        pkg = common.clock_package(tools, work, "small.qxf", tqd_bios_size=4096)
        report = work.path("soak.json")
        sim, port = common.start_sim_tcp(tools, work, "soak", [
            "--package", pkg, "--device", "clock", "--installed", "tqd=3.24,wex=3.24,tqd-bios=2.10,wex-bios=2.16",
            "--power-up-ms", "100", "--restart-ms", "200", "--linger-ms", "200", "--reset-installed",
            "--sessions", str(n), "--fault-every", str(args.fault_every), "--fault", args.fault,
            "--report", report, "--quiet", "--timeout-s", str(limit_s + 30)])

        t0 = time.monotonic()
        upd = subprocess.Popen([tools.update, "-c=127.0.0.1:%d" % port, "--repeat", str(n), pkg],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        reader = common.OutputReader(upd.stdout)
        reader.start()

        def done_updates():
            return sum(1 for _, t in reader.snapshot()
                       if common.SUCCESS in t or common.FAILED in t or common.NOTHING in t)

        sampler = common.Sampler(upd.pid, done_updates)
        sampler.start()
        hung = False
        try:
            code = upd.wait(limit_s)
        except subprocess.TimeoutExpired:
            upd.kill()
            code = upd.wait()
            hung = True
        wall = time.monotonic() - t0
        sampler.stop()
        reader.join(10)
        common.wait_for(lambda: sim.poll() is not None, 10)
        sim_code = common.end(sim)
        lines = reader.snapshot()
        rep = common.read_report(report) or {}

    problems = []
    if hung:
        problems.append("korvelupdate did not end within %d s" % limit_s)
    # One connect prompt and one outcome line per update, in order.
    prompts = [t for t, s in lines if "power it up, please" in s]
    outcomes = [(t, 0 if common.SUCCESS in s else 1 if common.FAILED in s else 2)
                for t, s in lines if common.SUCCESS in s or common.FAILED in s or common.NOTHING in s]
    if len(outcomes) != n:
        problems.append("%d outcomes for %d updates" % (len(outcomes), n))
    sessions = rep.get("sessions", [])
    if len(sessions) != n:
        problems.append("the simulator served %d sessions for %d updates" % (len(sessions), n))
    counts = {"ok": 0, "ok_faulted": 0, "failed": 0, "failed_faulted": 0}
    durations = []
    for i, (t, outcome) in enumerate(outcomes):
        if i < len(prompts):
            durations.append(t - prompts[i])
        s = sessions[i] if i < len(sessions) else None
        faulted = (i + 1) % args.fault_every == 0
        counts[("ok" if outcome == 0 else "failed") + ("_faulted" if faulted else "")] += 1
        for v in common.intact_rule(outcome, s, WANTED_BLOCKS):
            problems.append("update %d: %s" % (i + 1, v))
        if outcome != (1 if faulted else 0):
            problems.append("update %d: outcome %d%s" % (i + 1, outcome, " (faulted session)" if faulted else ""))
    if code != (1 if n >= args.fault_every else 0):
        problems.append("korvelupdate exit status %s" % code)
    if sim_code != 0:
        problems.append("korvel-sim exit status %s (a session without a fault failed)" % sim_code)
    text = "\n".join(s for _, s in lines)
    for mark in common.SANITIZER_MARKS:
        if mark in text:
            problems.append("sanitizer report: " + mark)

    samples = sampler.samples
    warm = min(10, max(n // 4, 1))
    first = figures(samples, 0, 1)
    warmed = figures(samples, warm, warm + 10)
    last = figures(samples, n - 1, n)
    common.log("soak: %d updates in %.1f s (%.2f s each), fault %s every %d: %d successful, %d failed (%d of them "
               "faulted), worst time to outcome %.2f s" % (
                   n, wall, wall / max(n, 1), args.fault, args.fault_every, counts["ok"] + counts["ok_faulted"],
                   counts["failed"] + counts["failed_faulted"], counts["failed_faulted"],
                   max(durations) if durations else 0))
    common.log("  samples: %d (every 0.25 s)" % len(samples))
    for label, f in (("first update", first), ("updates %d-%d" % (warm + 1, warm + 10), warmed),
                     ("last update", last)):
        if f:
            common.log("  %-14s RSS %6d KiB  descriptors %3d  threads %2d" % (label, f[0], f[1], f[2]))
    if first and last:
        if last[1] > first[1]:
            problems.append("descriptors grew from %d to %d" % (first[1], last[1]))
        if last[2] > first[2]:
            problems.append("threads grew from %d to %d" % (first[2], last[2]))
    if warmed and last:
        growth = last[0] - warmed[0]
        common.log("  RSS growth after the warm-up: %+d KiB" % growth)
        if growth > args.rss_slack_kib:
            problems.append("RSS grew by %d KiB after the warm-up" % growth)
    for p in problems[:30]:
        common.log("  PROBLEM: " + p)
    if problems:
        common.log("  (output of the updater, last lines:)")
        for _, s in lines[-15:]:
            common.log("    " + s)
    common.log("soak: %s" % ("clean" if not problems else "%d problem(s)" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
