#!/usr/bin/env python3
"""quilgen: writes the message classes of one schema file.

Schema file (one per generated source):

    # comment
    package pellix.app.lockforge
    import pellix/app/lockforge/lockforge_types.schema

    message GenerateKeyRequest
      1 key_params KeyParameters
      2 -          uint64

A field line is: number, name ("-" for a field known by its number, which is
then called field_<number>), and kind: bool, uint32, uint64, int64, enum,
bytes, a message type, or "repeated <message type>". Imports are paths
relative to the schema root; their messages may be used as field types.

Usage: quilgen.py --root DIR --schema REL_PATH --out DIR
writes DIR/<dir of REL_PATH>/<stem>.pb.h and .pb.cc.

Stub description (an app client stub over the chip transport):

    stub OvbAppStub
    schema pellix/app/ovb/ovb.schema
    app_id 1
    request_limit 2200
    reply_buffer 640
    method_count 16
    0 GetStateRequest

A method line is the method number (below method_count) and the request
class, a message of the schema; the method is named after the class without
its "Request" suffix. Every method serialises the request, calls the app
through PellixProxy and parses the reply into the caller's message
(qiv_stub_call).

Usage: quilgen.py --root DIR --stub REL_PATH --out DIR
writes DIR/<dir of REL_PATH>/<stem>.stub.h and .stub.cc.
"""

import argparse
import os
import re
import sys

SCALARS = {
    # kind: (C++ type, wire type)
    "bool": ("bool", 0),
    "uint32": ("uint32_t", 0),
    "uint64": ("uint64_t", 0),
    "int64": ("int64_t", 0),
    "enum": ("int32_t", 0),
    "bytes": (None, 2),
}


class SchemaError(Exception):
    pass


class Field:
    def __init__(self, number, name, kind, repeated, line):
        self.number = number
        self.name = name
        self.kind = kind          # scalar kind or message type name
        self.repeated = repeated
        self.line = line

    @property
    def is_message(self):
        return self.kind not in SCALARS

    @property
    def wire_type(self):
        return 2 if self.is_message else SCALARS[self.kind][1]

    @property
    def tag(self):
        return self.number * 8 + self.wire_type

    @property
    def member(self):
        return self.name + "_"


class Message:
    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.fields = []


class Schema:
    def __init__(self, path):
        self.path = path
        self.package = None
        self.imports = []
        self.messages = []


def description_lines(root, rel):
    """Yields (where, words) for each line of a description file that is not
    blank or a comment."""
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if line:
                yield "%s:%d" % (rel, lineno), line.split()


def parse_schema(root, rel):
    schema = Schema(rel)
    current = None
    for where, words in description_lines(root, rel):
        if words[0] == "package" and len(words) == 2:
            schema.package = words[1]
        elif words[0] == "import" and len(words) == 2:
            schema.imports.append(words[1])
        elif words[0] == "message" and len(words) == 2:
            current = Message(words[1], where)
            schema.messages.append(current)
        elif re.fullmatch(r"\d+", words[0]):
            if current is None:
                raise SchemaError(where + ": field outside a message")
            if len(words) == 3:
                number, name, kind = words
                repeated = False
            elif len(words) == 4 and words[2] == "repeated":
                number, name, _, kind = words
                repeated = True
            else:
                raise SchemaError(where + ": bad field line")
            number = int(number)
            if not 1 <= number <= 15:
                raise SchemaError(where + ": field numbers 1 to 15 keep one-byte tags")
            if name == "-":
                name = "field_%d" % number
            if not re.fullmatch(r"[a-z][a-z0-9_]*", name):
                raise SchemaError(where + ": bad field name " + name)
            if repeated and kind in SCALARS:
                raise SchemaError(where + ": only message fields may repeat")
            if any(f.number == number or f.name == name for f in current.fields):
                raise SchemaError(where + ": duplicate field")
            current.fields.append(Field(number, name, kind, repeated, where))
        else:
            raise SchemaError(where + ": cannot read line")
    if schema.package is None:
        raise SchemaError(rel + ": no package")
    return schema


def stem_of(rel):
    return os.path.splitext(rel)[0]


def header_of(rel):
    return stem_of(rel) + ".pb.h"


def cpp_ns(package):
    return package.replace(".", "::")


def toposort(messages, where):
    by_name = {m.name: m for m in messages}
    done, busy, order = set(), set(), []

    def visit(m):
        if m.name in done:
            return
        if m.name in busy:
            raise SchemaError(where + ": message %s nests itself" % m.name)
        busy.add(m.name)
        for f in m.fields:
            if f.is_message and f.kind in by_name:
                visit(by_name[f.kind])
        busy.discard(m.name)
        done.add(m.name)
        order.append(m)

    for m in messages:
        visit(m)
    return order


class Gen:
    def __init__(self, schema, known_types):
        self.s = schema
        self.known = known_types  # message name -> qualified C++ name

    def cpp_type(self, f):
        if f.is_message:
            return self.known[f.kind]
        return SCALARS[f.kind][0]

    # ---- header

    def header(self):
        s = self.s
        out = []
        w = out.append
        w("// Generated by tools/quilgen from %s. Do not edit." % s.path)
        w("#pragma once")
        w("")
        w("#include <cstddef>")
        w("#include <cstdint>")
        w("#include <string>")
        w("#include <string_view>")
        w("")
        w('#include "quilpack/message_lite.h"')
        for imp in s.imports:
            w('#include "%s"' % header_of(imp))
        w("")
        w("namespace %s {" % cpp_ns(s.package))
        w("")
        for m in s.messages:
            w("class %s;" % m.name)
        w("")
        for m in s.messages:
            self.class_decl(m, w)
        for m in s.messages:
            self.inline_accessors(m, w)
        w("}  // namespace %s" % cpp_ns(s.package))
        return "\n".join(out) + "\n"

    def class_decl(self, m, w):
        n = m.name
        w("class %s final : public ::quilpack::MessageLite {" % n)
        w(" public:")
        w("  %s();" % n)
        inits = [" ::quilpack::MessageLite()"]
        for f in m.fields:
            if f.repeated or f.kind == "bytes":
                inits.append(" %s()" % f.member)
            elif f.is_message:
                inits.append(" %s(nullptr)" % f.member)
            elif f.kind == "bool":
                inits.append(" %s(false)" % f.member)
            else:
                inits.append(" %s(0)" % f.member)
        inits.append(" cached_size_(0)")
        w("  explicit constexpr %s(::quilpack::internal::ConstantInitTag)" % n)
        w("      :" + ",\n       ".join(inits) + " {}")
        w("  ~%s() override;" % n)
        w("")
        w("  // Creation operation (heap; no arena is ever given).")
        w("  static %s* Create(::quilpack::Arena* arena);" % n)
        w("  static const %s& default_instance();" % n)
        w('  static constexpr const char kTypeName[] = "%s.%s";' % (self.s.package, n))
        w("")
        w("  std::string TypeName() const override;")
        w("  ::quilpack::MessageLite* NewInstance(::quilpack::Arena* arena) const override;")
        w("  void Clear() override;")
        w("  bool IsInitialized() const override;")
        w("  void MergeFromMessage(const ::quilpack::MessageLite& from) override;")
        w("  uint64_t ComputeSize() const override;")
        w("  int32_t CachedSize() const override;")
        w("  const uint8_t* ParseFields(const uint8_t* ptr, ::quilpack::ParseContext* ctx) override;")
        w("  void ArenaHook(::quilpack::Arena* arena) override;")
        w("  uint8_t* SerializeFields(uint8_t* ptr, ::quilpack::OutputStream* stream) const override;")
        w("")
        w("  void MergeTyped(const %s& from);" % n)
        for f in m.fields:
            w("")
            self.accessor_decls(f, w)
        w("")
        w(" private:")
        for f in m.fields:
            if f.repeated:
                w("  ::quilpack::RepeatedPtrField<%s> %s;" % (self.cpp_type(f), f.member))
            elif f.kind == "bytes":
                w("  ::quilpack::internal::StringField %s;" % f.member)
            elif f.is_message:
                w("  %s* %s;" % (self.cpp_type(f), f.member))
            else:
                w("  %s %s;" % (self.cpp_type(f), f.member))
        w("  mutable int32_t cached_size_;")
        w("};")
        w("")

    def accessor_decls(self, f, w):
        t, nm, mb = self.cpp_type(f), f.name, f.member
        w("  // field %d" % f.number)
        if f.repeated:
            w("  int %s_size() const { return %s.size(); }" % (nm, mb))
            w("  const %s& %s(int index) const { return %s.Get(index); }" % (t, nm, mb))
            w("  %s* mutable_%s(int index) { return %s.Mutable(index); }" % (t, nm, mb))
            w("  %s* add_%s() { return %s.Add(); }" % (t, nm, mb))
            w("  const ::quilpack::RepeatedPtrField<%s>& %s() const { return %s; }" % (t, nm, mb))
            w("  ::quilpack::RepeatedPtrField<%s>* mutable_%s() { return &%s; }" % (t, nm, mb))
            w("  void clear_%s() { %s.Clear(); }" % (nm, mb))
        elif f.kind == "bytes":
            w("  const std::string& %s() const { return %s.Get(); }" % (nm, mb))
            w("  void set_%s(std::string_view value) { %s.Set(value, GetArena()); }" % (nm, mb))
            w("  void set_%s(const void* data, size_t size) {" % nm)
            w("    %s.Set(std::string_view(static_cast<const char*>(data), size), GetArena());" % mb)
            w("  }")
            w("  std::string* mutable_%s() { return %s.Mutable(GetArena()); }" % (nm, mb))
            w("  void clear_%s() { %s.ClearToEmpty(); }" % (nm, mb))
        elif f.is_message:
            w("  bool has_%s() const { return %s != nullptr; }" % (nm, mb))
            w("  inline const %s& %s() const;" % (t, nm))
            w("  inline %s* mutable_%s();" % (t, nm))
            w("  inline void clear_%s();" % nm)
        else:
            w("  %s %s() const { return %s; }" % (t, nm, mb))
            w("  void set_%s(%s value) { %s = value; }" % (nm, t, mb))
            w("  void clear_%s() { %s = %s; }" % (nm, mb, "false" if f.kind == "bool" else "0"))

    def inline_accessors(self, m, w):
        for f in m.fields:
            if not f.is_message or f.repeated:
                continue
            t, nm, mb = self.cpp_type(f), f.name, f.member
            w("inline const %s& %s::%s() const {" % (t, m.name, nm))
            w("  return %s != nullptr ? *%s : %s::default_instance();" % (mb, mb, t))
            w("}")
            w("inline %s* %s::mutable_%s() {" % (t, m.name, nm))
            w("  if (%s == nullptr) %s = %s::Create(GetArena());" % (mb, mb, t))
            w("  return %s;" % mb)
            w("}")
            w("inline void %s::clear_%s() {" % (m.name, nm))
            w("  delete %s;" % mb)
            w("  %s = nullptr;" % mb)
            w("}")
            w("")

    # ---- source

    def source(self):
        s = self.s
        out = []
        w = out.append
        w("// Generated by tools/quilgen from %s. Do not edit." % s.path)
        w('#include "%s"' % header_of(s.path))
        w("")
        w("namespace %s {" % cpp_ns(s.package))
        w("")
        w("namespace {")
        w("")
        w("// Default instances: constant data, never destroyed.")
        for m in s.messages:
            w("union %sDefault {" % m.name)
            w("  constexpr %sDefault() : instance(::quilpack::internal::kConstantInit) {}" % m.name)
            w("  ~%sDefault() {}" % m.name)
            w("  %s instance;" % m.name)
            w("};")
            w("constinit %sDefault %s_default;" % (m.name, m.name))
            w("")
        w("}  // namespace")
        w("")
        for m in s.messages:
            self.class_defs(m, w)
        w("}  // namespace %s" % cpp_ns(s.package))
        return "\n".join(out) + "\n"

    def class_defs(self, m, w):
        n = m.name
        w("// ---- %s" % n)
        w("")
        w("%s::%s() : %s(::quilpack::internal::kConstantInit) {}" % (n, n, n))
        w("")
        w("%s::~%s() {" % (n, n))
        w("  ::quilpack::Arena* arena = metadata_.Delete();")
        w('  QP_CHECK_TEXT(arena == nullptr, "CHECK failed: GetArenaForAllocation() == nullptr: ");')
        for f in m.fields:
            if f.kind == "bytes":
                w("  %s.Destroy();" % f.member)
        subs = [f for f in m.fields if f.is_message and not f.repeated]
        if subs:
            w("  if (this != &%s_default.instance) {" % n)
            for f in subs:
                w("    delete %s;" % f.member)
            w("  }")
        w("}")
        w("")
        w("%s* %s::Create(::quilpack::Arena* arena) {" % (n, n))
        w("  QP_CHECK(arena == nullptr);")
        w("  return new %s();" % n)
        w("}")
        w("")
        w("const %s& %s::default_instance() { return %s_default.instance; }" % (n, n, n))
        w("")
        w("std::string %s::TypeName() const { return kTypeName; }" % n)
        w("")
        w("::quilpack::MessageLite* %s::NewInstance(::quilpack::Arena* arena) const { return Create(arena); }" % n)
        w("")
        w("bool %s::IsInitialized() const { return true; }" % n)
        w("")
        w("int32_t %s::CachedSize() const { return cached_size_; }" % n)
        w("")
        w("void %s::ArenaHook(::quilpack::Arena*) {}" % n)
        w("")
        # Clear
        w("void %s::Clear() {" % n)
        for f in m.fields:
            if f.repeated:
                w("  %s.Clear();" % f.member)
            elif f.kind == "bytes":
                w("  %s.ClearToEmpty();" % f.member)
            elif f.is_message:
                w("  if (GetArena() == nullptr) delete %s;" % f.member)
                w("  %s = nullptr;" % f.member)
            elif f.kind == "bool":
                w("  %s = false;" % f.member)
            else:
                w("  %s = 0;" % f.member)
        w("  metadata_.ClearUnknown();")
        w("}")
        w("")
        # Merge
        w("void %s::MergeFromMessage(const ::quilpack::MessageLite& from) {" % n)
        w("  MergeTyped(::quilpack::internal::DownCastForMerge<%s>(from));" % n)
        w("}")
        w("")
        w("void %s::MergeTyped(const %s& from) {" % (n, n))
        w("  %s* const _this = this;" % n)
        w("  QP_CHECK_NE(&from, _this);")
        for f in m.fields:
            if f.repeated:
                w("  %s.MergeFrom(from.%s);" % (f.member, f.member))
            elif f.kind == "bytes":
                w("  if (!from.%s().empty()) set_%s(from.%s());" % (f.name, f.name, f.name))
            elif f.is_message:
                w("  if (&from != &%s_default.instance && from.%s != nullptr) {" % (n, f.member))
                w("    mutable_%s()->MergeTyped(*from.%s);" % (f.name, f.member))
                w("  }")
            elif f.kind == "bool":
                w("  if (from.%s) %s = true;" % (f.member, f.member))
            else:
                w("  if (from.%s != 0) %s = from.%s;" % (f.member, f.member, f.member))
        w("  metadata_.MergeFrom(from.metadata_);")
        w("}")
        w("")
        # ComputeSize
        w("uint64_t %s::ComputeSize() const {" % n)
        w("  uint64_t total = 0;")
        for f in m.fields:
            tag_size = len(varint(f.tag))
            if f.repeated:
                w("  for (int i = 0; i < %s.size(); ++i) {" % f.member)
                w("    total += %d + ::quilpack::LengthDelimitedSize(%s.Get(i).ComputeSize());" % (tag_size, f.member))
                w("  }")
            elif f.kind == "bytes":
                w("  if (!%s.Get().empty()) total += %d + ::quilpack::LengthDelimitedSize(%s.Get().size());" % (f.member, tag_size, f.member))
            elif f.is_message:
                w("  if (%s != nullptr) total += %d + ::quilpack::LengthDelimitedSize(%s->ComputeSize());" % (f.member, tag_size, f.member))
            elif f.kind == "bool":
                w("  if (%s) total += %d + 1;" % (f.member, tag_size))
            else:
                w("  if (%s != 0) total += %d + ::quilpack::VarintSize(%s);" % (f.member, tag_size, self.wire_value(f)))
        w("  total += metadata_.unknown_fields().size();")
        w("  cached_size_ = static_cast<int32_t>(static_cast<uint32_t>(total));")
        w("  return total;")
        w("}")
        w("")
        # SerializeFields
        w("uint8_t* %s::SerializeFields(uint8_t* ptr, ::quilpack::OutputStream* stream) const {" % n)
        for f in sorted(m.fields, key=lambda f: f.number):
            if f.repeated:
                w("  for (int i = 0; i < %s.size(); ++i) {" % f.member)
                w("    ptr = stream->WriteMessageField(%d, %s.Get(i), ptr);" % (f.tag, f.member))
                w("  }")
            elif f.kind == "bytes":
                w("  if (!%s.Get().empty()) ptr = stream->WriteBytesField(%d, %s.Get(), ptr);" % (f.member, f.tag, f.member))
            elif f.is_message:
                w("  if (%s != nullptr) ptr = stream->WriteMessageField(%d, *%s, ptr);" % (f.member, f.tag, f.member))
            elif f.kind == "bool":
                w("  if (%s) ptr = stream->WriteVarintField(%d, 1, ptr);" % (f.member, f.tag))
            else:
                w("  if (%s != 0) ptr = stream->WriteVarintField(%d, %s, ptr);" % (f.member, f.tag, self.wire_value(f)))
        w("  if (metadata_.have_unknown_fields()) {")
        w("    const std::string& unknown = metadata_.unknown_fields();")
        w("    ptr = stream->WriteRaw(unknown.data(), unknown.size(), ptr);")
        w("  }")
        w("  return ptr;")
        w("}")
        w("")
        # ParseFields
        w("const uint8_t* %s::ParseFields(const uint8_t* ptr, ::quilpack::ParseContext* ctx) {" % n)
        w("  while (!ctx->Done(&ptr)) {")
        w("    uint32_t tag;")
        w("    ptr = ::quilpack::ReadTag(ptr, &tag);")
        w("    if (ptr == nullptr) return nullptr;")
        if m.fields:
            w("    switch (::quilpack::TagFieldNumber(tag)) {")
            for f in sorted(m.fields, key=lambda f: f.number):
                w("      case %d:" % f.number)
                w("        if (tag == %d) {" % f.tag)
                for line in self.parse_field(f):
                    w("          " + line)
                w("          continue;")
                w("        }")
                w("        break;")
            w("      default:")
            w("        break;")
            w("    }")
        w("    if (tag == 0 || ::quilpack::TagWireType(tag) == ::quilpack::WIRETYPE_END_GROUP) {")
        w("      ctx->SetLastTag(tag);")
        w("      return ptr;")
        w("    }")
        w("    ptr = ctx->ParseUnknownField(tag, metadata_.mutable_unknown_fields(), ptr);")
        w("    if (ptr == nullptr) return nullptr;")
        w("  }")
        w("  return ptr;")
        w("}")
        w("")

    def wire_value(self, f):
        if f.kind == "enum":
            return "::quilpack::EnumToWire(%s)" % f.member
        if f.kind == "int64":
            return "static_cast<uint64_t>(%s)" % f.member
        return f.member

    def parse_field(self, f):
        mb = f.member
        if f.repeated:
            return ["ptr = ctx->ParseNested(ptr, %s.Add());" % mb,
                    "if (ptr == nullptr) return nullptr;"]
        if f.is_message:
            return ["ptr = ctx->ParseNested(ptr, mutable_%s());" % f.name,
                    "if (ptr == nullptr) return nullptr;"]
        if f.kind == "bytes":
            return ["ptr = ctx->ReadBytes(ptr, %s.Mutable(GetArena()));" % mb,
                    "if (ptr == nullptr) return nullptr;"]
        lines = ["uint64_t value;", "ptr = ::quilpack::ReadVarint(ptr, &value);"]
        if f.kind == "enum":
            # A malformed enum leaves the field as it was.
            lines += ["if (ptr == nullptr) return nullptr;",
                      "%s = static_cast<int32_t>(static_cast<uint32_t>(value));" % mb]
        elif f.kind == "bool":
            lines += ["if (ptr == nullptr) {", "  %s = false;" % mb, "  return nullptr;", "}",
                      "%s = value != 0;" % mb]
        else:
            ctype = SCALARS[f.kind][0]
            lines += ["if (ptr == nullptr) {", "  %s = 0;" % mb, "  return nullptr;", "}",
                      "%s = static_cast<%s>(value);" % (mb, ctype)]
        return lines


class Stub:
    KEYS = ("stub", "schema", "app_id", "request_limit", "reply_buffer", "method_count")

    def __init__(self, path):
        self.path = path
        self.settings = {}
        self.methods = []  # (number, name, request class)


def parse_stub(root, rel):
    stub = Stub(rel)
    for where, words in description_lines(root, rel):
        if len(words) != 2:
            raise SchemaError(where + ": cannot read line")
        if words[0] in Stub.KEYS:
            if words[0] in stub.settings:
                raise SchemaError(where + ": %s given twice" % words[0])
            stub.settings[words[0]] = words[1]
        elif re.fullmatch(r"\d+", words[0]):
            number, cls = int(words[0]), words[1]
            if not cls.endswith("Request") or cls == "Request":
                raise SchemaError(where + ": a request class ends in Request")
            if any(m[0] == number for m in stub.methods):
                raise SchemaError(where + ": method %d given twice" % number)
            stub.methods.append((number, cls[: -len("Request")], cls))
        else:
            raise SchemaError(where + ": cannot read line")
    for k in Stub.KEYS:
        if k not in stub.settings:
            raise SchemaError(rel + ": no " + k)
    if not re.fullmatch(r"[A-Z][A-Za-z0-9]*", stub.settings["stub"]):
        raise SchemaError(rel + ": bad stub name")
    for k in ("app_id", "request_limit", "reply_buffer", "method_count"):
        if not re.fullmatch(r"\d+", stub.settings[k]):
            raise SchemaError(rel + ": %s is not a number" % k)
    if int(stub.settings["app_id"]) > 255:
        raise SchemaError(rel + ": app ids are 0..255")
    if int(stub.settings["method_count"]) > 65536:
        raise SchemaError(rel + ": method numbers are 16-bit")
    for number, _, _ in stub.methods:
        if number >= int(stub.settings["method_count"]):
            raise SchemaError(rel + ": method %d beyond method_count" % number)
    stub.methods.sort()
    return stub


def gen_stub(stub, schema):
    st = stub.settings
    name, ns = st["stub"], cpp_ns(schema.package)
    classes = {m.name for m in schema.messages}
    for number, _, cls in stub.methods:
        if cls not in classes:
            raise SchemaError("%s: method %d: %s is not in %s" % (stub.path, number, cls, schema.path))
    banner = "// Generated by tools/quilgen from %s. Do not edit." % stub.path
    h = [banner,
         "#pragma once",
         "",
         "#include <cstdint>",
         "",
         '#include "%s"' % header_of(schema.path),
         '#include "qiv/pellix_proxy.h"',
         "",
         "namespace %s {" % ns,
         "",
         "// Client of chip app %s; method numbers 0..%d, those without a request" % (st["app_id"], int(st["method_count"]) - 1),
         "// class have no method. Each method returns a chip call status; a null",
         "// reply sends no reply buffer.",
         "class %s {" % name,
         " public:",
         "  static constexpr uint32_t kAppId = %s;" % st["app_id"],
         "  static constexpr uint64_t kRequestLimit = %s;" % st["request_limit"],
         "  static constexpr uint32_t kReplyBufferSize = %s;" % st["reply_buffer"],
         "",
         "  %s(::PellixProxy& proxy, uint32_t app_id) : proxy_(proxy), app_id_(app_id) {}" % name,
         "  virtual ~%s();" % name,
         "  %s(const %s&) = delete;" % (name, name),
         "  %s& operator=(const %s&) = delete;" % (name, name),
         "",
         "  uint32_t app_id() const { return app_id_; }",
         ""]
    c = [banner,
         '#include "%s"' % (stem_of(stub.path) + ".stub.h"),
         "",
         "namespace %s {" % ns,
         "",
         "%s::~%s() = default;" % (name, name),
         ""]
    for number, method, cls in stub.methods:
        h.append("  // method %d" % number)
        h.append("  virtual uint32_t %s(const %s& request, ::quilpack::MessageLite* reply);" % (method, cls))
        c.append("uint32_t %s::%s(const %s& request, ::quilpack::MessageLite* reply) {" % (name, method, cls))
        c.append("  return ::qiv_stub_call(proxy_, app_id_, %d, kRequestLimit, kReplyBufferSize, request, reply);" % number)
        c.append("}")
        c.append("")
    h += ["",
          " private:",
          "  ::PellixProxy& proxy_;",
          "  uint32_t app_id_;",
          "};",
          "",
          "}  // namespace %s" % ns]
    c.append("}  // namespace %s" % ns)
    return "\n".join(h) + "\n", "\n".join(c) + "\n"


def varint(v):
    out = []
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return out


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True)
    what = ap.add_mutually_exclusive_group(required=True)
    what.add_argument("--schema")
    what.add_argument("--stub")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    if args.stub:
        try:
            stub = parse_stub(args.root, args.stub)
            header, source = gen_stub(stub, parse_schema(args.root, stub.settings["schema"]))
        except (SchemaError, OSError) as e:
            print("quilgen: %s" % e, file=sys.stderr)
            return 1
        base = os.path.join(args.out, stem_of(args.stub))
        write_if_changed(base + ".stub.h", header)
        write_if_changed(base + ".stub.cc", source)
        return 0
    try:
        schema = parse_schema(args.root, args.schema)
        known = {}
        for imp in schema.imports:
            other = parse_schema(args.root, imp)
            for m in other.messages:
                known[m.name] = "::%s::%s" % (cpp_ns(other.package), m.name)
        for m in schema.messages:
            if m.name in known:
                raise SchemaError(m.line + ": message %s defined twice" % m.name)
            known[m.name] = m.name
        for m in schema.messages:
            for f in m.fields:
                if f.is_message and f.kind not in known:
                    raise SchemaError(f.line + ": unknown type " + f.kind)
        schema.messages = toposort(schema.messages, schema.path)
    except (SchemaError, OSError) as e:
        print("quilgen: %s" % e, file=sys.stderr)
        return 1
    gen = Gen(schema, known)
    base = os.path.join(args.out, stem_of(args.schema))
    write_if_changed(base + ".pb.h", gen.header())
    write_if_changed(base + ".pb.cc", gen.source())
    return 0


if __name__ == "__main__":
    sys.exit(main())
