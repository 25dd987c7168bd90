#pragma once

// Helpers of the message tests: hex text for byte strings, exact-size
// serialisation, and table runners for encoding and decoding cases.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quilpack/message_lite.h"

namespace pellix::app::testing {

using quilpack::MessageLite;

// "0A 00 10 AC 02" -> the five bytes; repeats: "FF*9" is nine FF bytes.
inline std::string Hex(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    int byte = std::stoi(text.substr(i, 2), nullptr, 16);
    i += 2;
    int count = 1;
    if (i < text.size() && text[i] == '*') {
      size_t used;
      count = std::stoi(text.substr(i + 1), &used);
      i += 1 + used;
    }
    out.append(count, static_cast<char>(byte));
  }
  return out;
}

inline std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The encoding through SerializeMessage into an array of exactly its size.
inline std::string Serialize(const MessageLite& m) {
  uint64_t size = m.ComputeSize();
  std::string out(size, '\0');
  EXPECT_TRUE(quilpack::SerializeMessage(m, out.data(), static_cast<int32_t>(size)));
  return out;
}

inline bool Parse(const std::string& bytes, MessageLite* m, uint32_t flags = quilpack::kParsePartial) {
  return quilpack::ParseMessage(bytes.data(), static_cast<int32_t>(bytes.size()), m, flags);
}

template <typename T>
const T& As(const MessageLite& m) {
  return static_cast<const T&>(m);
}

// A message built by `build` encodes to `hex`; those bytes parse into a new
// object of the class that passes `check` and encodes to the same bytes.
struct EncodingCase {
  std::string name;
  std::function<std::unique_ptr<MessageLite>()> build;
  std::string hex;
  std::function<void(const MessageLite&)> check;
};

inline void RunEncodingCases(const std::vector<EncodingCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MessageLite> m = c.build();
    std::string want = Hex(c.hex);
    EXPECT_EQ(m->ComputeSize(), want.size());
    EXPECT_EQ(ToHex(Serialize(*m)), ToHex(want));
    std::unique_ptr<MessageLite> back(m->NewInstance(nullptr));
    ASSERT_TRUE(Parse(want, back.get(), 0));
    c.check(*back);
    EXPECT_EQ(ToHex(Serialize(*back)), ToHex(want));
  }
}

// Input `hex` parsed into a new object from `make`: succeeds or fails as
// `ok` says; on success `check` holds and the object encodes to `out_hex`.
struct DecodingCase {
  std::string name;
  std::function<std::unique_ptr<MessageLite>()> make;
  std::string hex;
  bool ok;
  std::function<void(const MessageLite&)> check;
  std::string out_hex;
};

inline void RunDecodingCases(const std::vector<DecodingCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MessageLite> m = c.make();
    EXPECT_EQ(Parse(Hex(c.hex), m.get()), c.ok);
    if (c.check) c.check(*m);
    if (c.ok) {
      EXPECT_EQ(ToHex(Serialize(*m)), ToHex(Hex(c.out_hex)));
    }
  }
}

// Every class at its defaults: size 0, no bytes, empty input parses, type name.
struct DefaultCase {
  const MessageLite* instance;
  const char* type_name;
};

inline void RunDefaultCases(const std::vector<DefaultCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_name);
    EXPECT_EQ(c.instance->TypeName(), c.type_name);
    std::unique_ptr<MessageLite> m(c.instance->NewInstance(nullptr));
    EXPECT_EQ(m->ComputeSize(), 0u);
    EXPECT_EQ(m->CachedSize(), 0);
    EXPECT_EQ(Serialize(*m), "");
    EXPECT_TRUE(Parse("", m.get(), 0));
    EXPECT_EQ(Serialize(*m), "");
    EXPECT_TRUE(m->IsInitialized());
    EXPECT_EQ(m->MissingFieldsText(), "(cannot determine missing fields for lite message)");
    EXPECT_EQ(c.instance->ComputeSize(), 0u);
  }
}

}  // namespace pellix::app::testing

// One field set alone, per kind, with a value that takes the longest form
// the kind allows; the expected bytes are the field's tag (hex) and value.
#define QP_BUILD(C, ...)                                         \
  [] {                                                           \
    auto m = std::make_unique<C>();                              \
    __VA_ARGS__;                                                 \
    return std::unique_ptr<::quilpack::MessageLite>(std::move(m)); \
  }
#define QP_CHECK_FIELD(C, ...)                   \
  [](const ::quilpack::MessageLite& mm) {        \
    const C& m = static_cast<const C&>(mm);      \
    (void)m;                                     \
    __VA_ARGS__;                                 \
  }

#define QP_BOOL_CASE(C, f, tag) \
  {#C "." #f, QP_BUILD(C, m->set_##f(true)), tag " 01", QP_CHECK_FIELD(C, EXPECT_TRUE(m.f()))}
#define QP_U32_CASE(C, f, tag)                                           \
  {#C "." #f, QP_BUILD(C, m->set_##f(0xFFFFFFFFu)), tag " FF FF FF FF 0F", \
   QP_CHECK_FIELD(C, EXPECT_EQ(m.f(), 0xFFFFFFFFu))}
#define QP_U64_CASE(C, f, tag)                                             \
  {#C "." #f, QP_BUILD(C, m->set_##f(uint64_t{1} << 63)), tag " 80*9 01", \
   QP_CHECK_FIELD(C, EXPECT_EQ(m.f(), uint64_t{1} << 63))}
#define QP_I64_CASE(C, f, tag)                                         \
  {#C "." #f, QP_BUILD(C, m->set_##f(INT64_MIN)), tag " 80*9 01",     \
   QP_CHECK_FIELD(C, EXPECT_EQ(m.f(), INT64_MIN))}
#define QP_ENUM_CASE(C, f, tag) \
  {#C "." #f, QP_BUILD(C, m->set_##f(-1)), tag " FF*9 01", QP_CHECK_FIELD(C, EXPECT_EQ(m.f(), -1))}
#define QP_BYTES_CASE(C, f, tag)                                       \
  {#C "." #f, QP_BUILD(C, m->set_##f("\x01\x02\x03")), tag " 03 01 02 03", \
   QP_CHECK_FIELD(C, EXPECT_EQ(m.f(), "\x01\x02\x03"))}
#define QP_MSG_CASE(C, f, tag) \
  {#C "." #f, QP_BUILD(C, m->mutable_##f()), tag " 00", QP_CHECK_FIELD(C, EXPECT_TRUE(m.has_##f()))}
#define QP_REP_CASE(C, f, tag)                                          \
  {#C "." #f, QP_BUILD(C, m->add_##f(); m->add_##f()), tag " 00 " tag " 00", \
   QP_CHECK_FIELD(C, EXPECT_EQ(m.f##_size(), 2))}
