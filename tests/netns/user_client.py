"""Requests to the agent from the user this process runs as, many at once.

other_user_netns_test.cpp runs it as the agent's own user and as another
one (setpriv), inside the namespace of the test's agent:

    user_client.py PORT ORIGIN COUNT

It opens COUNT connections at once for each of /health, /discover and a
/connect upgrade from a page of ORIGIN, and one /health without an Origin,
and prints one line per request, tab separated: the request's name, the
reply's status (or "error: ..."), "cors" when the reply carries
Access-Control-Allow-Origin (else "-"), and its body (none after a 101).
Every socket has a 10 s time-out.
"""
import socket
import sys
import threading


def request(port, origin, path, extra=""):
    head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    if origin:
        head += f"Origin: {origin}\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((head + extra + "\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        header, _, body = data.partition(b"\r\n\r\n")
        lines = header.decode("latin-1").split("\r\n")
        status = lines[0].split(" ")[1]
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        if status != "101":
            want = int(fields.get("content-length", "0"))
            while len(body) < want:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
        else:
            body = b""
        cors = "cors" if "access-control-allow-origin" in fields else "-"
        return status, cors, body.decode().strip()


def main():
    port, origin, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    upgrade = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
    kinds = [("health", origin, "/health", ""),
             ("discover", origin, "/discover?timeout=0", ""),
             ("connect", origin, "/connect?host=127.0.0.1&port=1", upgrade)]
    jobs = [kind for kind in kinds for _ in range(count)]
    jobs.append(("health-no-origin", "", "/health", ""))
    lines = []
    lock = threading.Lock()
    start = threading.Barrier(len(jobs))

    def run(job):
        name, page, path, extra = job
        try:
            start.wait(timeout=10)
            status, cors, body = request(port, page, path, extra)
        except Exception as e:  # noqa: BLE001 - every failure is a line of the report
            status, cors, body = f"error: {e!r}", "-", ""
        with lock:
            lines.append(f"{name}\t{status}\t{cors}\t{body}")

    threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    print("\n".join(lines), flush=True)


if __name__ == "__main__":
    main()
