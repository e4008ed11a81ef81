"""Pairing answers of the stand-in computer, scripted per run.

--verdicts takes a comma-separated script of STATUS[:MESSAGE][@SECONDS]:
each HandshakeResult is sent after waiting SECONDS (default 0) from the
previous one, with the responder proof attached when pairing by code.
"4,1@2" asks the user and approves two seconds later; "5" declines,
"5:wrong" reports a wrong code, "6" an expired code, "4" alone never decides.
It prints "VERDICT <status>" for every answer it sends.
"""
import os
import time


def add_arguments(ap):
    ap.add_argument("--verdicts", metavar="SCRIPT",
                    help="pairing answers: STATUS[:MESSAGE][@SECONDS],...")


def parse(script):
    steps = []
    for piece in script.split(","):
        piece, _, delay = piece.partition("@")
        status, _, message = piece.partition(":")
        steps.append((int(status), message, float(delay or 0)))
    return steps


def run_verdicts(channel, pb, args, say):
    """Sends the scripted answers; True when there was a script."""
    if not getattr(args, "verdicts", None):
        return False
    for status, message, delay in parse(args.verdicts):
        if delay:
            time.sleep(delay)
        env = pb.Envelope()
        env.handshake_result.status = status
        env.handshake_result.message = message
        if args.wrong_proof:
            env.handshake_result.pair_proof = os.urandom(32)
        elif getattr(channel, "proof", None) is not None:
            env.handshake_result.pair_proof = channel.proof
        channel.send_envelope(env.SerializeToString())
        say("VERDICT", "%d" % status)
    return True
