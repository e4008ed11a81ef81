"""One side of a SPAKE2 exchange with the reference implementation.

Usage: spake_peer.py A|B CODE
Prints its outbound message in hex, reads the peer's message in hex from
standard input, then prints the key in hex or "error NAME".
"""
import sys

from spake2 import SPAKE2_A, SPAKE2_B

ID_A = b"quorlet/pair/initiator"
ID_B = b"quorlet/pair/responder"


def main():
    side, code = sys.argv[1], sys.argv[2].encode()
    cls = SPAKE2_A if side == "A" else SPAKE2_B
    peer = cls(code, idA=ID_A, idB=ID_B)
    print(peer.start().hex(), flush=True)
    inbound = bytes.fromhex(sys.stdin.readline().strip())
    try:
        print(peer.finish(inbound).hex(), flush=True)
    except Exception as exc:  # any refusal is reported by name
        print("error", type(exc).__name__, flush=True)


main()
