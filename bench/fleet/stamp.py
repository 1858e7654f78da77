#!/usr/bin/env python3
"""Runs korvelupdate with several ports, stamps each of its piped status
lines on arrival, and prints KEY=VALUE lines:

  exit, wall_s, cpu_s (user + system of the updater), maxrss_kb (its peak
  resident set, VmHWM, sampled whenever it writes), and per
  port (in the order of its first line) port_N=PORT first_N=S last_N=S: the
  seconds after the start at which the port's first "updating" line and its
  "progress 100%" line arrived.

Usage: stamp.py -- korvelupdate --port A --port B ...
"""
import os
import resource
import subprocess
import sys
import time


def main():
    args = sys.argv[1:]
    if not args or args[0] != "--":
        sys.exit("usage: stamp.py -- command...")
    cmd = args[1:]
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    first, last, order = {}, {}, []
    buf = b""
    hwm_kb = 0
    while True:
        data = os.read(proc.stderr.fileno(), 65536)
        # The peak resident set of the updater itself: the rusage figure
        # of a child also counts the forked Python before its exec.
        try:
            with open("/proc/%d/status" % proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        hwm_kb = max(hwm_kb, int(line.split()[1]))
        except (OSError, ValueError):
            pass
        if not data:
            break
        now = time.monotonic() - t0
        buf += data
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            text = line.decode("utf-8", "replace")
            port, sep, status = text.partition(": ")
            if not sep or port == "korvelupdate":
                # One port: its status lines carry no port.
                if not text.startswith("updating"):
                    continue
                port, status = "-", text
            if port not in order:
                order.append(port)
            if status.startswith("updating") and port not in first:
                first[port] = now
            if status.startswith("updating") and status.rstrip().endswith("progress 100%"):
                last[port] = now
    code = proc.wait()
    wall = time.monotonic() - t0
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print("exit=%d" % code)
    print("wall_s=%.3f" % wall)
    print("cpu_s=%.3f" % (usage.ru_utime + usage.ru_stime))
    print("maxrss_kb=%d" % (hwm_kb or usage.ru_maxrss))
    for i, port in enumerate(order):
        print("port_%d=%s" % (i, port))
        if port in first:
            print("first_%d=%.3f" % (i, first[port]))
        if port in last:
            print("last_%d=%.3f" % (i, last[port]))


if __name__ == "__main__":
    main()
