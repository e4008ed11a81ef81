"""Builds the Python protobuf module of tamba.proto in a temporary folder.

Usage by the test scripts: ``tamba = schema_py.load()`` after the command line
has given ``--protoc PATH --schema PATH`` (read from sys.argv and removed from
it, so unittest sees only its own arguments); ``all_messages()`` walks its
message types.
"""

import atexit
import importlib
import os
import shutil
import subprocess
import sys
import tempfile


def _take_arg(name):
    if name not in sys.argv:
        raise SystemExit(f"missing {name}")
    i = sys.argv.index(name)
    value = sys.argv[i + 1]
    del sys.argv[i:i + 2]
    return value


_module = None


def load():
    global _module
    if _module is not None:
        return _module
    protoc = _take_arg("--protoc")
    schema = os.path.abspath(_take_arg("--schema"))
    out = tempfile.mkdtemp(prefix="tamba-schema-")
    atexit.register(shutil.rmtree, out, True)
    subprocess.run(
        [protoc, f"-I{os.path.dirname(schema)}", f"--python_out={out}", schema],
        check=True)
    sys.path.insert(0, out)
    name = os.path.splitext(os.path.basename(schema))[0] + "_pb2"
    _module = importlib.import_module(name)
    return _module


def all_messages():
    """Every message type of the schema, nested ones after their parent; map
    entries are no messages of their own."""
    def walk(m):
        yield m
        for n in m.nested_types:
            if not n.GetOptions().map_entry:
                yield from walk(n)
    for m in load().DESCRIPTOR.message_types_by_name.values():
        yield from walk(m)
