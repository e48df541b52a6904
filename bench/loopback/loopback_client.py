#!/usr/bin/env python3
"""Small client for the loopback benchmark; talks only to 127.0.0.1.

  loopback_client.py free-port
      print a TCP port on 127.0.0.1 that was free a moment ago
  loopback_client.py request PORT TOKEN PATH
      POST PATH with the token, print "STATUS BODY_BYTES"; exit 1 when no answer came
  loopback_client.py get PORT PATH
      GET PATH, print "STATUS BODY_BYTES"; exit 1 when no answer came
  loopback_client.py idle PORT TOKEN COUNT
      open COUNT connections that send nothing, check they are all still open, then ask for the
      status on one more connection while they are held; print one "IDLE key=value ..." line;
      exit 1 when the good request was not answered with 200
"""

import resource
import select
import socket
import sys
import time

HOST = "127.0.0.1"


def request_bytes(port, method, path, token=None, body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\nConnection: close\r\n"
    if token is not None:
        head += f"X-Launcher-Token: {token}\r\n"
    if method == "POST":
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    return (head + "\r\n").encode("ascii") + body


def exchange(port, data, timeout=10.0):
    """Sends data on a new connection and returns (status, body) or None."""
    with socket.create_connection((HOST, port), timeout=timeout) as conn:
        conn.sendall(data)
        reply = b""
        while True:
            piece = conn.recv(65536)
            if not piece:
                break
            reply += piece
    head, sep, body = reply.partition(b"\r\n\r\n")
    if not sep:
        return None
    status_line = head.split(b"\r\n", 1)[0].split()
    if len(status_line) < 2 or not status_line[1].isdigit():
        return None
    return int(status_line[1]), body


def print_exchange(answer):
    if answer is None:
        print("0 0")
        return 1
    print(answer[0], len(answer[1]))
    return 0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((HOST, 0))
        print(probe.getsockname()[1])
    return 0


def hold_idle(port, token, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1024), hard))
    held = []
    started = time.monotonic()
    try:
        for _ in range(count):
            conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            conn.connect((HOST, port))
            held.append(conn)
        opened_s = time.monotonic() - started
        # A connection the server has given up on reads as end-of-file: count the ones still open.
        poller = select.poll()
        for conn in held:
            poller.register(conn, select.POLLIN | select.POLLHUP | select.POLLERR)
        closed_before = len(poller.poll(0))
        asked = time.monotonic()
        try:
            answer = exchange(port, request_bytes(port, "POST", "/status", token, b"{}"), timeout=10.0)
        except OSError:
            answer = None
        answered_ms = (time.monotonic() - asked) * 1000.0
        closed_after = len(poller.poll(0))
        status = answer[0] if answer else 0
        print(f"IDLE opened={len(held)} open_seconds={opened_s:.2f} closed_before={closed_before} "
              f"closed_after={closed_after} status={status} answer_ms={answered_ms:.1f}")
        return 0 if status == 200 else 1
    finally:
        for conn in held:
            conn.close()


def main(argv):
    if len(argv) >= 2 and argv[1] == "free-port":
        return free_port()
    if len(argv) == 5 and argv[1] == "request":
        port, token, path = int(argv[2]), argv[3], argv[4]
        try:
            return print_exchange(exchange(port, request_bytes(port, "POST", path, token, b"{}")))
        except OSError:
            return print_exchange(None)
    if len(argv) == 4 and argv[1] == "get":
        port, path = int(argv[2]), argv[3]
        try:
            return print_exchange(exchange(port, request_bytes(port, "GET", path)))
        except OSError:
            return print_exchange(None)
    if len(argv) == 5 and argv[1] == "idle":
        return hold_idle(int(argv[2]), argv[3], int(argv[4]))
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
