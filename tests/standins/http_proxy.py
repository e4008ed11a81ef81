#!/usr/bin/python3
"""A stand-in HTTP proxy on loopback for the CONNECT tests.

Prints "PORT <n>" once listening. For each connection it reads the request
up to the blank line, prints "REQ <hex of the bytes>" and then acts by mode:
  tunnel  answer 200 and splice the connection to the requested authority
  refuse  answer 407
  flood   send 8,193 bytes without a blank line
  close   close without answering
  extra   answer 200 and, in the same write, the bytes "HELLO"
"""
import socket
import sys
import threading


def read_request(conn):
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def pump(src, dst):
    try:
        while True:
            chunk = src.recv(65536)
            if not chunk:
                break
            dst.sendall(chunk)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def authority_of(request):
    line = request.split(b"\r\n", 1)[0].decode()
    target = line.split(" ")[1]
    host, _, port = target.rpartition(":")
    return host.strip("[]"), int(port)


# print() writes the text and its newline apart; two connections printing
# at once would run their lines together.
OUT = threading.Lock()


def say(line):
    with OUT:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def serve(conn, mode):
    request = read_request(conn)
    say("REQ " + request.hex())
    if mode == "refuse":
        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
    elif mode == "flood":
        conn.sendall(b"H" * 8193)
    elif mode == "close":
        pass
    elif mode == "extra":
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\nHELLO")
    elif mode == "tunnel":
        host, port = authority_of(request)
        upstream = socket.create_connection((host, port))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        t = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        t.start()
        pump(conn, upstream)
        t.join()
        upstream.close()
    if mode in ("refuse", "flood", "close"):
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    conn.close()


def main():
    mode = sys.argv[1]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
