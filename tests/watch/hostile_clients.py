"""Clients that hold a server's connections without being served, each
reopened as soon as the server closes it, for a bounded time:

    hostile_clients.py PORT IDLE SLOW KEEP_ALIVE SECONDS

IDLE clients connect and send nothing; SLOW ones send a request a byte
every half second; KEEP_ALIVE ones send GET /health on one connection
every 4 s (at once on a new one). One thread, non-blocking sockets, so
that the clients' own pace does not depend on how busy Python is. At the
end it prints what happened as one JSON object: connections opened, and
closed by the server."""
import errno
import json
import selectors
import socket
import sys
import time

SLOW_REQUEST = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 200
KEEP_ALIVE_REQUEST = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


class Client:
    def __init__(self, kind, port, counts):
        self.kind, self.port, self.counts = kind, port, counts
        self.sock = None
        self.next_send = 0.0
        self.sent = 0

    def open(self, selector):
        self.sock = socket.socket()
        self.sock.setblocking(False)
        code = self.sock.connect_ex(("127.0.0.1", self.port))
        if code not in (0, errno.EINPROGRESS, errno.EWOULDBLOCK):
            self.sock.close()
            self.sock = None
            return
        self.counts["opened"] += 1
        self.sent = 0
        self.next_send = time.monotonic()
        selector.register(self.sock, selectors.EVENT_READ, self)

    def close(self, selector):
        selector.unregister(self.sock)
        self.sock.close()
        self.sock = None
        self.counts["closed_by_server"] += 1

    def readable(self, selector):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.close(selector)

    def tick(self, now):
        if self.sock is None or now < self.next_send or self.kind == "idle":
            return
        try:
            if self.kind == "slow" and self.sent < len(SLOW_REQUEST):
                self.sock.send(SLOW_REQUEST[self.sent:self.sent + 1])
                self.sent += 1
                self.next_send = now + 0.5
            elif self.kind == "keep_alive":
                self.sock.send(KEEP_ALIVE_REQUEST)
                self.next_send = now + 4
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            pass  # the server closed it: the read sees that


def main():
    port, idle, slow, keep_alive, seconds = (int(a) for a in sys.argv[1:6])
    counts = {"opened": 0, "closed_by_server": 0}
    selector = selectors.DefaultSelector()
    clients = ([Client("idle", port, counts) for _ in range(idle)] +
               [Client("slow", port, counts) for _ in range(slow)] +
               [Client("keep_alive", port, counts) for _ in range(keep_alive)])
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for client in clients:
            if client.sock is None:
                client.open(selector)
        for key, _ in selector.select(timeout=0.02):
            key.data.readable(selector)
        now = time.monotonic()
        for client in clients:
            client.tick(now)
    print(json.dumps(counts), flush=True)


main()
