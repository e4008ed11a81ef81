#!/usr/bin/python3
"""Generates the C++ structs, decode switches, writers and size functions of
one proto3 schema from protoc's descriptor set (--include_imports).

Every message gets a struct, `merge_field` (a switch on the tag),
`write_fields` and `encoded_len`; every oneof a small class with its own
merge, write and size switch. No table is interpreted at run time."""

import argparse
import sys

from google.protobuf import descriptor_pb2

FD = descriptor_pb2.FieldDescriptorProto

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr
constinit const_cast continue co_await co_return co_yield decltype default
delete do double dynamic_cast else enum explicit export extern false float for
friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast
requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())

WT_VARINT, WT_I64, WT_LEN, WT_SGROUP, WT_EGROUP, WT_I32 = range(6)

SCALAR_KINDS = {
    FD.TYPE_BOOL: "bool",
    FD.TYPE_INT32: "int32",
    FD.TYPE_UINT32: "uint32",
    FD.TYPE_INT64: "int64",
    FD.TYPE_UINT64: "uint64",
    FD.TYPE_FLOAT: "float",
    FD.TYPE_STRING: "string",
    FD.TYPE_BYTES: "bytes",
    FD.TYPE_ENUM: "enum",
    FD.TYPE_MESSAGE: "message",
}

CPP_SCALAR = {
    "bool": "bool",
    "int32": "int32_t",
    "uint32": "uint32_t",
    "int64": "int64_t",
    "uint64": "uint64_t",
    "float": "float",
    "string": "std::string",
    "bytes": "::tamba::proto::Bytes",
}

WIRE_OF = {
    "bool": WT_VARINT, "int32": WT_VARINT, "uint32": WT_VARINT, "int64": WT_VARINT,
    "uint64": WT_VARINT, "enum": WT_VARINT, "float": WT_I32, "string": WT_LEN,
    "bytes": WT_LEN, "message": WT_LEN,
}


class SchemaError(Exception):
    pass


def ident(name):
    return name + "_" if name in CPP_KEYWORDS else name


def camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_") if part)


def varint_bytes(v):
    out = []
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return out


def key_bytes(tag, wt):
    return varint_bytes((tag << 3) | wt)


def key_code(tag, wt, indent):
    return "".join(f"{indent}*p++ = 0x{b:02X};\n" for b in key_bytes(tag, wt))


class Enum:
    def __init__(self, proto, full, cpp):
        self.proto, self.full, self.cpp = proto, full, cpp


class Field:
    def __init__(self, proto, msg):
        self.proto = proto
        self.name = proto.name
        self.member = ident(proto.name)
        self.tag = proto.number
        self.msg = msg
        self.repeated = proto.label == FD.LABEL_REPEATED
        self.optional = proto.proto3_optional
        self.map = False
        if proto.type not in SCALAR_KINDS:
            raise SchemaError(f"{msg.name}.{proto.name}: field type {proto.type} is not supported")
        self.kind = SCALAR_KINDS[proto.type]
        self.type_name = proto.type_name  # for enums and messages


class Oneof:
    def __init__(self, name, msg):
        self.name = name
        self.cls = camel(name)
        self.member = ident(name)
        self.msg = msg
        self.fields = []


class Message:
    def __init__(self, proto, full, cpp, parent):
        self.proto, self.full, self.cpp, self.parent = proto, full, cpp, parent
        self.name = proto.name
        self.fields = []   # plain fields (outside real oneofs), in tag order
        self.oneofs = []
        self.nested_aliases = []  # (short name, cpp name)
        self.map_entry = proto.options.map_entry


class Schema:
    def __init__(self, fds, proto_name):
        files = {f.name: f for f in fds.file}
        if proto_name not in files:
            raise SchemaError(f"{proto_name} is not in the descriptor set")
        self.file = files[proto_name]
        if self.file.syntax != "proto3":
            raise SchemaError("the schema must be proto3")
        self.package = self.file.package
        self.messages = {}  # full name -> Message
        self.enums = {}
        self.order = []
        prefix = "." + self.package if self.package else ""
        for e in self.file.enum_type:
            self._add_enum(e, prefix, "")
        for m in self.file.message_type:
            self._add_message(m, prefix, "", None)
        for m in self.order:
            self._resolve(m)

    def _add_enum(self, e, prefix, cpp_prefix):
        full = f"{prefix}.{e.name}"
        self.enums[full] = Enum(e, full, cpp_prefix + e.name)
        return self.enums[full]

    def _add_message(self, m, prefix, cpp_prefix, parent):
        full = f"{prefix}.{m.name}"
        msg = Message(m, full, cpp_prefix + m.name, parent)
        if any(other.cpp == msg.cpp for other in self.messages.values()):
            raise SchemaError(f"{full}: its C++ name {msg.cpp} is taken")
        self.messages[full] = msg
        if not msg.map_entry:
            self.order.append(msg)
        for e in m.enum_type:
            en = self._add_enum(e, full, msg.cpp + "_")
            msg.nested_aliases.append((e.name, en.cpp))
        for n in m.nested_type:
            nm = self._add_message(n, full, msg.cpp + "_", msg)
            if not nm.map_entry:
                msg.nested_aliases.append((n.name, nm.cpp))
        return msg

    def _resolve(self, msg):
        p = msg.proto
        real_oneofs = {}
        for i, od in enumerate(p.oneof_decl):
            real_oneofs[i] = Oneof(od.name, msg)
        used = set()
        for fp in sorted(p.field, key=lambda f: f.number):
            f = Field(fp, msg)
            if f.kind == "message":
                target = self.messages.get(f.type_name)
                if target is None:
                    raise SchemaError(f"{msg.name}.{f.name}: unknown type {f.type_name}")
                if target.map_entry:
                    kt = {x.name: x for x in target.proto.field}
                    if (kt["key"].type != FD.TYPE_STRING or kt["value"].type != FD.TYPE_STRING):
                        raise SchemaError(f"{msg.name}.{f.name}: only map<string, string> is supported")
                    f.map = True
                    f.repeated = False
                else:
                    f.target = target
            elif f.kind == "enum":
                if f.type_name not in self.enums:
                    raise SchemaError(f"{msg.name}.{f.name}: unknown enum {f.type_name}")
                f.enum = self.enums[f.type_name]
            if fp.HasField("oneof_index") and not fp.proto3_optional:
                o = real_oneofs[fp.oneof_index]
                if f.repeated or f.map or f.kind not in ("message", "bool", "string"):
                    raise SchemaError(f"{msg.name}.{f.name}: oneof members must be messages, bool or string")
                o.fields.append(f)
                used.add(fp.oneof_index)
            else:
                if f.repeated and f.kind not in ("string", "bytes", "message", "uint32"):
                    raise SchemaError(f"{msg.name}.{f.name}: repeated {f.kind} is not supported")
                if f.optional and f.kind in ("message",):
                    f.optional = False  # message fields always keep presence
                msg.fields.append(f)
        msg.oneofs = [real_oneofs[i] for i in sorted(used)]
        nested = {short for short, _ in msg.nested_aliases}
        for o in msg.oneofs:
            if o.cls in nested:
                raise SchemaError(f"{msg.name}.{o.name}: the oneof's class {o.cls} clashes with a nested type")
        msg.oneofs.sort(key=lambda o: min(f.tag for f in o.fields))
        # Fields are written in ascending tag order with the oneofs last, so
        # each oneof's tags must lie above every other field of the message.
        top = max((f.tag for f in msg.fields), default=0)
        for o in msg.oneofs:
            lo = min(f.tag for f in o.fields)
            if lo <= top:
                raise SchemaError(f"{msg.name}.{o.name}: oneof tags must lie above the message's other fields")
            top = max(f.tag for f in o.fields)

    def sorted_messages(self):
        """Messages in an order where every struct embedded by value (optional
        or vector member) is defined before its user."""
        done, out, active = set(), [], set()

        def visit(m):
            if m.full in done:
                return
            if m.full in active:
                raise SchemaError(f"{m.name} contains itself")
            active.add(m.full)
            for f in m.fields:
                if f.kind == "message" and not f.map:
                    visit(f.target)
            active.discard(m.full)
            done.add(m.full)
            out.append(m)

        for m in self.order:
            visit(m)
        return out


def cpp_type(f):
    if f.map:
        return "::tamba::proto::wire::StringMap"
    if f.kind == "message":
        base = f.target.cpp
    elif f.kind == "enum":
        base = f.enum.cpp
    else:
        base = CPP_SCALAR[f.kind]
    if f.repeated:
        return f"std::vector<{base}>"
    if f.kind == "message" or f.optional:
        return f"std::optional<{base}>"
    return base


def member_decl(f):
    t = cpp_type(f)
    if f.repeated or f.map or f.optional or f.kind in ("message", "string", "bytes"):
        return f"  {t} {f.member};\n"
    if f.kind == "bool":
        return f"  {t} {f.member} = false;\n"
    if f.kind == "float":
        return f"  {t} {f.member} = 0.0f;\n"
    if f.kind == "enum":
        return f"  {t} {f.member} = {t}(0);\n"
    return f"  {t} {f.member} = 0;\n"


def has_float(m):
    return any(f.kind == "float" for f in m.fields)


# ---- size terms ----

def varint_expr(f, v):
    if f.kind == "int32":
        return f"::tamba::proto::wire::int32_len({v})"
    if f.kind == "enum":
        return f"::tamba::proto::wire::int32_len(static_cast<int32_t>({v}))"
    return f"::tamba::proto::wire::varint_len(static_cast<uint64_t>({v}))"


def size_value(f, v):
    """Bytes of the value (without key) of one present element `v`."""
    if f.kind in ("bool",):
        return "1"
    if f.kind == "float":
        return "4"
    if f.kind in ("string", "bytes"):
        return f"::tamba::proto::wire::delimited_len({v}.size())"
    if f.kind == "message":
        return f"::tamba::proto::wire::delimited_len(::tamba::proto::wire::nested_len({v}, s))"
    return varint_expr(f, v)


def nonzero_test(f, v):
    if f.kind == "bool":
        return v
    if f.kind == "float":
        return f"{v} != 0.0f"
    if f.kind in ("string", "bytes"):
        return f"!{v}.empty()"
    if f.kind == "enum":
        return f"static_cast<int32_t>({v}) != 0"
    return f"{v} != 0"


def size_term(f):
    k = len(key_bytes(f.tag, WT_LEN))
    v = f"m.{f.member}"
    if f.map:
        return f"  n += ::tamba::proto::wire::map_field_len({f.tag}, {v});\n"
    if f.repeated:
        if f.kind == "uint32":
            return (f"  if (!{v}.empty()) n += {k} + ::tamba::proto::wire::delimited_len("
                    f"::tamba::proto::wire::packed_varint32_body_len({v}));\n")
        if f.kind == "message":
            return f"  n += {k} * {v}.size() + ::tamba::proto::wire::nested_bodies_len({v}, s);\n"
        return f"  n += {k} * {v}.size() + ::tamba::proto::wire::len_delimited_bodies_len({v});\n"
    if f.kind == "message" or f.optional:
        return f"  if ({v}) n += {k} + {size_value(f, '(*' + v + ')')};\n"
    return f"  if ({nonzero_test(f, v)}) n += {k} + {size_value(f, v)};\n"


# ---- writing ----

def write_value(f, v, ind):
    if f.kind == "bool":
        return f"{ind}*p++ = {v} ? 1 : 0;\n"
    if f.kind == "float":
        return f"{ind}p = ::tamba::proto::wire::write_float({v}, p);\n"
    if f.kind in ("string", "bytes"):
        return f"{ind}p = ::tamba::proto::wire::write_delimited({v}.data(), {v}.size(), p);\n"
    if f.kind == "message":
        return f"{ind}p = ::tamba::proto::wire::write_nested({v}, p, s);\n"
    if f.kind == "int32":
        return f"{ind}p = ::tamba::proto::wire::write_varint(static_cast<uint64_t>(static_cast<int64_t>({v})), p);\n"
    if f.kind == "enum":
        return (f"{ind}p = ::tamba::proto::wire::write_varint(static_cast<uint64_t>("
                f"static_cast<int64_t>(static_cast<int32_t>({v}))), p);\n")
    return f"{ind}p = ::tamba::proto::wire::write_varint(static_cast<uint64_t>({v}), p);\n"


def write_field(f):
    v = f"m.{f.member}"
    if f.map:
        kb = ", ".join(f"0x{b:02X}" for b in key_bytes(f.tag, WT_LEN))
        return (f"  {{\n    static constexpr uint8_t key[] = {{{kb}}};\n"
                f"    p = ::tamba::proto::wire::write_map(key, sizeof key, {v}, p);\n  }}\n")
    if f.repeated:
        if f.kind == "uint32":
            return (f"  if (!{v}.empty()) {{\n" + key_code(f.tag, WT_LEN, "    ") +
                    f"    p = ::tamba::proto::wire::write_packed_uint32({v}, p);\n  }}\n")
        return (f"  for (const auto& e : {v}) {{\n" + key_code(f.tag, WT_LEN, "    ") +
                write_value(f, "e", "    ") + "  }\n")
    wt = WIRE_OF[f.kind]
    if f.kind == "message" or f.optional:
        return (f"  if ({v}) {{\n" + key_code(f.tag, wt, "    ") +
                write_value(f, f"(*{v})", "    ") + "  }\n")
    return (f"  if ({nonzero_test(f, v)}) {{\n" + key_code(f.tag, wt, "    ") +
            write_value(f, v, "    ") + "  }\n")


# ---- decoding ----

def read_call(f, target):
    if f.kind == "bool":
        return f"::tamba::proto::wire::read_bool(r, wt, {target})"
    if f.kind in ("int32", "uint32", "enum"):
        return f"::tamba::proto::wire::read_varint32(r, wt, {target})"
    if f.kind in ("int64", "uint64"):
        return f"::tamba::proto::wire::read_varint64(r, wt, {target})"
    if f.kind == "float":
        return f"::tamba::proto::wire::read_float(r, wt, {target})"
    if f.kind == "string":
        return f"::tamba::proto::wire::read_string(r, wt, {target})"
    if f.kind == "bytes":
        return f"::tamba::proto::wire::read_bytes(r, wt, {target})"
    if f.kind == "message":
        return f"::tamba::proto::wire::read_nested(r, wt, {target}, budget)"
    raise AssertionError(f.kind)


def merge_case(f):
    m = f.msg
    v = f"m.{f.member}"
    fail = f'return ::tamba::proto::wire::context(r, "{m.name}", "{f.name}");'
    out = f"    case {f.tag}:\n"
    if f.map:
        out += f"      if (!::tamba::proto::wire::read_map_entry(r, wt, budget, {v})) {fail}\n"
    elif f.repeated and f.kind == "uint32":
        out += f"      if (!::tamba::proto::wire::read_repeated_uint32(r, wt, {v})) {fail}\n"
    elif f.repeated and f.kind == "message":
        out += f"      if (!::tamba::proto::wire::read_repeated_nested(r, wt, {v}, budget, {f.tag})) {fail}\n"
    elif f.repeated:
        out += (f"      if (!{read_call(f, v + '.emplace_back()')}) {{\n"
                f"        {v}.pop_back();\n        {fail}\n      }}\n")
    elif f.kind == "message" or f.optional:
        out += f"      if (!{v}) {v}.emplace();\n"
        out += f"      if (!{read_call(f, '*' + v)}) {fail}\n"
    else:
        out += f"      if (!{read_call(f, v)}) {fail}\n"
    out += "      return true;\n"
    return out


# ---- oneofs ----

def oneof_member_type(f):
    if f.kind == "message":
        return f.target.cpp
    return CPP_SCALAR[f.kind]


def oneof_class_decl(o):
    c = o.cls
    s = f"  class {c} {{\n   public:\n    enum class Case : uint32_t {{\n      kNone = 0,\n"
    for f in o.fields:
        s += f"      k{camel(f.name)} = {f.tag},\n"
    s += "    };\n\n"
    s += f"    {c}() noexcept = default;\n"
    s += f"    {c}(const {c}& other);\n"
    s += f"    {c}({c}&& other) noexcept : u_(other.u_), case_(other.case_) {{ other.case_ = Case::kNone; }}\n"
    s += f"    {c}& operator=(const {c}& other);\n"
    s += f"    {c}& operator=({c}&& other) noexcept;\n"
    s += f"    ~{c}() {{ clear(); }}\n\n"
    s += "    Case which() const noexcept { return case_; }\n"
    s += "    bool empty() const noexcept { return case_ == Case::kNone; }\n"
    s += "    void clear() noexcept;\n\n"
    for f in o.fields:
        t = oneof_member_type(f)
        n = ident(f.name)
        k = f"Case::k{camel(f.name)}"
        if f.kind == "bool":
            get_c = f"case_ == {k} ? &u_.b : nullptr"
            get_m = get_c
        else:
            get_c = f"case_ == {k} ? static_cast<const {t}*>(u_.ptr) : nullptr"
            get_m = f"case_ == {k} ? static_cast<{t}*>(u_.ptr) : nullptr"
        s += f"    bool has_{f.name}() const noexcept {{ return case_ == {k}; }}\n"
        s += f"    const {t}* {n}() const noexcept {{ return {get_c}; }}\n"
        s += f"    {t}* {n}() noexcept {{ return {get_m}; }}\n"
        s += f"    {t}& set_{f.name}({t} value);\n"
    s += f"\n    bool operator==(const {c}& other) const;\n\n"
    s += "    // Wire form of the set member: its size, its writer, and the merge of\n"
    s += "    // one arriving occurrence (same member merges, another replaces the\n"
    s += "    // held one only once it was read whole).\n"
    s += "    size_t variant_len(::tamba::proto::wire::Sizes& s) const;\n"
    s += "    uint8_t* write_variant(uint8_t* p, ::tamba::proto::wire::Sizes& s) const;\n"
    s += (f"    static bool merge_variant({c}& o, uint32_t tag, uint32_t wt, "
          f"::tamba::proto::wire::Reader& r, uint32_t budget);\n\n")
    s += "   private:\n"
    s += "    void adopt(Case c, void* ptr) noexcept {\n      clear();\n      case_ = c;\n      u_.ptr = ptr;\n    }\n"
    s += "    union Storage {\n      void* ptr;\n      bool b;\n    } u_{nullptr};\n"
    s += "    Case case_ = Case::kNone;\n"
    s += "  };\n"
    return s


def oneof_class_defs(o, scope):
    c = o.cls
    q = f"{scope}::{c}"
    s = f"// ---- {scope}.{o.name} ----\n\n"
    s += f"{q}::{c}(const {c}& other) : case_(other.case_) {{\n  switch (case_) {{\n"
    for f in o.fields:
        t = oneof_member_type(f)
        s += f"    case Case::k{camel(f.name)}:\n"
        if f.kind == "bool":
            s += "      u_.b = other.u_.b;\n      break;\n"
        else:
            s += f"      u_.ptr = new {t}(*static_cast<const {t}*>(other.u_.ptr));\n      break;\n"
    s += "    case Case::kNone:\n      break;\n  }\n}\n\n"
    s += (f"{q}& {q}::operator=(const {c}& other) {{\n  if (this != &other) {{\n"
          f"    {c} copy(other);\n    *this = std::move(copy);\n  }}\n  return *this;\n}}\n\n")
    s += (f"{q}& {q}::operator=({c}&& other) noexcept {{\n  if (this != &other) {{\n    clear();\n"
          f"    u_ = other.u_;\n    case_ = other.case_;\n    other.case_ = Case::kNone;\n  }}\n"
          f"  return *this;\n}}\n\n")
    s += f"void {q}::clear() noexcept {{\n  switch (case_) {{\n"
    for f in o.fields:
        if f.kind == "bool":
            continue
        t = oneof_member_type(f)
        s += f"    case Case::k{camel(f.name)}:\n      delete static_cast<{t}*>(u_.ptr);\n      break;\n"
    s += "    default:\n      break;\n  }\n  case_ = Case::kNone;\n  u_.ptr = nullptr;\n}\n\n"
    for f in o.fields:
        t = oneof_member_type(f)
        k = f"Case::k{camel(f.name)}"
        if f.kind == "bool":
            s += (f"bool& {q}::set_{f.name}(bool value) {{\n  clear();\n  case_ = {k};\n"
                  f"  u_.b = value;\n  return u_.b;\n}}\n\n")
        else:
            s += (f"{t}& {q}::set_{f.name}({t} value) {{\n  auto* held = new {t}(std::move(value));\n"
                  f"  adopt({k}, held);\n  return *held;\n}}\n\n")
    s += f"bool {q}::operator==(const {c}& other) const {{\n  if (case_ != other.case_) return false;\n  switch (case_) {{\n"
    for f in o.fields:
        t = oneof_member_type(f)
        s += f"    case Case::k{camel(f.name)}:\n"
        if f.kind == "bool":
            s += "      return u_.b == other.u_.b;\n"
        else:
            s += f"      return *static_cast<const {t}*>(u_.ptr) == *static_cast<const {t}*>(other.u_.ptr);\n"
    s += "    case Case::kNone:\n      return true;\n  }\n  return false;\n}\n\n"
    # size
    s += f"size_t {q}::variant_len(::tamba::proto::wire::Sizes& s) const {{\n  (void)s;\n  switch (case_) {{\n"
    for f in o.fields:
        t = oneof_member_type(f)
        k = len(key_bytes(f.tag, WT_LEN))
        s += f"    case Case::k{camel(f.name)}:\n"
        if f.kind == "bool":
            s += f"      return {k} + 1;\n"
        elif f.kind == "string":
            s += f"      return {k} + ::tamba::proto::wire::delimited_len(static_cast<const std::string*>(u_.ptr)->size());\n"
        else:
            s += (f"      return {k} + ::tamba::proto::wire::delimited_len(\n"
                  f"          ::tamba::proto::wire::nested_len(*static_cast<const {t}*>(u_.ptr), s));\n")
    s += "    case Case::kNone:\n      break;\n  }\n  return 0;\n}\n\n"
    # write
    s += (f"uint8_t* {q}::write_variant(uint8_t* p, ::tamba::proto::wire::Sizes& s) const {{\n"
          "  (void)s;\n  switch (case_) {\n")
    for f in o.fields:
        t = oneof_member_type(f)
        s += f"    case Case::k{camel(f.name)}:\n"
        s += key_code(f.tag, WIRE_OF[f.kind], "      ")
        if f.kind == "bool":
            s += "      *p++ = u_.b ? 1 : 0;\n"
        elif f.kind == "string":
            s += ("      p = ::tamba::proto::wire::write_delimited(static_cast<const std::string*>(u_.ptr)->data(),\n"
                  "                                                 static_cast<const std::string*>(u_.ptr)->size(), p);\n")
        else:
            s += f"      p = ::tamba::proto::wire::write_nested(*static_cast<const {t}*>(u_.ptr), p, s);\n"
        s += "      break;\n"
    s += "    case Case::kNone:\n      break;\n  }\n  return p;\n}\n\n"
    # merge
    s += (f"bool {q}::merge_variant({c}& o, uint32_t tag, uint32_t wt, ::tamba::proto::wire::Reader& r,\n"
          f"    uint32_t budget) {{\n  (void)budget;\n  switch (tag) {{\n")
    for f in o.fields:
        t = oneof_member_type(f)
        k = f"Case::k{camel(f.name)}"
        s += f"    case {f.tag}: {{\n"
        if f.kind == "bool":
            s += ("      bool value = false;\n"
                  "      if (!::tamba::proto::wire::read_bool(r, wt, value)) return false;\n"
                  f"      o.set_{f.name}(value);\n      return true;\n")
        else:
            read = ("::tamba::proto::wire::read_string(r, wt, {x})" if f.kind == "string"
                    else "::tamba::proto::wire::read_nested(r, wt, {x}, budget)")
            s += (f"      if (o.case_ == {k}) return {read.format(x='*static_cast<' + t + '*>(o.u_.ptr)')};\n"
                  f"      auto fresh = std::make_unique<{t}>();\n"
                  f"      if (!{read.format(x='*fresh')}) return false;\n"
                  f"      o.adopt({k}, fresh.release());\n      return true;\n")
        s += "    }\n"
    s += f'    default:\n      ::tamba::proto::wire::unreachable("invalid {c} tag: ", tag);\n  }}\n}}\n\n'
    return s


# ---- files ----

def gen_header(schema, ns, guard_note):
    out = ["// Generated from " + schema.file.name + " by tamba-proto/generator/protogen.py. Do not edit.\n",
           "#pragma once\n\n",
           "#include <cstddef>\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <vector>\n\n",
           '#include "tamba-proto/wire/codec.hpp"\n#include "tamba-proto/wire/wire.hpp"\n\n',
           f"namespace {ns} {{\n\n"]
    for e in schema.enums.values():
        out.append(f"enum class {e.cpp} : int32_t {{\n")
        for v in e.proto.value:
            out.append(f"  {ident(v.name)} = {v.number},\n")
        out.append("};\n\n")
    for m in schema.order:
        out.append(f"struct {m.cpp};\n")
    out.append("\n")
    for m in schema.sorted_messages():
        out.append(f"struct {m.cpp} {{\n")
        for short, cpp in m.nested_aliases:
            out.append(f"  using {short} = {cpp};\n")
        for f in m.fields:
            out.append(member_decl(f))
        for o in m.oneofs:
            out.append(oneof_class_decl(o))
            out.append(f"  {o.cls} {o.member};\n")
        if has_float(m):
            out.append(f"\n  bool operator==(const {m.cpp}& other) const;\n")
        else:
            out.append(f"\n  bool operator==(const {m.cpp}&) const = default;\n")
        out.append("};\n\n")
    for m in schema.order:
        out.append(f"size_t encoded_len(const {m.cpp}& m, ::tamba::proto::wire::Sizes& s);\n")
        out.append(f"uint8_t* write_fields(const {m.cpp}& m, uint8_t* p, ::tamba::proto::wire::Sizes& s);\n")
        out.append(f"inline size_t encoded_len(const {m.cpp}& m) {{\n"
                   f"  ::tamba::proto::wire::Sizes s;\n  return encoded_len(m, s);\n}}\n")
        out.append(f"inline uint8_t* write_fields(const {m.cpp}& m, uint8_t* p) {{\n"
                   f"  return ::tamba::proto::wire::write_whole(m, p);\n}}\n")
        out.append(f"bool merge_field({m.cpp}& m, uint32_t tag, uint32_t wt, ::tamba::proto::wire::Reader& r,"
                   f" uint32_t budget);\n")
    out.append(f"\n}}  // namespace {ns}\n")
    return "".join(out)


def gen_source(schema, ns, header_include, messages):
    out = ["// Generated from " + schema.file.name + " by tamba-proto/generator/protogen.py. Do not edit.\n",
           f'#include "{header_include}"\n\n#include <memory>\n#include <utility>\n\n',
           f"namespace {ns} {{\n\n"]
    for m in messages:
        for o in m.oneofs:
            out.append(oneof_class_defs(o, m.cpp))
    for m in messages:
        out.append(f"// ---- {m.name} ----\n\n")
        if has_float(m):
            parts = []
            for f in m.fields:
                a, b = f"{f.member}", f"other.{f.member}"
                if f.kind == "float" and f.optional:
                    parts.append(f"(({a}.has_value() == {b}.has_value()) && (!{a} || "
                                 f"::tamba::proto::wire::same_float(*{a}, *{b})))")
                elif f.kind == "float":
                    parts.append(f"::tamba::proto::wire::same_float({a}, {b})")
                else:
                    parts.append(f"{a} == {b}")
            for o in m.oneofs:
                parts.append(f"{o.member} == other.{o.member}")
            out.append(f"bool {m.cpp}::operator==(const {m.cpp}& other) const {{\n  return " +
                       " &&\n         ".join(parts) + ";\n}\n\n")
        out.append(f"size_t encoded_len(const {m.cpp}& m, ::tamba::proto::wire::Sizes& s) {{\n")
        if not m.fields and not m.oneofs:
            out.append("  (void)m;\n  (void)s;\n  return 0;\n}\n\n")
        else:
            out.append("  (void)s;\n  size_t n = 0;\n")
            for f in m.fields:
                out.append(size_term(f))
            for o in m.oneofs:
                out.append(f"  n += m.{o.member}.variant_len(s);\n")
            out.append("  return n;\n}\n\n")
        out.append(f"uint8_t* write_fields(const {m.cpp}& m, uint8_t* p, ::tamba::proto::wire::Sizes& s) {{\n")
        out.append("  (void)s;\n")
        if not m.fields and not m.oneofs:
            out.append("  (void)m;\n")
        for f in m.fields:
            out.append(write_field(f))
        for o in m.oneofs:
            out.append(f"  p = m.{o.member}.write_variant(p, s);\n")
        out.append("  return p;\n}\n\n")
        out.append(f"bool merge_field({m.cpp}& m, uint32_t tag, uint32_t wt, ::tamba::proto::wire::Reader& r,"
                   f" uint32_t budget) {{\n")
        if not m.fields and not m.oneofs:
            out.append("  (void)m;\n  return ::tamba::proto::wire::skip_field(r, wt, tag, budget);\n}\n\n")
            continue
        out.append("  switch (tag) {\n")
        for f in m.fields:
            out.append(merge_case(f))
        for o in m.oneofs:
            for f in o.fields:
                out.append(f"    case {f.tag}:\n")
            out.append(f"      if (!{m.cpp}::{o.cls}::merge_variant(m.{o.member}, tag, wt, r, budget))\n"
                       f'        return ::tamba::proto::wire::context(r, "{m.name}", "{o.name}");\n'
                       f"      return true;\n")
        out.append("    default:\n      return ::tamba::proto::wire::skip_field(r, wt, tag, budget);\n  }\n}\n\n")
    out.append(f"}}  // namespace {ns}\n")
    return "".join(out)


def write_file(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--descriptor-set", required=True)
    ap.add_argument("--proto", required=True, help="the file's name inside the descriptor set")
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--source", required=True, action="append",
                    help="once per source file; the messages are split evenly among them")
    ap.add_argument("--header-include", required=True, help="how the source includes the header")
    a = ap.parse_args()
    fds = descriptor_pb2.FileDescriptorSet()
    with open(a.descriptor_set, "rb") as f:
        fds.ParseFromString(f.read())
    try:
        schema = Schema(fds, a.proto)
    except SchemaError as e:
        print(f"protogen: {a.proto}: {e}", file=sys.stderr)
        return 1
    write_file(a.header, gen_header(schema, a.namespace, None))
    n, order = len(a.source), schema.order
    for i, path in enumerate(a.source):
        part = order[len(order) * i // n:len(order) * (i + 1) // n]
        write_file(path, gen_source(schema, a.namespace, a.header_include, part))
    return 0


if __name__ == "__main__":
    sys.exit(main())
