# Shared pieces of the hardening runs: the tools, made-up firmware packages,
# the simulator and the emulated line as child processes, and a sampler of a
# process's memory, descriptors and threads. Loopback and pseudo-terminals
# only; every wait is bounded.
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

# Ended from outside (a test runner's time limit): unwind, so that the
# children are ended and the scratch directory removed.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TARGETS = ("korvelupdate", "korvel-sim", "korvel-line", "korvelpack")
# Installed versions that differ from every component of the packages below,
# so that a loft clock wants all four of them.
ALL_OLD = "tqd=3.20,wex=3.20,tqd-bios=2.10,wex-bios=2.10"


class Tools:
    """Paths of the programs in a build tree (built when missing)."""

    def __init__(self, build=None, update=None):
        build = build or os.environ.get("KORVEL_BUILD") or os.path.join(ROOT, "build", "native")
        self.build = os.path.abspath(build)
        paths = {
            "korvelupdate": os.path.join(self.build, "src", "cli", "korvelupdate"),
            "korvel-sim": os.path.join(self.build, "tools", "sim", "korvel-sim"),
            "korvel-line": os.path.join(self.build, "tools", "line", "korvel-line"),
            "korvelpack": os.path.join(self.build, "tools", "pack", "korvelpack"),
        }
        if not all(os.access(p, os.X_OK) for p in paths.values()):
            if not os.path.exists(os.path.join(self.build, "CMakeCache.txt")):
                run(["cmake", "-S", ROOT, "-B", self.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
            run(["cmake", "--build", self.build, "-j2", "--target", *TARGETS])
        self.update = os.path.abspath(update) if update else paths["korvelupdate"]
        self.sim = paths["korvel-sim"]
        self.line = paths["korvel-line"]
        self.pack = paths["korvelpack"]


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, timeout=900, **kw)


class Work:
    """A scratch directory, removed at the end, with the child processes to end."""

    def __init__(self, name):
        self.dir = tempfile.mkdtemp(prefix="korvel-%s." % name)
        self.procs = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def spawn(self, cmd, out_name, **kw):
        out = open(self.path(out_name), "wb")
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)
        out.close()
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            end(p)
        subprocess.run(["rm", "-rf", self.dir])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def end(p, grace=5.0):
    """Ends a child of ours: SIGTERM, then SIGKILL after the grace."""
    if p.poll() is not None:
        return p.returncode
    p.send_signal(signal.SIGTERM)
    try:
        return p.wait(grace)
    except subprocess.TimeoutExpired:
        p.kill()
        return p.wait(5)


def image(path, size, seed):
    r = random.Random(seed)
    with open(path, "wb") as f:
        f.write(bytes(r.getrandbits(8) for _ in range(size)))


def clock_package(tools, work, name="clock.qxf", tqd_bios_size=32768):
    """A 256-block loft-clock package: every component at full size (256
    blocks in all), or with a TQD BIOS of tqd_bios_size bytes."""
    images = {"tqd": 98304, "wex": 98304, "tqd-bios": tqd_bios_size, "wex-bios": 32768}
    args = [tools.pack, "create", "--out", work.path(name), "--blocks", "256"]
    for seed, (comp, size) in enumerate(images.items(), 1):
        path = work.path("%s-%d.bin" % (comp, size))
        if not os.path.exists(path):
            image(path, size, seed)
        version = "3.24" if comp in ("tqd", "wex") else "2.16"
        args += ["--" + comp, path, "--%s-version" % comp, version]
    run(args)
    return work.path(name)


def start_sim_tcp(tools, work, name, args, timeout_s=120.0):
    """korvel-sim on a free loopback port; returns (process, port)."""
    p = work.spawn([tools.sim, "--port", "0", *args], name + ".sim")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(work.path(name + ".sim"), "r", errors="replace") as f:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", f.read())
        if m:
            return p, int(m.group(1))
        if p.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("korvel-sim did not start: " + open(work.path(name + ".sim")).read())


def start_line(tools, work, name, args):
    """korvel-line between two new pseudo-terminals; returns (process, A, B)
    with A the PC's end and B the device's."""
    a, b = work.path(name + ".a"), work.path(name + ".b")
    p = work.spawn([tools.line, "--a", "pty", "--b", "pty", "--link-a", a, "--link-b", b, *args], name + ".line")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.path.exists(a) and os.path.exists(b):
            return p, os.path.realpath(a), os.path.realpath(b)
        if p.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("korvel-line did not start: " + open(work.path(name + ".line")).read())


def read_report(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def wait_for(cond, timeout_s, step=0.05):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def proc_figures(pid):
    """(VmRSS KiB, open descriptors, threads) of a live process, or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        return rss, len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))
    except (OSError, AttributeError):
        return None


class Sampler(threading.Thread):
    """Samples proc_figures(pid) every period seconds, tagged with tag()."""

    def __init__(self, pid, tag, period=0.25):
        super().__init__(daemon=True)
        self.pid, self.tag, self.period = pid, tag, period
        self.samples = []  # (seconds, tag, rss, fds, threads)
        self.stopped = threading.Event()
        self.t0 = time.monotonic()

    def run(self):
        while not self.stopped.is_set():
            f = proc_figures(self.pid)
            if f is None:
                break
            self.samples.append((time.monotonic() - self.t0, self.tag(), *f))
            self.stopped.wait(self.period)

    def stop(self):
        self.stopped.set()
        self.join(5)


class OutputReader(threading.Thread):
    """Reads a child's merged output as it comes, each line with its time."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = []  # (seconds since start, text)
        self.t0 = time.monotonic()
        self.lock = threading.Lock()

    def run(self):
        pending = b""
        while True:
            chunk = self.stream.read1(65536) if hasattr(self.stream, "read1") else self.stream.read(65536)
            if not chunk:
                break
            pending += chunk.replace(b"\r", b"\n")
            *done, pending = pending.split(b"\n")
            now = time.monotonic() - self.t0
            with self.lock:
                self.lines += [(now, l.decode(errors="replace")) for l in done if l.strip()]
        if pending.strip():
            self.lines.append((time.monotonic() - self.t0, pending.decode(errors="replace")))

    def snapshot(self):
        with self.lock:
            return list(self.lines)


# Texts of a sanitizer build's reports (ASan, LSan, UBSan, TSan).
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                   "SUMMARY: UndefinedBehaviorSanitizer")

SUCCESS = "Update successful"
FAILED = "ERROR, update failed !!!"
NOTHING = "No update possible"


def outcome_of(lines):
    """The job outcome the status lines show: 0, 1, 2 or None."""
    result = None
    for _, text in lines:
        if SUCCESS in text:
            result = 0
        elif FAILED in text:
            result = 1
        elif NOTHING in text:
            result = 2
    return result


def intact_rule(exit_code, session, wanted_blocks):
    """The rule that must hold after every update: the device holds the
    complete new image byte for byte, or the update failed (exit 1, or 5
    when not a byte answered the wake-up) and the device names the blocks it
    never got intact. Returns a list of
    violations (empty when the rule holds)."""
    bad = []
    if exit_code not in (0, 1, 5):
        bad.append("exit status %s" % exit_code)
    if session is None:
        if exit_code == 0:
            bad.append("success without a device session")
        return bad
    comps = session.get("components", [])
    # A transfer started over within one session lists the components again;
    # what the device holds in the end is the last entry of each.
    final = {}
    for c in comps:
        final[(c["device"], c["component"])] = c
    verified = sum(c["blocks"] for c in final.values() if c["verified"])
    for c in comps:
        # An intact frame whose content differs would be a damaged image taken for good.
        if c["matching"] != c["intact"]:
            bad.append("%s: %d intact blocks but %d matching" % (c["component"], c["intact"], c["matching"]))
        missing = c["blocks"] - c["intact"]
        if missing and not c.get("missing"):
            bad.append("%s: %d blocks missing but none named" % (c["component"], missing))
    if exit_code == 0:
        if session["outcome"] != 0 or verified != wanted_blocks or len(final) != sum(1 for c in final.values()
                                                                                        if c["verified"]):
            bad.append("success reported, device has %d of %d blocks verified (outcome %d)"
                       % (verified, wanted_blocks, session["outcome"]))
    return bad


def percentile_max(values):
    return max(values) if values else 0.0


def log(*a):
    print(*a, flush=True)
    sys.stdout.flush()
