#!/usr/bin/env python3
"""Line noise: full 256-block loft-clock updates through korvel-line with bit
flips at fixed rates and seeds.

The simulated loft clock has every component older than the package, so it
fetches all four (256 blocks). After every run the updater's exit status is
checked against the simulator's JSON report: either the device holds the
complete new image byte for byte, or the update ended in outcome 1 (exit 1)
and the device names the blocks it never received intact. A success with a
damaged or incomplete image, an exit status other than 0 or 1, or an updater
that does not end within its time limit is a violation; the script exits 1
if any occurred.

The fast runs use a quicker line than the device's 9600 Bd (default
115200 Bd, paced by korvel-line; the updater still opens its end at
9600 Bd) to keep the time bounded; --slow-runs adds runs at 9600 Bd, done
alongside the fast ones.

--damaged-last picks what the simulated clock does when the last block of
a component arrives damaged: asks for it again at once (again, the
default) or after being re-identified (reidentify).

Usage: line_noise.py [--build DIR] [--rates 1e-6,1e-5,1e-4] [--runs 4]
                     [--baud 115200] [--slow-runs 1] [--slow-rate 1e-5]
                     [--seed 1] [--damaged-last again|reidentify]
"""
import argparse
import re
import signal
import subprocess
import sys
import threading
import time

import common


def one_run(tools, work, pkg, name, baud, rate, seed, limit_s, damaged_last="again"):
    """One update through a noisy line; returns a dict of what happened."""
    line, a, b = common.start_line(tools, work, name, ["--baud", str(baud), "--flip-rate", repr(rate),
                                                       "--seed", str(seed), "--timeout-s", str(int(limit_s) + 60)])
    report = work.path(name + ".json")
    sim = work.spawn([tools.sim, "--package", pkg, "--serial", b, "--device", "clock", "--installed", common.ALL_OLD,
                      "--power-up-ms", "500", "--once", "--quiet", "--report", report, "--damaged-last", damaged_last,
                      "--timeout-s", str(int(limit_s) + 60)], name + ".sim")
    t0 = time.monotonic()
    with open(work.path(name + ".out"), "wb") as out:
        upd = subprocess.Popen([tools.update, "-c=" + a, pkg], stdout=out, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL)
        try:
            code = upd.wait(limit_s)
        except subprocess.TimeoutExpired:
            upd.kill()
            upd.wait()
            code = "hung (killed after %d s)" % limit_s
    seconds = time.monotonic() - t0
    # The device ends its session by itself once the transfer is over or it
    # gave up on a block; a PC that failed earlier leaves it waiting.
    if not common.wait_for(lambda: sim.poll() is not None, 3.0):
        sim.send_signal(signal.SIGINT)
        common.wait_for(lambda: sim.poll() is not None, 5.0)
    common.end(sim)
    common.end(line)
    flips = [int(x) for x in re.findall(r"(\d+) flipped", open(work.path(name + ".line"), errors="replace").read())]
    rep = common.read_report(report)
    session = rep["sessions"][-1] if rep and rep.get("sessions") else None
    violations = common.intact_rule(code, session, 256)
    # What the updater said last before a failure: where the damage struck.
    said = [l.strip() for l in open(work.path(name + ".out"), errors="replace").read().replace("\r", "\n").split("\n")
            if l.strip() and "progress" not in l]
    return {
        "said": said[-4:] if code != 0 else [],
        "name": name, "baud": baud, "rate": rate, "seed": seed, "exit": code, "seconds": seconds,
        "flips": flips, "session": session, "violations": violations,
    }


def describe(r):
    s = r["session"] or {}
    missing = "; ".join("%s %s" % (c["component"], c["missing"]) for c in s.get("components", []) if c.get("missing"))
    return ("  %-22s exit %-3s %6.1f s  flips A->B/B->A %s  device: outcome %s, retried %s, bad frames %s%s%s"
            % (r["name"], r["exit"], r["seconds"], "/".join(map(str, r["flips"])) or "?", s.get("outcome", "?"),
               s.get("retried", "?"), s.get("bad_frames", "?"),
               (", never received intact: " + missing) if missing else "",
               ("  VIOLATION: " + "; ".join(r["violations"])) if r["violations"] else "")
            + "".join("\n      | " + l for l in r["said"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build")
    ap.add_argument("--rates", default="1e-6,1e-5,1e-4")
    ap.add_argument("--runs", type=int, default=4)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--slow-runs", type=int, default=1)
    ap.add_argument("--slow-rate", type=float, default=1e-5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--damaged-last", choices=["again", "reidentify"], default="again")
    args = ap.parse_args()
    tools = common.Tools(args.build)
    rates = [float(x) for x in args.rates.split(",")]

    with common.Work("noise") as work:
        pkg = common.clock_package(tools, work)
        results = []
        lock = threading.Lock()

        def slow():
            for i in range(args.slow_runs):
                r = one_run(tools, work, pkg, "9600-%g-%d" % (args.slow_rate, i), 9600, args.slow_rate,
                            args.seed + 100 + i, 900, args.damaged_last)
                with lock:
                    results.append(r)
                common.log(describe(r))

        slow_thread = threading.Thread(target=slow, daemon=True)
        if args.slow_runs:
            common.log("9600 Bd runs (%d at %g) go alongside the fast ones" % (args.slow_runs, args.slow_rate))
            slow_thread.start()
        for rate in rates:
            for i in range(args.runs):
                r = one_run(tools, work, pkg, "%d-%g-%d" % (args.baud, rate, i), args.baud, rate, args.seed + i, 300,
                            args.damaged_last)
                with lock:
                    results.append(r)
                common.log(describe(r))
        if args.slow_runs:
            slow_thread.join()

    common.log("\ndevice: a damaged last block is asked for %s" %
               ("again at once" if args.damaged_last == "again" else "again after the re-identification"))
    common.log("\nfault | runs | outcome counts | worst time to outcome | data intact")
    common.log("---|---|---|---|---")
    groups = []
    for r in results:
        key = (r["baud"], r["rate"])
        if key not in groups:
            groups.append(key)
    bad = 0
    for baud, rate in groups:
        rs = [r for r in results if (r["baud"], r["rate"]) == (baud, rate)]
        ok = sum(1 for r in rs if r["exit"] == 0)
        failed = sum(1 for r in rs if r["exit"] == 1)
        other = len(rs) - ok - failed
        viol = sum(1 for r in rs if r["violations"])
        bad += viol
        mean = sum(r["seconds"] for r in rs) / len(rs)
        flips = sum(sum(r["flips"]) for r in rs)
        common.log("bit flips %g/byte, %d Bd (%d flips in all) | %d | %d successful, %d failed%s | %.1f s (mean %.1f s) | %s"
                   % (rate, baud, flips, len(rs), ok, failed, (", %d other" % other) if other else "",
                      max(r["seconds"] for r in rs), mean,
                      "yes, every run" if viol == 0 else "NO: %d violations" % viol))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
