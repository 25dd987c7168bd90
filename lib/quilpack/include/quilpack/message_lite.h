#pragma once

// The message base of the generated classes and the two entry points the
// client stubs call.

#include <cstdint>
#include <string>

#include "quilpack/log.h"
#include "quilpack/output_stream.h"
#include "quilpack/parse_context.h"
#include "quilpack/storage.h"
#include "quilpack/wire_format.h"

namespace quilpack {

// ParseMessage flag: skip the initialisation check.
inline constexpr uint32_t kParsePartial = 1;

class MessageLite {
 public:
  virtual ~MessageLite();
  virtual std::string TypeName() const = 0;
  // A new default object of the same class (arena may be null).
  virtual MessageLite* NewInstance(Arena* arena) const = 0;
  virtual void Clear() = 0;
  virtual bool IsInitialized() const = 0;
  virtual std::string MissingFieldsText() const;
  // from must be of the same class; anything else ends the app.
  virtual void MergeFromMessage(const MessageLite& from) = 0;
  // Encoded size; stores it (low 32 bits) as the cached size, also in every
  // nested message.
  virtual uint64_t ComputeSize() const = 0;
  virtual int32_t CachedSize() const = 0;
  // Returns the position after the parse, or null on failure.
  virtual const uint8_t* ParseFields(const uint8_t* ptr, ParseContext* ctx);
  virtual void ArenaHook(Arena* arena);
  // Writes the fields using the cached sizes of the last ComputeSize.
  virtual uint8_t* SerializeFields(uint8_t* ptr, OutputStream* stream) const = 0;

  Arena* GetArena() const { return metadata_.arena(); }
  const std::string& unknown_fields() const { return metadata_.unknown_fields(); }

 protected:
  constexpr MessageLite() = default;
  MessageLite(const MessageLite&) = delete;
  MessageLite& operator=(const MessageLite&) = delete;

  internal::InternalMetadata metadata_;
};

// Writes the message's encoding to data (capacity size); true when it fit.
bool SerializeMessage(const MessageLite& message, void* data, int32_t size);

// Parses size bytes at data into message, merging into what it holds.
bool ParseMessage(const void* data, int32_t size, MessageLite* message, uint32_t flags);

// Guard for a byte span handed to the runtime: a length that does not fit a
// signed 32-bit value ends the app with "size too big: N details: <details>".
void CheckSpanSize(uint64_t size, const char* details);

namespace internal {

// "Can't <action> message of type "<name>" because it is missing required fields: ..."
std::string InitializationErrorText(const char* action, const MessageLite& message);

// Typed view of from for a merge; another class ends the app.
template <typename T>
const T& DownCastForMerge(const MessageLite& from) {
  const T* typed = dynamic_cast<const T*>(&from);
  QP_CHECK(typed != nullptr);
  return *typed;
}

}  // namespace internal
}  // namespace quilpack
