#!/usr/bin/env python3
"""Prints the TCP port on which process PID listens (its first listening socket)."""
import os
import sys


def listening_port(pid):
    fd_dir = f"/proc/{pid}/fd"
    inodes = set()
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "0A" and cols[9] in inodes:  # 0A: LISTEN
                    return int(cols[1].rsplit(":", 1)[1], 16)
    return None


if __name__ == "__main__":
    port = listening_port(sys.argv[1])
    if port is None:
        sys.exit(1)
    print(port)
