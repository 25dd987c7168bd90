// Runtime pieces that stand without a generated class: storage, the output
// stream near the end of its array, decimal formatting and the log lines.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilpack/log.h"
#include "quilpack/message_lite.h"
#include "quilpack/output_stream.h"
#include "quilpack/storage.h"
#include "quilpack/strutil.h"

namespace quilpack {
namespace {

// Element stand-in for the repeated container: counts creations.
struct Elem {
  // Shared by the tests in this process, so a test that counts creations sets it to zero first.
  static int created;
  static Elem* Create(Arena*) {
    ++created;
    return new Elem;
  }
  void Clear() { value = 0; }
  // Adds instead of assigning, so a reused element must start at zero for the merged value to come
  // out right.
  void MergeTyped(const Elem& from) { value += from.value; }
  virtual ~Elem() = default;
  int value = 0;
};
int Elem::created = 0;

// Each growth takes twice the old capacity plus one: 0 gives 1, then 3, 7 and 15. Recording just
// the changes shows that the adds in between do not reallocate.
TEST(QuilpackRepeated, CapacityGrowsOneThreeSevenFifteen) {
  RepeatedPtrField<Elem> r;
  std::vector<int> caps;
  for (int i = 0; i < 15; ++i) {
    r.Add();
    if (caps.empty() || caps.back() != r.Capacity()) caps.push_back(r.Capacity());
  }
  EXPECT_THAT(caps, testing::ElementsAre(1, 3, 7, 15));
  EXPECT_EQ(r.size(), 15);
}

TEST(QuilpackRepeated, ClearKeepsElementsForReuse) {
  RepeatedPtrField<Elem> r;
  Elem* first = r.Add();
  r.Add()->value = 5;
  r.Add();
  // Zeroed after the three adds, so the count covers only what happens once the container has been
  // cleared.
  Elem::created = 0;
  r.Clear();
  EXPECT_EQ(r.size(), 0);
  EXPECT_EQ(r.AllocatedSize(), 3);
  Elem* again = r.Add();
  // Pointer equality shows that the same object came back, not merely an equal one.
  EXPECT_EQ(again, first);
  EXPECT_EQ(Elem::created, 0);
  EXPECT_EQ(r.Get(0).value, 0);
  // The kept element that held 5 was cleared.
  EXPECT_EQ(r.Add()->value, 0);
}

TEST(QuilpackRepeated, MergeAppendsInOrderReusingKept) {
  RepeatedPtrField<Elem> a, b;
  // Leaves one cleared element in a, with size 0 but allocated size 1.
  a.Add();
  a.Clear();
  for (int v : {1, 2, 3}) b.Add()->value = v;
  Elem::created = 0;
  a.MergeFrom(b);
  ASSERT_EQ(a.size(), 3);
  // Three elements are merged and one kept element is reused, so two new ones are created.
  EXPECT_EQ(Elem::created, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.Get(i).value, i + 1);
}

// The death statement runs in a child process, so r is still usable for the second check. The
// parentheses are escaped because the expected text is a regular expression.
TEST(QuilpackRepeatedDeathTest, IndexChecks) {
  RepeatedPtrField<Elem> r;
  r.Add();
  EXPECT_DEATH(r.Get(1), "CHECK failed: \\(index\\) < \\(current_size_\\)");
  EXPECT_DEATH(r.Get(-1), "CHECK failed: \\(index\\) >= \\(0\\)");
}

TEST(QuilpackStringField, DefaultOwnedAndCleared) {
  internal::StringField f;
  EXPECT_TRUE(f.IsDefault());
  // Compares addresses: a default field refers to the one shared empty string and owns nothing.
  EXPECT_EQ(&f.Get(), &internal::GetEmptyString());
  // Clearing a default field must leave it default, since the string it points to is shared with
  // other fields.
  f.ClearToEmpty();
  EXPECT_TRUE(f.IsDefault());

  f.Set("", nullptr);  // empty set still owns a string
  EXPECT_FALSE(f.IsDefault());
  EXPECT_NE(&f.Get(), &internal::GetEmptyString());

  f.Set(std::string(100, 'x'), nullptr);
  // At 100 characters the text has a heap buffer in the usual string implementations. Its address
  // is kept to show that neither clearing nor a shorter Set replaces it.
  const char* storage = f.Get().data();
  f.ClearToEmpty();
  EXPECT_TRUE(f.Get().empty());
  EXPECT_FALSE(f.IsDefault());
  f.Set("abc", nullptr);
  EXPECT_EQ(f.Get(), "abc");
  EXPECT_EQ(f.Get().data(), storage);  // storage reused
  // Frees the owned string and points the field back at the shared one, which the last check finds
  // still empty.
  f.Destroy();
  EXPECT_TRUE(f.IsDefault());
  EXPECT_TRUE(internal::GetEmptyString().empty());
}

TEST(QuilpackStringField, MutableFromDefault) {
  internal::StringField f;
  std::string* s = f.Mutable(nullptr);
  EXPECT_FALSE(f.IsDefault());
  s->append("q");
  EXPECT_EQ(f.Get(), "q");
  // A second call returns the string already owned, so pointers from earlier calls stay valid.
  EXPECT_EQ(f.Mutable(nullptr), s);
  f.Destroy();
}

TEST(QuilpackMetadata, ContainerCreatedOnceAndKept) {
  internal::InternalMetadata m, other;
  EXPECT_FALSE(m.have_unknown_fields());
  m.MergeFrom(other);  // nothing to merge: no container
  EXPECT_FALSE(m.have_unknown_fields());
  other.mutable_unknown_fields();  // a container holding nothing: still nothing to merge
  m.MergeFrom(other);
  EXPECT_FALSE(m.have_unknown_fields());
  // The explicit length 2 is needed because the second byte is zero; without it the assignment
  // would end after the first byte.
  other.mutable_unknown_fields()->assign("\x50\x00", 2);
  m.MergeFrom(other);
  m.MergeFrom(other);
  // Merging appends, so two merges of the same two bytes give four.
  EXPECT_EQ(m.unknown_fields(), std::string("\x50\x00\x50\x00", 4));
  m.ClearUnknown();
  // Clearing empties the text but keeps the container, so have_unknown_fields means that a
  // container exists, not that it holds bytes.
  EXPECT_TRUE(m.have_unknown_fields());
  EXPECT_TRUE(m.unknown_fields().empty());
  EXPECT_EQ(m.arena(), nullptr);
  // Delete frees the container and returns the arena, which is null for metadata built without
  // one.
  EXPECT_EQ(m.Delete(), nullptr);
  EXPECT_EQ(other.Delete(), nullptr);
}

// A write plan: varint fields and raw runs, written through the stream into
// an array of exactly the planned size, for every total size around the
// 16-byte slop boundary.
TEST(QuilpackOutputStream, ExactArraysAroundSlopBoundary) {
  for (int raw_len = 0; raw_len <= 40; ++raw_len) {
    // With zero fields nothing is written, not even the raw run, which covers an array of size 0.
    for (int fields = 0; fields <= 6; ++fields) {
      SCOPED_TRACE(testing::Message() << "raw " << raw_len << " fields " << fields);
      std::string expect;
      for (int i = 0; i < fields; ++i) {
        uint8_t tmp[20];
        uint8_t* e = WriteVarint(0x10 + i, tmp);
        // The values 1, 2^9, 2^18 and so on up to 2^45 take 1, 2, 3, 4, 6 and 7 bytes, so the
        // writes reach the slop boundary at many different offsets.
        e = WriteVarint(uint64_t{1} << (9 * i), e);
        expect.append(reinterpret_cast<char*>(tmp), e - tmp);
        // The run follows the middle field, for example the fourth of six, so varints are written
        // both before and after it.
        if (i == fields / 2) expect.append(std::string(raw_len, static_cast<char>('a' + i)));
      }
      // Eight guard bytes follow the planned size. The stream is told only the planned size, so a
      // changed guard byte means it wrote too far.
      std::vector<uint8_t> buf(expect.size() + 8, 0xEE);
      OutputStream out(buf.data(), static_cast<int32_t>(expect.size()));
      uint8_t* p = out.Start();
      for (int i = 0; i < fields; ++i) {
        p = out.WriteVarintField(0x10 + i, uint64_t{1} << (9 * i), p);
        if (i == fields / 2) {
          std::string raw(raw_len, static_cast<char>('a' + i));
          p = out.WriteRaw(raw.data(), raw.size(), p);
        }
      }
      uint8_t* end = out.Finish(p);
      // The end must match exactly: bytes left behind in the slop buffer would give a smaller
      // pointer, and a false overrun would give null.
      ASSERT_EQ(end, buf.data() + expect.size());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + expect.size()), expect);
      for (size_t i = expect.size(); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
    }
  }
}

TEST(QuilpackOutputStream, OverrunIsReportedAndStaysInBounds) {
  // The capacities lie on both sides of 16, so the in-place start and the slop start are both
  // covered.
  for (int cap : {0, 3, 15, 16, 17, 40}) {
    SCOPED_TRACE(cap);
    std::vector<uint8_t> buf(cap + 64, 0xEE);
    OutputStream out(buf.data(), cap);
    uint8_t* p = out.Start();
    // One byte more than the array can hold, the smallest overrun there is.
    std::string big(cap + 1, 'z');
    p = out.WriteRaw(big.data(), big.size(), p);
    // Writing goes on after the failure, as in a serializer that checks only at the end. The error
    // must persist and the bytes must stay out of the guard area.
    p = out.WriteVarintField(8, 1, p);
    EXPECT_EQ(out.Finish(p), nullptr);
    EXPECT_TRUE(out.had_error());
    for (size_t i = cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
  }
}

// The values sit where the digit count changes or a pair contains a zero, such as 101, and at the
// largest 32-bit and 64-bit numbers.
TEST(QuilpackFormat, DecimalTable) {
  const struct {
    uint64_t v;
    const char* text;
  } cases[] = {
      {0, "0"},           {7, "7"},           {10, "10"},
      {99, "99"},         {100, "100"},       {101, "101"},
      {4096, "4096"},     {2147483648u, "2147483648"},
      {std::numeric_limits<uint32_t>::max(), "4294967295"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDecimal(c.v), c.text);
    // Values that fit in 32 bits also go through the narrower overload, which must give the same
    // text.
    if (c.v <= std::numeric_limits<uint32_t>::max()) {
      EXPECT_EQ(FormatDecimal(static_cast<uint32_t>(c.v)), c.text);
    }
  }
}

TEST(QuilpackFormatDeathTest, AppendOfOwnPieceIsFatal) {
  std::string s = "abcdef";
  StrAppend(&s, "gh");
  EXPECT_EQ(s, "abcdefgh");
  // The view covers "cde" inside the string being appended to, which StrAppend must refuse.
  EXPECT_DEATH(StrAppend(&s, std::string_view(s).substr(2, 3)), "CHECK failed: !inside");
}

TEST(QuilpackLog, LineFormatAndLevels) {
  testing::internal::CaptureStderr();
  internal::LogMessage(LOGLEVEL_INFO, "a.cc", 1, "one");
  internal::LogMessage(LOGLEVEL_WARNING, "b.cc", 22, "two");
  internal::LogMessage(LOGLEVEL_ERROR, "c.cc", 333, "three");
  // A level below INFO prints nothing, so this text is absent from the expected output.
  internal::LogMessage(-1, "d.cc", 4, "ignored");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[libquilpack INFO a.cc:1] one\n"
            "[libquilpack WARNING b.cc:22] two\n"
            "[libquilpack ERROR c.cc:333] three\n");
}

TEST(QuilpackLogDeathTest, FatalAndBadLevelEndTheApp) {
  EXPECT_DEATH(internal::LogMessage(LOGLEVEL_FATAL, "e.cc", 5, "stop"),
               "\\[libquilpack FATAL e.cc:5\\] stop");
  // The empty pattern matches any output, so this checks only that the process dies.
  EXPECT_DEATH(internal::LogMessage(4, "f.cc", 6, "x"), "");
  // 2^31 is one more than 0x7FFFFFFF, the largest size accepted, which the last line of the test
  // passes without dying.
  EXPECT_DEATH(CheckSpanSize(uint64_t{1} << 31, "string length exceeds max size"),
               "size too big: 2147483648 details: string length exceeds max size");
  CheckSpanSize(0x7FFFFFFF, "fits");
}

// A stand-in message whose size, written bytes and initialisation state the
// test chooses, for the entry points' own checks.
class FakeMessage : public MessageLite {
 public:
  uint64_t size = 0;      // what ComputeSize reports
  size_t writes = 0;      // bytes SerializeFields writes
  bool initialized = true;

  std::string TypeName() const override { return "test.Fake"; }
  MessageLite* NewInstance(Arena*) const override { return new FakeMessage; }
  void Clear() override {}
  bool IsInitialized() const override { return initialized; }
  void MergeFromMessage(const MessageLite&) override {}
  uint64_t ComputeSize() const override { return size; }
  int32_t CachedSize() const override { return static_cast<int32_t>(size); }
  uint8_t* SerializeFields(uint8_t* ptr, OutputStream* stream) const override {
    std::string bytes(writes, 'w');
    // Goes through the stream, so writing more than the array holds is caught there and not in
    // this class.
    return stream->WriteRaw(bytes.data(), bytes.size(), ptr);
  }
};

TEST(QuilpackEntryPoints, SizeLimitAndBaseParse) {
  FakeMessage m;
  // 2^31 bytes is the first size above the limit. The call must return false and log the size, not
  // end the process.
  m.size = uint64_t{1} << 31;
  uint8_t buf[4];
  testing::internal::CaptureStderr();
  EXPECT_FALSE(SerializeMessage(m, buf, sizeof(buf)));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::MatchesRegex("\\[libquilpack ERROR message_lite.cc:[0-9]+\\] test.Fake exceeded "
                                    "maximum quilpack size of 2GB: 2147483648\n"));
  // The base's parse operation reports failure.
  EXPECT_FALSE(ParseMessage("", 0, &m, kParsePartial));
}

TEST(QuilpackEntryPoints, MissingFieldsText) {
  FakeMessage m;
  m.initialized = false;
  // The text is built from the verb and the type name, with a fixed phrase in place of the field
  // names.
  EXPECT_EQ(internal::InitializationErrorText("parse", m),
            "Can't parse message of type \"test.Fake\" because it is missing required fields: "
            "(cannot determine missing fields for lite message)");
}

TEST(QuilpackEntryPointsDeathTest, InternalChecks) {
  FakeMessage m;
  m.initialized = false;
  uint8_t buf[8];
  EXPECT_DEATH(SerializeMessage(m, buf, sizeof(buf)),
               "FATAL .*CHECK failed: IsInitialized\\(\\): Can't serialize message of type \"test.Fake\"");
  FakeMessage short_write;
  // Reports five bytes but writes four, so the end pointer falls one short of the announced size.
  short_write.size = 5;
  short_write.writes = 4;
  EXPECT_DEATH(SerializeMessage(short_write, buf, sizeof(buf)), "CHECK failed: target \\+ size == res");
  FakeMessage long_write;
  long_write.size = 5;
  // The opposite case, six bytes against five, must fail on the same comparison.
  long_write.writes = 6;
  EXPECT_DEATH(SerializeMessage(long_write, buf, sizeof(buf)), "CHECK failed: target \\+ size == res");
}

}  // namespace
}  // namespace quilpack
