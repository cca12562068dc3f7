#!/usr/bin/python3
"""A server that is slow to stop: it records each start and each stop signal in the folder
given as its argument, leaves a descendant running, and exits 0 only once it has been
signalled and the test has created the file "release" (or after 60 s, with status 3)."""

import os
import signal
import subprocess
import sys
import time

folder = sys.argv[1]
signals = []


def record(name, text):
    with open(os.path.join(folder, name), "a") as f:
        f.write(text + "\n")


def on_signal(number, _frame):
    signals.append(number)
    record("signals", str(number))


signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGINT, on_signal)
descendant = subprocess.Popen(["sleep", "60"])
record("descendant", str(descendant.pid))
record("starts", str(os.getpid()))

deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    if signals and os.path.exists(os.path.join(folder, "release")):
        record("exited", "0")
        sys.exit(0)
    time.sleep(0.05)
sys.exit(3)
