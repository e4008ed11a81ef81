"""TLS servers on loopback, one per certificate and key pair given.

Usage: tls_server.py CERT KEY [CERT KEY ...]
A CERT written as "tls1.2:" + path gives a server that speaks at most
TLS 1.2. Prints the ports, space-separated, in argument order; each server sends
"hi" after a completed handshake. Ends when standard input closes.
"""
import socket
import ssl
import sys
import threading


def serve(listener, context):
    while True:
        conn, _ = listener.accept()
        try:
            with context.wrap_socket(conn, server_side=True) as tls:
                tls.sendall(b"hi")
        except (ssl.SSLError, OSError):
            pass  # the client refused us: that is what some tests want


def main():
    args = sys.argv[1:]
    ports = []
    for cert, key in zip(args[::2], args[1::2]):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if cert.startswith("tls1.2:"):
            cert = cert[len("tls1.2:"):]
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert, key)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        ports.append(str(listener.getsockname()[1]))
        threading.Thread(target=serve, args=(listener, context), daemon=True).start()
    print(" ".join(ports), flush=True)
    sys.stdin.read()


main()
