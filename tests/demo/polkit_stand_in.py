#!/usr/bin/python3
"""A stand-in for polkit and its approval dialog, for the headless demonstration.

  polkit_stand_in.py serve SOCKET UID     the agent (root): approves what user UID asks for, as a
                                          user clicking "Authenticate" would, says so on its
                                          standard output, and runs the command as root
  polkit_stand_in.py ask SOCKET ARGV...   what /usr/bin/pkexec is replaced with: hands ARGV to the
                                          agent and passes its output and exit status on

The command runs where the demonstration runs, under the container's real systemd, with the
environment pkexec gives (PATH, LC_ALL, PKEXEC_UID)."""

import json
import os
import socket
import struct
import subprocess
import sys


def say(line):
    sys.stdout.write("    [polkit stand-in] " + line + "\n")
    sys.stdout.flush()


def receive(connection):
    chunks = []
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def prompt_of(argv):
    # HelperInstaller puts its prompt first in the shell text: ": '<prompt>'".
    if len(argv) >= 3 and argv[1] == "-c":
        first = argv[2].split("\n", 1)[0]
        if first.startswith(": '") and first.endswith("'"):
            return first[3:-1].replace("'\\''", "'")
    return None


def serve(path, uid):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chown(path, uid, -1)
    os.chmod(path, 0o600)
    server.listen(4)
    sys.stdout.flush()
    while True:
        connection, _ = server.accept()
        with connection:
            credentials = connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            _, peer_uid, _ = struct.unpack("3i", credentials)
            argv = json.loads(receive(connection).decode())
            if peer_uid != uid:
                say("refused user %d (only user %d may ask)" % (peer_uid, uid))
                reply = {"status": 127, "output": "Error executing command as another user: Not authorized\n"}
            else:
                prompt = prompt_of(argv)
                say("the approval dialog opens for user %d%s" % (peer_uid, ': "%s"' % prompt if prompt else ""))
                say("approved, as an administrator clicking Authenticate would; running %s as root" % argv[0])
                environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C",
                               "PKEXEC_UID": str(peer_uid)}
                run = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=environment)
                output = run.stdout.decode(errors="replace")
                for line in output.splitlines():
                    say("  " + line)
                say("the script exited with status %d" % run.returncode)
                reply = {"status": run.returncode, "output": output}
            connection.sendall(json.dumps(reply).encode())


def ask(path, argv):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        client.connect(path)
    except OSError as error:
        sys.stdout.write("Error getting authority: %s\n" % error)
        return 127
    client.sendall(json.dumps(argv).encode())
    client.shutdown(socket.SHUT_WR)
    reply = json.loads(receive(client).decode())
    sys.stdout.write(reply["output"])
    sys.stdout.flush()
    return reply["status"]


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) >= 4 and sys.argv[1] == "ask":
        sys.exit(ask(sys.argv[2], sys.argv[3:]))
    else:
        sys.exit("usage: polkit_stand_in.py serve SOCKET UID | ask SOCKET ARGV...")


if __name__ == "__main__":
    main()
