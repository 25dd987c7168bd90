// Parse and serialise rules of the runtime, through the generated classes:
// truncation at every byte, limits, nesting depth, unknown fields and groups,
// malformed varints per field kind, short output arrays, merge and clear.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pellix/app/lockforge/lockforge.pb.h"
#include "pellix/app/ovb/ovb.pb.h"
#include "test_util.h"

namespace pellix::app::lockforge {
namespace {

using namespace ::pellix::app::testing;
using quilpack::MessageLite;

// Probes the parser and serialiser at their edges, using the generated classes as carriers. Inputs
// are either built through setters and then cut, or written as hex; the results are read from the
// fields and from a second serialisation. Objects left behind by a failed parse are inspected too,
// because callers can still see them. Several tests reuse one object deliberately, as parsing adds
// to existing content until Clear is called. This helper supplies the table rows with factories
// that return a new T as a MessageLite.
template <typename T>
std::function<std::unique_ptr<MessageLite>()> Make() {
  return [] { return std::unique_ptr<MessageLite>(new T); };
}

// A request whose top-level fields are added one by one; every prefix of its
// encoding parses exactly when it ends on a top-level field boundary. The
// bytes fields have lengths around the 16-byte tail the parser copies.
TEST(QuilpackParse, TruncationAtEveryByte) {
  for (size_t n : {0u, 1u, 5u, 13u, 14u, 15u, 16u, 17u, 18u, 31u, 40u}) {
    SCOPED_TRACE(n);
    FinishOperationRequest m;
    // Fields are added in rising field number, so the size after each step is the offset where the
    // next field will begin. Another order would shift offsets already recorded. 0 is included
    // because empty input parses. With n = 0, field 3 writes nothing and the insert just repeats a
    // known offset.
    std::set<size_t> boundaries = {0};
    m.mutable_op_handle()->set_field_1(0x1234567890ull);
    boundaries.insert(m.ComputeSize());
    KeyParameter* p = m.mutable_key_params()->add_entries();
    p->set_field_1(-7);
    p->set_field_4(std::string(n, 'k'));
    m.mutable_key_params()->add_entries()->set_field_2(9);
    boundaries.insert(m.ComputeSize());
    m.set_field_3(std::string(n, 'd'));
    boundaries.insert(m.ComputeSize());
    m.set_field_4("x");
    boundaries.insert(m.ComputeSize());
    m.mutable_auth_token()->set_field_6(std::string(n / 2, 'a'));
    boundaries.insert(m.ComputeSize());
    m.mutable_verification_token()->set_field_4(-1);
    boundaries.insert(m.ComputeSize());

    const std::string full = Serialize(m);
    for (size_t len = 0; len <= full.size(); ++len) {
      SCOPED_TRACE(len);
      // A new target for each length, since a parse into a used object would merge with the
      // previous prefix.
      FinishOperationRequest back;
      bool ok = Parse(full.substr(0, len), &back);
      // A cut inside a tag, a length, a value or a nested message must fail, while a cut between
      // two top-level fields looks like a complete, shorter message.
      ASSERT_EQ(ok, boundaries.count(len) == 1);
      if (len == full.size()) {
        EXPECT_EQ(back.key_params().entries(0).field_4(), std::string(n, 'k'));
        EXPECT_EQ(Serialize(back), full);
      }
    }
  }
}

TEST(QuilpackParse, MalformedInputs) {
  auto blob = Make<KeyBlob>();
  auto del = Make<DeleteKeyRequest>();
  // Keeps the pointer and not the text, which works because the callers pass string literals. The
  // comparison is by content, since the field is a std::string.
  auto blob_is = [](const char* want) {
    return [want](const MessageLite& m) { EXPECT_EQ(As<KeyBlob>(m).field_1(), want); };
  };
  // The five-byte tag 8A 80 80 80 00 has the value 0A and is written back in one byte. The length
  // F0 FF FF FF 07 is 0x7FFFFFF0, one above the limit. The 16-byte input that ends inside a field
  // announces 15 bytes but has 14. Kept groups are also rewritten: 50 80 00 inside one becomes 50
  // 00. In the last row the nested message is 1 byte long, so its group starts inside the limit
  // and the end tag 1C lies outside it, which must not count.
  RunDecodingCases({
      {"tag 00", blob, "00", false, nullptr, ""},
      {"tag 00 after a field", blob, "0A 01 41 00", false, nullptr, ""},
      {"field number 0, wire type 2", blob, "02 00", false, nullptr, ""},
      {"field number 0, wire type 5", blob, "05 00 00 00 00", false, nullptr, ""},
      {"wire type 6", blob, "0E 00", false, nullptr, ""},
      {"wire type 7", blob, "0F 00", false, nullptr, ""},
      {"stray end group", blob, "0C", false, nullptr, ""},
      {"stray end group after a field", blob, "0A 00 1C", false, nullptr, ""},
      {"tag of six bytes", blob, "80 80 80 80 80 01", false, nullptr, ""},
      {"tag of five bytes", blob, "8A 80 80 80 00 01 41", true, blob_is("A"), "0A 01 41"},
      {"length above 0x7FFFFFEF", blob, "0A F0 FF FF FF 07", false, nullptr, ""},
      {"length with fifth byte above 7", blob, "0A 80 80 80 80 08", false, nullptr, ""},
      {"length past the data", blob, "0A 03 41 42", false, nullptr, ""},
      {"unknown length past the data", blob, "12 03 41 42", false, nullptr, ""},
      {"truncated fixed32", blob, "15 01 02 03", false, nullptr, ""},
      {"truncated fixed64", blob, "11 01 02 03 04 05 06 07", false, nullptr, ""},
      {"fixed32 and fixed64 kept", blob, "15 01 02 03 04 11 01 02 03 04 05 06 07 08 0A 00", true,
       nullptr, "15 01 02 03 04 11 01 02 03 04 05 06 07 08"},
      {"overlong unknown varint shortened", blob, "50 80 00", true, nullptr, "50 00"},
      {"longest unknown varint field kept", blob, "F8 FF FF FF 0F FF*9 01", true, nullptr,
       "F8 FF FF FF 0F FF*9 01"},
      {"unknown bytes field kept", blob, "12 02 41 42", true, nullptr, "12 02 41 42"},
      {"16-byte input", blob, "0A 0E 41*14", true, blob_is("AAAAAAAAAAAAAA"), "0A 0E 41*14"},
      {"17-byte input", blob, "0A 0F 41*15", true, blob_is("AAAAAAAAAAAAAAA"), "0A 0F 41*15"},
      {"16-byte input ending inside a field", blob, "0A 0F 41*14", false, nullptr, ""},
      {"nested claims more than the parent holds", del, "0A 05 0A 03 01 02", false, nullptr, ""},
      {"field claims more than its nested message", del, "0A 03 0A 05 01 02 03", false, nullptr, ""},
      {"nested ends inside a field", del, "0A 01 08", false, nullptr, ""},
      {"nested stops on tag 0", del, "0A 01 00", false, nullptr, ""},
      {"nested stops on an end group", del, "0A 01 0C", false, nullptr, ""},
      {"nested ends exactly", del, "0A 03 0A 01 41", true, nullptr, "0A 03 0A 01 41"},
      {"group moved after the known fields, contents minimal", blob,
       "1B 50 80 00 2B 10 01 2C 1C 0A 01 41", true, blob_is("A"), "0A 01 41 1B 50 00 2B 10 01 2C 1C"},
      {"group with the wrong end", blob, "1B 24", false, nullptr, ""},
      {"group never ends", blob, "1B 08 01", false, nullptr, ""},
      {"group stops on tag 0", blob, "1B 00 1C", false, nullptr, ""},
      {"group ends after the nested limit", del, "0A 01 1B 1C", false, nullptr, ""},
  });
}

// A varint of eleven bytes fails the parse; the uint32, 64-bit and bool
// fields are then 0, the enum keeps its earlier value.
TEST(QuilpackParse, MalformedVarintPerFieldKind) {
  // Ten bytes with the top bit set followed by 01. The leading space lets it be appended to the
  // hex of a tag.
  const std::string bad = " FF*10 01";
  // A row first stores a good value and then repeats the field with the bad varint. A result of 0
  // therefore shows that the field was overwritten, not that it was never set, and a 5 shows that
  // the earlier value survived.
  struct Case {
    const char* name;
    std::string hex;
    std::function<std::unique_ptr<MessageLite>()> make;
    std::function<void(const MessageLite&)> check;
  } cases[] = {
      {"enum", "08 05 08" + bad, Make<KeyParameter>(),
       [](const MessageLite& m) { EXPECT_EQ(As<KeyParameter>(m).field_1(), 5); }},
      {"uint32", "10 05 10" + bad, Make<KeyParameter>(),
       [](const MessageLite& m) { EXPECT_EQ(As<KeyParameter>(m).field_2(), 0u); }},
      {"uint64", "18 05 18" + bad, Make<KeyParameter>(),
       [](const MessageLite& m) { EXPECT_EQ(As<KeyParameter>(m).field_3(), 0u); }},
      {"int64", "08 05 08" + bad, Make<ovb::GetStateResponse>(),
       [](const MessageLite& m) { EXPECT_EQ(As<ovb::GetStateResponse>(m).field_1(), 0); }},
      {"bool", "10 01 10" + bad, Make<ovb::GetStateResponse>(),
       [](const MessageLite& m) { EXPECT_FALSE(As<ovb::GetStateResponse>(m).field_2()); }},
      {"nested enum", "0A 02 08 05 0A 0C 08" + bad, Make<KeyParameters>(),
       [](const MessageLite& m) {
         // The second entry is in the list although its content failed to parse, so it is added
         // before its bytes are read. Its length 0C is 12: one tag byte and eleven varint bytes.
         ASSERT_EQ(As<KeyParameters>(m).entries_size(), 2);
         EXPECT_EQ(As<KeyParameters>(m).entries(0).field_1(), 5);
       }},
      {"unknown varint", "08 05 48" + bad, Make<KeyParameter>(),
       [](const MessageLite& m) { EXPECT_EQ(As<KeyParameter>(m).field_1(), 5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    EXPECT_FALSE(Parse(Hex(c.hex), m.get()));
    c.check(*m);
  }
  // The counterpart that must pass: ten bytes are the longest valid varint and fill all 64 bits.
  KeyParameter p;
  ASSERT_TRUE(Parse(Hex("18 FF*9 01"), &p));
  EXPECT_EQ(p.field_3(), UINT64_MAX);
}

// Nesting counts messages and unknown groups alike: 100 levels below the
// top-level message parse, the 101st fails.
TEST(QuilpackParse, NestingDepthLimit) {
  // 2B opens a group of field 5 and 2C closes it, so this gives groups nested to the given depth
  // with nothing inside.
  auto groups = [](int levels) { return std::string(levels, '\x2B') + std::string(levels, '\x2C'); };
  auto with_len = [](uint8_t tag, const std::string& body) {
    std::string out(1, static_cast<char>(tag));
    uint8_t len[5];
    // WriteVarint returns the position after its last byte, so the difference is the number of
    // length bytes. At 100 levels the innermost body is 98 groups or 196 bytes, and its length
    // takes two bytes, C4 01.
    out.append(reinterpret_cast<char*>(len), quilpack::WriteVarint(body.size(), len) - len);
    return out + body;
  };
  for (int levels : {99, 100, 101}) {
    SCOPED_TRACE(levels);
    // VerificationToken > key_params (1) > entry (2) > groups (3 and deeper).
    std::string mixed = with_len(0x1A, with_len(0x0A, groups(levels - 2)));
    VerificationToken token;
    EXPECT_EQ(Parse(mixed, &token), levels <= 100);
    if (levels <= 100) {
      EXPECT_EQ(Serialize(token), mixed);
    }

    // The same limit with groups alone, which shows that the two messages above used up two
    // levels.
    KeyBlob blob;
    EXPECT_EQ(Parse(groups(levels), &blob), levels <= 100);
  }
}

TEST(QuilpackSerialize, ShortArrayFailsAndStaysUntouched) {
  ImportWrappedKeyRequest big;
  big.set_field_1(0xFFFFFFFFu);
  for (int i = 0; i < 4; ++i) big.mutable_key_params()->add_entries()->set_field_4(std::string(20, 'p'));
  big.set_field_3(std::string(256, 'w'));
  big.mutable_blob()->set_field_1(std::string(100, 'b'));
  big.set_field_10(1);
  // Parsing into the filled object merges, so the fields set above stay and the unknown field 15
  // is added.
  ASSERT_TRUE(Parse(Hex("78 01"), &big));  // an unknown field at the end
  ovb::GetStateRequest small;
  small.set_field_1(true);
  AbortOperationRequest empty_sub;
  empty_sub.mutable_op_handle();

  for (const MessageLite* m : {static_cast<const MessageLite*>(&big),
                               static_cast<const MessageLite*>(&small),
                               static_cast<const MessageLite*>(&empty_sub)}) {
    SCOPED_TRACE(m->TypeName());
    const int32_t size = static_cast<int32_t>(m->ComputeSize());
    // The 8 spare bytes of EE act as a guard behind the message. The whole buffer must still be EE
    // after the short attempt, so a partial write before the failure would be caught.
    std::vector<uint8_t> buf(size + 8, 0xEE);
    EXPECT_FALSE(quilpack::SerializeMessage(*m, buf.data(), size - 1));
    EXPECT_EQ(buf, std::vector<uint8_t>(size + 8, 0xEE));
    EXPECT_FALSE(quilpack::SerializeMessage(*m, buf.data(), -1));
    // A larger array is accepted, but the bytes past the computed size must stay as they were.
    ASSERT_TRUE(quilpack::SerializeMessage(*m, buf.data(), size + 8));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + size, buf.end()), std::vector<uint8_t>(8, 0xEE));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), Serialize(*m));
  }
  EXPECT_EQ(ToHex(Serialize(empty_sub)), "0A 00");
  // The last five characters are two hex pairs and a space: the unknown field comes after field
  // 10.
  EXPECT_EQ(ToHex(Serialize(big)).substr(ToHex(Serialize(big)).size() - 5), "78 01");
}

TEST(QuilpackParse, SecondParseMergesAndClearResets) {
  // Field 1 = 5, key_params with one entry whose field 1 is 1, field 5 = "A", and an unknown field
  // 12 = 3. Parsing it twice replaces the single values but appends repeated entries and unknown
  // bytes.
  const std::string input = Hex("08 05 1A 04 0A 02 08 01 2A 01 41 60 03");
  VerificationToken t;
  ASSERT_TRUE(Parse(input, &t));
  ASSERT_TRUE(Parse(input, &t));
  EXPECT_EQ(t.field_1(), 5u);
  EXPECT_EQ(t.field_5(), "A");
  EXPECT_EQ(t.key_params().entries_size(), 2);  // repeated doubled inside the merged message
  EXPECT_EQ(ToHex(t.unknown_fields()), "60 03 60 03");

  // Taken before Clear so the address can be compared afterwards: the string object is emptied and
  // kept, not freed.
  std::string* owned = t.mutable_field_5();
  KeyParameter* first = t.mutable_key_params()->mutable_entries(0);
  t.Clear();
  EXPECT_EQ(Serialize(t), "");
  EXPECT_FALSE(t.has_key_params());
  EXPECT_EQ(t.mutable_field_5(), owned);  // owned string kept
  // A cleared object must parse like a new one; leftovers from the two earlier parses would make
  // the outputs differ.
  ASSERT_TRUE(Parse(input, &t));
  VerificationToken fresh;
  ASSERT_TRUE(Parse(input, &fresh));
  EXPECT_EQ(Serialize(t), Serialize(fresh));

  KeyParameters list;
  ASSERT_TRUE(Parse(Hex("0A 02 08 01 0A 00 0A 00"), &list));
  // Clear sets the count to 0 but keeps the elements for reuse, so the next add_entries returns
  // this same address. A pointer held across Clear may therefore refer to an entry that is later
  // handed out again.
  first = list.mutable_entries(0);
  list.Clear();
  EXPECT_EQ(list.entries_size(), 0);
  EXPECT_EQ(list.add_entries(), first);  // kept element reused, cleared
  EXPECT_EQ(first->field_1(), 0);
}

TEST(QuilpackMerge, TypedMergeRules) {
  VerificationToken to, from;
  // The two objects overlap in part: to has fields 1, 2 and 5, while from has field 2, one empty
  // entry, field 4 = -1 and the unknown field 14. A merge cannot reset a value, because a zero or
  // empty source field is skipped.
  ASSERT_TRUE(Parse(Hex("08 09 10 02 2A 01 42"), &to));
  ASSERT_TRUE(Parse(Hex("10 07 1A 02 0A 00 20 FF*9 01 70 01"), &from));
  to.MergeFromMessage(from);
  EXPECT_EQ(to.field_1(), 9u);    // zero in from: kept
  EXPECT_EQ(to.field_2(), 7u);    // nonzero in from: copied
  EXPECT_EQ(to.field_5(), "B");   // empty in from: kept
  EXPECT_EQ(to.field_4(), -1);
  EXPECT_EQ(to.key_params().entries_size(), 1);
  // Passing the expected text through Hex and ToHex expands FF*9, so both sides have the same
  // written form.
  EXPECT_EQ(ToHex(Serialize(to)), ToHex(Hex("08 09 10 07 1A 02 0A 00 20 FF*9 01 2A 01 42 70 01")));

  // Merging from a default instance leaves the object as it is.
  std::string before = Serialize(to);
  to.MergeTyped(VerificationToken::default_instance());
  EXPECT_EQ(Serialize(to), before);
}

// The two classes each hold a bytes field with tag 0A, so their encodings can be identical, yet a
// merge across classes still ends the process. Self-merge does too. EXPECT_DEATH runs the
// statement in a child process and matches the text as a regular expression, hence the escaped
// parentheses.
TEST(QuilpackMergeDeathTest, OtherClassOrSelfEndsTheApp) {
  KeyBlob blob;
  OmbrinKey key;
  EXPECT_DEATH(blob.MergeFromMessage(key), "libquilpack FATAL .*CHECK failed: typed != nullptr");
  EXPECT_DEATH(blob.MergeFromMessage(blob), "CHECK failed: \\(&from\\) != \\(_this\\)");
}

// A negative length is refused, and a null pointer is accepted with length 0. The two parses that
// follow go into the same object, so the later value "B" replaces "A", with or without
// kParsePartial.
TEST(QuilpackParse, EntryPointArguments) {
  KeyBlob blob;
  EXPECT_FALSE(quilpack::ParseMessage("\x0A\x00", -1, &blob, 0));
  EXPECT_TRUE(quilpack::ParseMessage(nullptr, 0, &blob, 0));
  EXPECT_TRUE(quilpack::ParseMessage("\x0A\x01\x41", 3, &blob, 0));
  EXPECT_TRUE(quilpack::ParseMessage("\x0A\x01\x42", 3, &blob, quilpack::kParsePartial));
  EXPECT_EQ(blob.field_1(), "B");
  // NewInstance takes the class from the object but none of its content: blob holds "B" here, and
  // the new object still has size 0.
  std::unique_ptr<MessageLite> other(blob.NewInstance(nullptr));
  EXPECT_EQ(other->TypeName(), "pellix.app.lockforge.KeyBlob");
  EXPECT_EQ(other->ComputeSize(), 0u);
}

}  // namespace
}  // namespace pellix::app::lockforge
