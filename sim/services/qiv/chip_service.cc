/*
 * Turns messages on two ports into calls of one Chip and carries the replies back. The port
 * decides both the admission list and the handler: on_call() finds the request body in the
 * message, while on_mbox() finds addresses there and moves the bodies through physical memory.
 * Both check their arguments first, then the transport faults, and then let the chip run. Replies
 * leave through answer(), where busy_until_ns_ keeps late ones in order.
 */
#include "chip_service.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "kipc/err.h"

namespace socsim::qiv {
namespace {

void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The caller must have checked that four bytes exist at this offset; memcpy allows any alignment.
uint32_t get32(const std::vector<uint8_t>& in, size_t at) {
  uint32_t v;
  std::memcpy(&v, in.data() + at, 4);
  return v;
}

// An item that does not parse is skipped and the search goes on with the next one.
bool listed(const std::string& list, const Uuid& peer) {
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    Uuid u;
    if (parse_uuid(item, &u) && u == peer) return true;
  }
  return false;
}

std::vector<uint8_t> refusal(uint32_t cmd, int32_t status) {
  std::vector<uint8_t> out;
  put32(&out, cmd | 0x80000000u);
  put32(&out, static_cast<uint32_t>(status));
  return out;
}

std::vector<uint8_t> mbox_rsp(uint32_t cmd, uint32_t status, std::vector<uint32_t> values) {
  std::vector<uint8_t> out;
  put32(&out, cmd | 0x80000000u);
  put32(&out, status);
  // The count must be taken before the resize below pads the list to 13 words, which with the
  // three header words makes 64 bytes.
  put32(&out, static_cast<uint32_t>(values.size()));
  values.resize(13, 0);
  for (uint32_t v : values) put32(&out, v);
  return out;
}

constexpr uint32_t kMboxInvalidArgs = 1;
constexpr uint32_t kMboxGeneric = 128;
constexpr uint32_t kDeliverySize = 4 + 60;
const Initiator kReceiver = Initiator::device("qiv-vorn-call", Cpu::kZel);

}  // namespace

std::vector<PortSpec> QivChip::ports() const {
  return {{kCallPort, Cpu::kZel, IPC_PORT_ALLOW_SECURE_CONNECT, 4, kCallMsgMax},
          {mbox_port(), Cpu::kZel, IPC_PORT_ALLOW_SECURE_CONNECT, 4, kDeliverySize}};
}

std::string QivChip::mbox_port() const {
  return platform().value("mbox.port.0x41", kDefaultMboxPort);
}

// Const because state() is const and also needs the chip; the cast is there because Chip saves
// state and logs through the platform.
Chip& QivChip::chip() const {
  if (!chip_) chip_ = std::make_unique<Chip>(const_cast<Platform&>(platform()));
  return *chip_;
}

std::string QivChip::state() const { return chip().describe(); }

bool QivChip::on_connect(const std::shared_ptr<Channel>& ch) {
  if (ch->port() == kCallPort) return listed(param("call_clients"), ch->peer());
  return listed(platform().value("mbox.delivery_uuid"), ch->peer());
}

void QivChip::on_message(const std::shared_ptr<Channel>& ch, Message& msg) {
  if (ch->port() == kCallPort) {
    on_call(ch, msg);
  } else {
    on_mbox(ch, msg);
  }
}

void QivChip::answer(const std::shared_ptr<Channel>& ch, std::vector<uint8_t> bytes) {
  const int64_t now = platform().now_ns();
  // A delay starts when the previous answer is due. With 6000 ms set at time 0 the first answer is
  // due at 6 s; a second call with the fault cleared gets max(0, 6 s) + 0, so it also waits until
  // 6 s.
  const int64_t at = std::max(now, busy_until_ns_) + platform().fault_int("qiv.late_ms") * 1000000;
  busy_until_ns_ = at;
  // A caller that does not read its answers loses the ones that do not fit.
  auto deliver = [this](Channel& c, const std::vector<uint8_t>& b) {
    long rc = c.send(b);
    if (rc < 0) platform().log("qiv: answer dropped (" + std::to_string(rc) + ")");
  };
  if (at <= now) {
    deliver(*ch, bytes);
    return;
  }
  // A waiting answer holds no ownership of the channel, so a caller that has left is not kept
  // alive by it.
  std::weak_ptr<Channel> weak = ch;
  platform().schedule_at(at, [weak, deliver, bytes = std::move(bytes)] {
    if (auto c = weak.lock(); c && c->is_open()) deliver(*c, bytes);
  });
}

void QivChip::on_call(const std::shared_ptr<Channel>& ch, const Message& msg) {
  const auto& d = msg.data;
  // A message too short to hold a command is refused as command 0.
  const uint32_t cmd = d.size() >= 4 ? get32(d, 0) : 0;
  if (cmd != 0 || d.size() < 16) return answer(ch, refusal(cmd, ERR_INVALID_ARGS));
  const uint32_t max_reply = get32(d, 12);
  // The limit makes a full reply fit the port's messages: 12 + 4080 = 4092 of 4096 bytes, and 4093
  // with the oversize fault.
  if (max_reply > kMaxBody) return answer(ch, refusal(0, ERR_BAD_LEN));
  if (platform().fault_on("qiv.no_answer")) return;
  if (platform().fault_on("qiv.link_down")) return answer(ch, refusal(0, ERR_IO));

  // The app id is the low byte alone, so 0x101 reaches app 1.
  ChipReply r = chip().call(get32(d, 4) & 0xFF, get32(d, 8),
                           std::span<const uint8_t>(d).subspan(16), max_reply);
  const std::string malformed = platform().fault("qiv.malformed");
  if (malformed == "oversize") {
    r.app_status = kAppOk;
    r.body.resize(static_cast<size_t>(max_reply) + 1, 0);
  }
  std::vector<uint8_t> out;
  put32(&out, 0x80000000u);
  put32(&out, 0);
  put32(&out, r.app_status);
  out.insert(out.end(), r.body.begin(), r.body.end());
  const int64_t cut = platform().fault_int("qiv.malformed");  // 0 unless a number
  // The reply has at least 12 bytes here, so 8 to 11 always shortens it, ending within or just
  // before the app status.
  if (cut >= 8 && cut <= 11) out.resize(static_cast<size_t>(cut));
  answer(ch, std::move(out));
}

void QivChip::on_mbox(const std::shared_ptr<Channel>& ch, const Message& msg) {
  const auto& d = msg.data;
  // With the wrong size the command word may not be there, so the answer names kMboxCmd instead.
  if (d.size() != kDeliverySize) return answer(ch, mbox_rsp(kMboxCmd, kMboxInvalidArgs, {}));
  const uint32_t cmd = get32(d, 4);
  if (cmd != kMboxCmd || get32(d, 8) != 8) return answer(ch, mbox_rsp(cmd, kMboxInvalidArgs, {}));
  uint32_t a[8];
  for (int i = 0; i < 8; i++) a[i] = get32(d, 12 + 4 * i);
  const uint64_t req_addr = a[2] | static_cast<uint64_t>(a[3]) << 32;
  const uint64_t rsp_addr = a[5] | static_cast<uint64_t>(a[6]) << 32;
  const uint32_t req_len = a[4], cap = a[7];
  // A length above the limit gets an empty buffer, so a huge number from the caller allocates
  // nothing; the check below then refuses it.
  std::vector<uint8_t> request(req_len <= kMaxBody ? req_len : 0);
  // Reading the reply range shows whether it exists before the chip can keep a key, and leaves its
  // contents unchanged.
  std::vector<uint8_t> probe(cap <= kMaxBody ? cap : 0);
  // Every argument is checked before the chip sees the call.
  if (req_len > kMaxBody || cap > kMaxBody ||
      (req_len && !platform().phys_read(kReceiver, req_addr, request.data(), req_len)) ||
      (cap && !platform().phys_read(kReceiver, rsp_addr, probe.data(), cap)))
    return answer(ch, mbox_rsp(cmd, kMboxInvalidArgs, {}));
  if (platform().fault_on("qiv.no_answer")) return;
  if (platform().fault_on("qiv.link_down")) return answer(ch, mbox_rsp(cmd, kMboxGeneric, {}));

  ChipReply r = chip().call(a[0] & 0xFF, a[1] & 0xFFFF, request, cap);
  const size_t written = std::min<size_t>(r.body.size(), cap);
  if (written && !platform().phys_write(kReceiver, rsp_addr, r.body.data(), written))
    return answer(ch, mbox_rsp(cmd, kMboxInvalidArgs, {}));
  std::vector<uint32_t> values = {static_cast<uint32_t>(r.body.size()), r.app_status};
  const std::string malformed = platform().fault("qiv.malformed");
  // Only the reported length grows, for example 641 for a capacity of 640; memory has already been
  // written within the capacity.
  if (malformed == "oversize") values[0] = cap + 1;
  if (malformed == "count") values.push_back(0);
  answer(ch, mbox_rsp(cmd, 0, values));
}

SOCSIM_SERVICE(QivChip);

}  // namespace socsim::qiv
