/*
 * Serialized bytes go into an array of fixed size, and small writes may run past end_ before the
 * next space check. A null pending_ means the stream writes in place; otherwise it writes to slop_
 * and copies those bytes to pending_. Callers hand the pointer returned by one call to the next,
 * and Finish copies what is still in slop_. After an error the returned pointer is slop_ and
 * Finish gives null.
 */
#include "quilpack/output_stream.h"

#include "quilpack/message_lite.h"

namespace quilpack {

OutputStream::OutputStream(uint8_t* data, int32_t size) : array_end_(data + size) {
  if (size > kSlopBytes) {
    // For 40 bytes and a slop of 16, end_ is at offset 24, so a small overrun stays in the array.
    end_ = array_end_ - kSlopBytes;
    pending_ = nullptr;
    start_ = data;
  } else {
    end_ = slop_ + kSlopBytes;
    pending_ = data;
    start_ = slop_;
  }
}

uint8_t* OutputStream::Error() {
  had_error_ = true;
  end_ = slop_ + kSlopBytes;
  return slop_;
}

bool OutputStream::FlushSlop(uint8_t* ptr) {
  size_t n = static_cast<size_t>(ptr - slop_);
  if (n > static_cast<size_t>(array_end_ - pending_)) return false;
  if (n > 0) memcpy(pending_, slop_, n);
  pending_ += n;
  return true;
}

uint8_t* OutputStream::EnsureSpaceSlow(uint8_t* ptr) {
  if (had_error_) return slop_;
  if (pending_ == nullptr) {
    // Fewer than kSlopBytes left in the array: continue in the slop buffer.
    if (ptr > array_end_) return Error();
    pending_ = ptr;
  } else if (!FlushSlop(ptr)) {
    return Error();
  }
  end_ = slop_ + kSlopBytes;
  return slop_;
}

uint8_t* OutputStream::WriteRaw(const void* data, size_t n, uint8_t* ptr) {
  if (had_error_) return slop_;
  if (pending_ == nullptr) {
    if (ptr > array_end_ || n > static_cast<size_t>(array_end_ - ptr)) return Error();
    if (n > 0) memcpy(ptr, data, n);
    return ptr + n;
  }
  if (!FlushSlop(ptr) || n > static_cast<size_t>(array_end_ - pending_)) return Error();
  if (n > 0) memcpy(pending_, data, n);
  pending_ += n;
  return slop_;
}

uint8_t* OutputStream::WriteMessageField(uint32_t tag, const MessageLite& msg, uint8_t* ptr) {
  ptr = EnsureSpace(ptr);
  ptr = WriteVarint(static_cast<uint32_t>(msg.CachedSize()), WriteVarint(tag, ptr));
  return msg.SerializeFields(ptr, this);
}

uint8_t* OutputStream::Finish(uint8_t* ptr) {
  if (had_error_) return nullptr;
  if (pending_ == nullptr) return ptr <= array_end_ ? ptr : nullptr;
  if (!FlushSlop(ptr)) return nullptr;
  return pending_;
}

}  // namespace quilpack
