#!/usr/bin/python3
"""Runs a command on a new pseudo-terminal and copies its output to a file.

pty_run.py LOG COMMAND...: the command gets the terminal as its controlling
terminal and standard input, output and error; nothing is ever typed into
it. Ends when the command ends (SIGTERM is passed on).
"""
import os
import signal
import sys

log = open(sys.argv[1], "ab", buffering=0)
pid, master = os.forkpty()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
signal.signal(signal.SIGTERM, lambda *_: os.kill(pid, signal.SIGTERM))
while True:
    try:
        data = os.read(master, 4096)
    except OSError:
        break
    if not data:
        break
    log.write(data)
os.waitpid(pid, 0)
