/*
 * Turns a message body into a flat list of tagged fields, and writes single fields back in the
 * same form. decode_fields walks the body once, with get_varint reading each tag, length and type
 * 0 value, and find_field then searches the finished list. Byte fields are views into the caller's
 * body, so that body must outlive the list. The put functions append to the buffer and skip false,
 * zero or empty values, so a reader has to take an absent field as its default.
 */
#include "codec.h"

namespace socsim::qiv {
namespace {

// Seven bits per byte, lowest group first: 96 01 gives 0x16 | 1 << 7 = 150. *v is written only on
// success, but *pos moves on even when the read fails.
bool get_varint(std::span<const uint8_t> in, size_t* pos, uint64_t* v) {
  uint64_t r = 0;
  for (int i = 0; i < 10; i++) {
    if (*pos >= in.size()) return false;
    uint8_t b = in[(*pos)++];
    r |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      *v = r;
      return true;
    }
  }
  return false;
}

}  // namespace

bool decode_fields(std::span<const uint8_t> body, std::vector<Field>* out) {
  out->clear();
  size_t pos = 0;
  while (pos < body.size()) {
    uint64_t tag;
    if (!get_varint(body, &pos, &tag) || tag > 0xFFFFFFFFu) return false;
    Field f;
    f.number = static_cast<uint32_t>(tag >> 3);
    f.wire = static_cast<uint8_t>(tag & 7);
    if (f.number == 0) return false;
    size_t len = 0;
    switch (f.wire) {
      case 0:
        if (!get_varint(body, &pos, &f.varint)) return false;
        break;
      case 1:
        len = 8;
        break;
      case 5:
        len = 4;
        break;
      case 2: {
        uint64_t l;
        // pos never passes body.size(), so the subtraction cannot wrap, whereas pos + l could for
        // a huge l.
        if (!get_varint(body, &pos, &l) || l > body.size() - pos) return false;
        len = static_cast<size_t>(l);
        break;
      }
      default:
        return false;
    }
    if (f.wire != 0) {
      if (len > body.size() - pos) return false;
      f.bytes = body.subspan(pos, len);
      pos += len;
    }
    out->push_back(f);
  }
  return true;
}

const Field* find_field(const std::vector<Field>& fields, uint32_t number, uint8_t wire) {
  const Field* found = nullptr;
  // No early exit, so a repeated field yields its last value. The pointer goes stale once the
  // vector changes.
  for (const Field& f : fields)
    if (f.number == number && f.wire == wire) found = &f;
  return found;
}

void put_varint(std::vector<uint8_t>* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

void put_bool_field(std::vector<uint8_t>* out, uint32_t number, bool v) {
  if (!v) return;
  put_varint(out, number << 3);
  out->push_back(1);
}

void put_enum_field(std::vector<uint8_t>* out, uint32_t number, int32_t v) {
  if (v == 0) return;
  put_varint(out, number << 3);
  // Sign extension makes every negative value ten bytes long.
  put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

void put_bytes_field(std::vector<uint8_t>* out, uint32_t number, std::span<const uint8_t> v) {
  if (v.empty()) return;
  put_varint(out, number << 3 | 2);
  put_varint(out, v.size());
  out->insert(out->end(), v.begin(), v.end());
}

}  // namespace socsim::qiv
