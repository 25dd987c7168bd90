#include "quilpack/parse_context.h"

#include <cstring>

#include "quilpack/log.h"
#include "quilpack/message_lite.h"

namespace quilpack {

ParseContext::ParseContext(int depth) : depth_(depth) { memset(patch_, 0, sizeof(patch_)); }

const uint8_t* ParseContext::Init(const uint8_t* data, int32_t size) {
  input_size_ = size;
  limit_ = size;
  memset(patch_, 0, sizeof(patch_));
  if (size <= kSlopBytes) {
    // Small input: parse a zero-padded copy.
    if (size > 0) memcpy(patch_, data, static_cast<size_t>(size));
    buf_start_ = patch_;
    buf_offset_ = 0;
    buffer_end_ = patch_ + size;
    next_chunk_ = nullptr;
  } else {
    // In place up to the last kSlopBytes, which follow in the patch buffer.
    memcpy(patch_, data + size - kSlopBytes, kSlopBytes);
    buf_start_ = data;
    buf_offset_ = 0;
    buffer_end_ = data + size - kSlopBytes;
    next_chunk_ = patch_;
  }
  UpdateLimitEnd();
  return buf_start_;
}

void ParseContext::UpdateLimitEnd() {
  int64_t to_limit = limit_ - Offset(buffer_end_);
  limit_end_ = to_limit < 0 ? buffer_end_ + to_limit : buffer_end_;
}

bool ParseContext::DoneFallback(const uint8_t** ptr) {
  int64_t off = Offset(*ptr);
  if (off == limit_) return true;
  if (off > limit_) {
    *ptr = nullptr;
    return true;
  }
  // Short of the limit but past the directly readable part: continue in the
  // patch buffer, where the same bytes lie at the same distance from its start.
  QP_CHECK(next_chunk_ != nullptr);
  QP_CHECK_LE(*ptr - buffer_end_, kSlopBytes);
  const uint8_t* moved = next_chunk_ + (*ptr - buffer_end_);
  buf_offset_ = input_size_ - kSlopBytes;
  buf_start_ = next_chunk_;
  buffer_end_ = next_chunk_ + kSlopBytes;
  next_chunk_ = nullptr;
  UpdateLimitEnd();
  *ptr = moved;
  return false;
}

int64_t ParseContext::PushLimit(const uint8_t* ptr, int64_t len) {
  int64_t new_limit = Offset(ptr) + len;
  if (new_limit > limit_) return -1;
  int64_t old = limit_;
  limit_ = new_limit;
  UpdateLimitEnd();
  return old;
}

const uint8_t* ParseContext::ReadBytes(const uint8_t* ptr, std::string* s) {
  int64_t len;
  ptr = ReadLength(ptr, &len);
  if (ptr == nullptr || !WithinLimit(ptr, len)) return nullptr;
  // Within the limit the bytes are always directly readable: the in-place
  // buffer reaches the end of the input, the patch buffer holds its tail.
  QP_CHECK_LE(len, buffer_end_ + kSlopBytes - ptr);
  s->assign(reinterpret_cast<const char*>(ptr), static_cast<size_t>(len));
  return ptr + len;
}

const uint8_t* ParseContext::ParseNested(const uint8_t* ptr, MessageLite* msg) {
  int64_t len;
  ptr = ReadLength(ptr, &len);
  if (ptr == nullptr) return nullptr;
  int64_t old_limit = PushLimit(ptr, len);
  if (old_limit < 0) return nullptr;
  if (depth_ <= 0) return nullptr;
  --depth_;
  ptr = msg->ParseFields(ptr, this);
  ++depth_;
  if (ptr == nullptr || stopped_) return nullptr;  // must end exactly at its length
  PopLimit(old_limit);
  return ptr;
}

const uint8_t* ParseContext::ParseUnknownField(uint32_t tag, std::string* unknown,
                                               const uint8_t* ptr) {
  if (TagFieldNumber(tag) == 0) return nullptr;
  uint8_t head[16];  // tag (at most 5 bytes) and a varint value (at most 10)
  uint8_t* head_end = WriteVarint(tag, head);
  switch (TagWireType(tag)) {
    case WIRETYPE_VARINT: {
      uint64_t v;
      ptr = ReadVarint(ptr, &v);
      if (ptr == nullptr) return nullptr;
      head_end = WriteVarint(v, head_end);
      unknown->append(reinterpret_cast<const char*>(head), head_end - head);
      return ptr;
    }
    case WIRETYPE_FIXED64:
    case WIRETYPE_FIXED32: {
      size_t n = TagWireType(tag) == WIRETYPE_FIXED64 ? 8 : 4;
      unknown->append(reinterpret_cast<const char*>(head), head_end - head);
      unknown->append(reinterpret_cast<const char*>(ptr), n);
      return ptr + n;  // an overrun is caught by the next Done
    }
    case WIRETYPE_LENGTH_DELIMITED: {
      int64_t len;
      ptr = ReadLength(ptr, &len);
      if (ptr == nullptr || !WithinLimit(ptr, len)) return nullptr;
      head_end = WriteVarint(static_cast<uint64_t>(len), head_end);
      unknown->append(reinterpret_cast<const char*>(head), head_end - head);
      unknown->append(reinterpret_cast<const char*>(ptr), static_cast<size_t>(len));
      return ptr + len;
    }
    case WIRETYPE_START_GROUP:
      unknown->append(reinterpret_cast<const char*>(head), head_end - head);
      return ParseGroup(tag, unknown, ptr);
    case WIRETYPE_END_GROUP:
      internal::Fatal(QP_FILE, __LINE__, "Can't happen");
    default:
      return nullptr;  // wire types 6 and 7
  }
}

const uint8_t* ParseContext::ParseGroup(uint32_t start_tag, std::string* unknown,
                                        const uint8_t* ptr) {
  if (depth_ <= 0) return nullptr;
  --depth_;
  ++group_depth_;
  while (!Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) break;
    if (tag == 0 || TagWireType(tag) == WIRETYPE_END_GROUP) {
      SetLastTag(tag);
      break;
    }
    ptr = ParseUnknownField(tag, unknown, ptr);
    if (ptr == nullptr) break;
  }
  ++depth_;
  --group_depth_;
  // Reaching the limit, a failure or any other end tag leaves the group open.
  if (ptr == nullptr || !stopped_ || last_tag_ != start_tag + 1) return nullptr;
  stopped_ = false;
  last_tag_ = 0;
  uint8_t end[5];
  uint8_t* end_end = WriteVarint(start_tag + 1, end);
  unknown->append(reinterpret_cast<const char*>(end), end_end - end);
  return ptr;
}

}  // namespace quilpack
