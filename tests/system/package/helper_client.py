# Sends one request to the helper, as the application's client does, and prints the answer line.
import socket
import sys

connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
connection.settimeout(10)
connection.connect("/var/run/local.plenor.vigilum/control.sock")
connection.sendall(sys.argv[1].encode() + b"\n")
answer = b""
while not answer.endswith(b"\n"):
    chunk = connection.recv(256)
    if not chunk:
        break
    answer += chunk
print(answer.decode().strip())
