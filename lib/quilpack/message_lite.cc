/*
 * Drives whole-message encoding and decoding through the virtual methods of MessageLite.
 * Serialising checks initialisation, computes the size, then writes the fields; parsing merges the
 * fields first and checks initialisation last. A message with missing required fields therefore
 * ends the app when serialised, but only makes a parse return false.
 */
#include "quilpack/message_lite.h"

#include <limits>

#include "quilpack/strutil.h"

namespace quilpack {

MessageLite::~MessageLite() {
  // A message that owned its arena would delete it here; none ever does.
}

std::string MessageLite::MissingFieldsText() const {
  return "(cannot determine missing fields for lite message)";
}

const uint8_t* MessageLite::ParseFields(const uint8_t*, ParseContext*) { return nullptr; }

void MessageLite::ArenaHook(Arena*) {}

namespace internal {

std::string InitializationErrorText(const char* action, const MessageLite& message) {
  std::string text = "Can't ";
  StrAppend(&text, action);
  StrAppend(&text, " message of type \"");
  StrAppend(&text, message.TypeName());
  StrAppend(&text, "\" because it is missing required fields: ");
  StrAppend(&text, message.MissingFieldsText());
  return text;
}

}  // namespace internal

bool SerializeMessage(const MessageLite& message, void* data, int32_t size) {
  if (!message.IsInitialized()) {
    internal::Fatal(QP_FILE, __LINE__,
                    "CHECK failed: IsInitialized(): " +
                        internal::InitializationErrorText("serialize", message));
  }
  // Must run before SerializeFields, which writes nested lengths from the sizes cached here.
  uint64_t msg_size = message.ComputeSize();
  if (msg_size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    std::string text = message.TypeName();
    StrAppend(&text, " exceeded maximum quilpack size of 2GB: ");
    StrAppend(&text, FormatDecimal(msg_size));
    QP_LOG(ERROR, text);
    return false;
  }
  // The sign test comes first because -1 cast to uint64_t would be huge and pass as ample
  // capacity.
  if (size < 0 || msg_size > static_cast<uint64_t>(size)) return false;
  uint8_t* target = static_cast<uint8_t*>(data);
  if (target == nullptr && msg_size > 0) return false;
  int32_t msg_size32 = static_cast<int32_t>(msg_size);
  // The stream gets the computed size, not the capacity, so writing more than was computed counts
  // as an error.
  OutputStream stream(target, msg_size32);
  uint8_t* res = stream.Finish(message.SerializeFields(stream.Start(), &stream));
  QP_CHECK_TEXT(target + msg_size32 == res, "CHECK failed: target + size == res: ");
  return true;
}

bool ParseMessage(const void* data, int32_t size, MessageLite* message, uint32_t flags) {
  if (size < 0 || (data == nullptr && size > 0)) return false;
  ParseContext ctx(kDefaultRecursionLimit);
  const uint8_t* ptr = ctx.Init(static_cast<const uint8_t*>(data), size);
  ptr = message->ParseFields(ptr, &ctx);
  // A non-null position is not enough: a top-level tag 0 or end-group tag also stops the parse and
  // counts as failure.
  if (ptr == nullptr || ctx.stopped()) return false;
  if (flags & kParsePartial) return true;
  if (message->IsInitialized()) return true;
  QP_LOG(ERROR, internal::InitializationErrorText("parse", *message));
  // The fields parsed so far stay merged in the message.
  return false;
}

void CheckSpanSize(uint64_t size, const char* details) {
  // 2147483647 still passes; 2147483648 ends the app.
  if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    std::string text = "size too big: ";
    StrAppend(&text, FormatDecimal(size));
    StrAppend(&text, " details: ");
    StrAppend(&text, details);
    internal::Fatal(QP_FILE, __LINE__, text);
  }
}

}  // namespace quilpack
