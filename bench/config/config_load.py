#!/usr/bin/env python3
"""Time and memory of loading a large configuration file, side by side.

Each file is a working configuration (the server on a UNIX socket) plus one
flow sequence of small integers under an unknown key, grown to the size
asked for. For every program given and every size, the program is started,
and the script prints how long it took until it announced the loaded file
(or refused it and exited), its peak resident memory, and its resident
memory one second after the load, while it serves. A run is killed past the
time limit or when its address space reaches the memory limit, so that a
program that cannot bound the load does not take the machine with it.

  bench/config/config_load.py [--sizes 1MiB,5MB,50MB] PROGRAM [PROGRAM...]

Compare against an earlier commit built from git, e.g. a copy of the
program built before the change.
"""

import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time


def parse_size(text):
    units = {"GiB": 1 << 30, "MiB": 1 << 20, "KiB": 1 << 10, "GB": 10**9, "MB": 10**6, "KB": 10**3, "B": 1}
    for unit, factor in units.items():
        if text.endswith(unit):
            return int(float(text[: -len(unit)]) * factor)
    return int(text)


def write_config(path, size, socket):
    head = f"server:\n  ip: {socket}\n  protocol: unix\nfiller: ["
    tail = "1]\n"
    count = max(0, (size - len(head) - len(tail)) // 3)
    with open(path, "w") as f:
        f.write(head)
        f.write("1, " * count)
        f.write(tail)
    return os.path.getsize(path)


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def measure(program, config, err_path, time_limit, memory_limit):
    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))

    with open(err_path, "w") as err:
        start = time.monotonic()
        child = subprocess.Popen([program, "--config", config], stdout=subprocess.DEVNULL,
                                 stderr=err, preexec_fn=limit_memory)
    # Reaped here with wait4, whose usage figures hold the peak resident memory.
    ended = None
    outcome = "time limit"
    seconds = None
    while time.monotonic() - start < time_limit:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            ended = usage
            code = os.waitstatus_to_exitcode(status)
            outcome = f"exited {code}" if code >= 0 else f"signal {-code}"
            seconds = time.monotonic() - start
            break
        with open(err_path) as f:
            if "Config loaded from" in f.read():
                seconds = time.monotonic() - start
                outcome = "loaded"
                break
        time.sleep(0.02)
    resident = None
    if outcome == "loaded":
        time.sleep(1)
        resident = status_kib(child.pid, "VmRSS")
    if ended is None:
        os.kill(child.pid, signal.SIGKILL)
        _, _, ended = os.wait4(child.pid, 0)
    child.returncode = 0  # reaped above; keeps Popen from waiting again
    with open(err_path) as f:
        message = f.read().strip().splitlines()
    return outcome, seconds, ended.ru_maxrss, resident, message[-1] if message else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--sizes", default="1MiB,5MB,50MB")
    parser.add_argument("--time-limit", type=float, default=120, help="seconds per run")
    parser.add_argument("--memory-limit", default="6GiB", help="address space per run")
    args = parser.parse_args()
    memory_limit = parse_size(args.memory_limit)

    print(f"{'program':<28} {'file':>10} {'outcome':>12} {'seconds':>8} {'peak MB':>8} {'after MB':>8}  message")
    with tempfile.TemporaryDirectory() as work:
        for text in args.sizes.split(","):
            size = parse_size(text)
            if text.endswith("MiB") and size == 1 << 20:
                size -= 64  # the largest file a 1 MiB bound accepts
            for program in args.programs:
                config = os.path.join(work, "config.yaml")
                socket = os.path.join(work, "qnh.sock")
                if os.path.exists(socket + ":0"):
                    os.unlink(socket + ":0")
                actual = write_config(config, size, socket)
                outcome, seconds, peak, resident, message = measure(
                    program, config, os.path.join(work, "stderr"), args.time_limit, memory_limit)
                name = program if len(program) <= 28 else "..." + program[-25:]
                shown = lambda v: "-" if v is None else f"{v / 1024:.0f}"
                secs = "-" if seconds is None else f"{seconds:.2f}"
                print(f"{name:<28} {actual:>10} {outcome:>12} {secs:>8} {shown(peak):>8} {shown(resident):>8}  "
                      f"{message[:100]}", flush=True)
                os.unlink(config)


if __name__ == "__main__":
    sys.exit(main())
