#!/usr/bin/env python3
"""Runs one command, stamps every line of its stdout and stderr on arrival,
and prints what the update benchmark needs as KEY=VALUE lines:

  exit, wall_s, cpu_s (user + system of the command and its children),
  maxrss_kb, first_block_s / last_block_s (first and last "updating ..."
  status), blocks_timed (status lines in that window), end_s ("Update process
  terminates successful"), first_block_cpu_s / last_block_cpu_s (the
  command's CPU time, user + system of all its threads, when the first and
  the last of those status lines arrived: their difference is the transfer
  phase's alone), and with --cpu-window A:B the CPU seconds the command used
  between A and B seconds after its start.

Usage: measure.py [--cpu-window A:B] [--log FILE] -- command...
"""
import os
import resource
import selectors
import subprocess
import sys
import time


def main():
    args = sys.argv[1:]
    window = None
    log = None
    while args and args[0] != "--":
        if args[0] == "--cpu-window":
            a, b = args[1].split(":")
            window = (float(a), float(b))
            args = args[2:]
        elif args[0] == "--log":
            log = open(args[1], "w")
            args = args[2:]
        else:
            sys.exit("measure.py: unknown option " + args[0])
    cmd = args[1:]
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ, "out")
    sel.register(proc.stderr, selectors.EVENT_READ, "err")
    buffers = {"out": b"", "err": b""}
    first_block = last_block = end = None
    first_block_cpu = last_block_cpu = None
    blocks = 0
    cpu_marks = {}

    def proc_cpu_fine():
        # The scheduler's run time of every thread, in nanoseconds: the tick
        # counts of /proc/PID/stat are too coarse for a phase of a second.
        try:
            total = 0
            for task in os.listdir("/proc/%d/task" % proc.pid):
                with open("/proc/%d/task/%s/schedstat" % (proc.pid, task)) as f:
                    total += int(f.read().split()[0])
            return total / 1e9
        except (OSError, ValueError, IndexError):
            return proc_cpu()

    def proc_cpu():
        try:
            with open("/proc/%d/stat" % proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            tick = os.sysconf("SC_CLK_TCK")
            return (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            return None

    open_streams = 2
    while open_streams:
        now = time.monotonic() - t0
        if window:
            for key, at in (("a", window[0]), ("b", window[1])):
                if key not in cpu_marks and now >= at:
                    cpu_marks[key] = (now, proc_cpu())
        for key, _ in sel.select(timeout=0.05):
            data = os.read(key.fileobj.fileno(), 65536)
            if not data:
                sel.unregister(key.fileobj)
                open_streams -= 1
                continue
            buffers[key.data] += data
            *lines, buffers[key.data] = buffers[key.data].split(b"\n")
            stamp = time.monotonic() - t0
            for line in lines:
                text = line.decode("latin-1")
                if log:
                    log.write("%9.3f %s %s\n" % (stamp, key.data, text))
                if key.data == "err" and text.startswith("updating "):
                    if first_block is None:
                        first_block = stamp
                        first_block_cpu = proc_cpu_fine()
                    last_block = stamp
                    last_block_cpu = proc_cpu_fine()
                    blocks += 1
                if key.data == "out" and text.startswith("Update process terminates successful") and end is None:
                    end = stamp
    status = proc.wait()
    wall = time.monotonic() - t0
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print("exit=%d" % status)
    print("wall_s=%.3f" % wall)
    print("cpu_s=%.3f" % (usage.ru_utime + usage.ru_stime))
    print("maxrss_kb=%d" % usage.ru_maxrss)
    if first_block is not None:
        print("first_block_s=%.3f" % first_block)
        print("last_block_s=%.3f" % last_block)
        print("blocks_timed=%d" % blocks)
        if None not in (first_block_cpu, last_block_cpu):
            print("first_block_cpu_s=%.4f" % first_block_cpu)
            print("last_block_cpu_s=%.4f" % last_block_cpu)
    if end is not None:
        print("end_s=%.3f" % end)
    if window and "a" in cpu_marks and "b" in cpu_marks and None not in (cpu_marks["a"][1], cpu_marks["b"][1]):
        (ta, ca), (tb, cb) = cpu_marks["a"], cpu_marks["b"]
        print("window_cpu_s=%.3f" % (cb - ca))
        print("window_wall_s=%.3f" % (tb - ta))


if __name__ == "__main__":
    main()
