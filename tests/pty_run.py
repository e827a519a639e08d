#!/usr/bin/python3
"""Runs a program with a pseudo-terminal as its standard input and output,
as a terminal window would, and writes to this script's standard output the
bytes the program wrote, unchanged: the terminal neither echoes what is typed
nor turns line breaks into CR LF. Exits with the program's exit status (1..255
as a shell sees it), 124 when it ran longer than 30 seconds.

    pty_run.py [--key] PROGRAM [ARG...]

--key types one key once the program has asked for one ("Press any key").
"""
import os
import pty
import select
import sys
import termios
import time


def main():
    args = sys.argv[1:]
    key = bool(args) and args[0] == '--key'
    if key:
        args = args[1:]
    if not args:
        sys.exit(__doc__)
    pid, fd = pty.fork()
    if pid == 0:
        attrs = termios.tcgetattr(0)
        attrs[1] &= ~termios.OPOST  # no output processing: '\n' stays '\n'
        attrs[3] &= ~termios.ECHO   # what is typed is not shown
        termios.tcsetattr(0, termios.TCSANOW, attrs)
        try:
            os.execv(args[0], args)
        finally:
            os._exit(127)
    out = b''
    typed = False
    deadline = time.monotonic() + 30
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            sys.stdout.buffer.write(out)
            sys.exit(124)
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the program closed the terminal
            chunk = b''
        if not chunk:
            break
        out += chunk
        if key and not typed and b'Press any key' in out:
            os.write(fd, b'x\n')
            typed = True
    _, status = os.waitpid(pid, 0)
    sys.stdout.buffer.write(out)
    sys.exit(os.waitstatus_to_exitcode(status) & 0xff if os.WIFEXITED(status) else 125)


if __name__ == '__main__':
    main()
