#!/usr/bin/python3
# Stands in for kel-authopen beside a panel under test, whose disks are plain files: called as
# the panel calls the helper ("-stdoutpipe -o 2 /dev/NAME"), it opens the file at that path below
# KEL_SYSTEM_ROOT read-write and passes its descriptor back over standard output, a socket.
import os
import socket
import sys

args = sys.argv[1:]
if len(args) != 4 or args[:3] != ["-stdoutpipe", "-o", "2"] or not args[3].startswith("/dev/"):
    print("usage: kel-authopen -stdoutpipe -o 2 /dev/NAME", file=sys.stderr)
    sys.exit(1)
root = os.environ.get("KEL_SYSTEM_ROOT", "")
if not root or "/" in args[3][len("/dev/"):]:
    print("no test system root", file=sys.stderr)
    sys.exit(1)
fd = os.open(root + args[3], os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
socket.send_fds(socket.socket(fileno=1), [b"\0"], [fd])
