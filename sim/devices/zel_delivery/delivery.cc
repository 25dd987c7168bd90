// The coprocessor's mailbox delivery.

#include "delivery.h"

#include <openssl/sha.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kipc/err.h"
#include "socsim/service.h"

namespace socsim::mbox {
namespace {

// Carries one mailbox command at a time from the main processor to a service port and brings the
// answer back. on_request checks the command and copies any named buffer into a memory object,
// deliver finds or opens the channel and sends the words with that object, and finish writes the
// buffer back and replies. pending_ links these steps: a callback or timer whose command is no
// longer the pending one does nothing in finish or deliver.
constexpr uint32_t kMaxArgs = 13, kRspBit = 0x80000000u;
constexpr uint32_t kStatusInvalidArgs = 1, kStatusGeneric = 128;
constexpr size_t kMinBuffer = 4096, kMaxBuffer = 65536;
constexpr size_t kRecent = 32;

// The commands that name a buffer {address low, address high, size, ...}.
bool names_buffer(uint32_t cmd) {
  switch (cmd) {
    case 0x35: case 0x5d: case 0xf3:  // image configuration
    case 0x46: case 0x47:             // key wrapping
    case 0x54: case 0x6e:             // remote provisioning, DICE artifacts
      return true;
    default:
      return false;
  }
}

// The loader's commands that name one page by its physical address (args 0
// and 1): the image authentications (the header; args 2 and 3 are the
// body's, which the coprocessor reads itself) and the boot records (arg 2
// their count).
bool names_page(uint32_t cmd) { return cmd == 0x32 || cmd == 0x5a || cmd == 0xf0 || cmd == 0xaa; }

// Builds the name of a per-command setting: "port" and 0x35 give "mbox.port.0x35".
std::string id_key(const char* what, uint32_t cmd) {
  char b[48];
  snprintf(b, sizeof b, "mbox.%s.0x%x", what, cmd);
  return b;
}

// The delivery's end toward a port the simulator serves itself (the chip's
// receiver): the service answers into it as into a kernel channel.
class LocalChannel : public Channel {
 public:
  LocalChannel(std::string port, const Uuid& id, ChannelCallbacks cb)
      : port_(std::move(port)), id_(id), cb_(std::move(cb)) {}
  const Uuid& peer() const override { return id_; }
  Cpu cpu() const override { return Cpu::kZel; }
  // The answer callback runs inside this call, so the command can be finished before send returns.
  long send(std::span<const uint8_t> bytes, std::vector<std::shared_ptr<MemObject>> handles) override {
    if (!open_) return ERR_CHANNEL_CLOSED;
    Message m{{bytes.begin(), bytes.end()}, std::move(handles)};
    if (cb_.on_message) cb_.on_message(m);
    return (long)bytes.size();
  }
  const std::string& port() const override { return port_; }
  void close() override {
    if (!open_) return;
    // Cleared before the callback, so a close from within it returns at once and the hangup is
    // reported once.
    open_ = false;
    if (cb_.on_hangup) cb_.on_hangup();
  }
  bool is_open() const override { return open_; }

 private:
  std::string port_;
  Uuid id_;
  ChannelCallbacks cb_;
  bool open_ = true;
};

}  // namespace

// Shared by the retry timer and the delivery; comparing its pointer with pending_ tells whether
// the command is still current.
struct Delivery::Pending {
  Mailbox* mbox;
  Words words;  // as rung in
  std::string port;
  Uuid id{};
  uint32_t lead = 0;
  uint64_t paddr = 0;
  size_t size = 0;  // bytes of the named buffer, 0 when none
  uint32_t capacity = 0;  // what the answer may fill: the buffer, or a chip call's reply
  std::shared_ptr<MemObject> mem;
  int64_t deadline_ns = 0;
  std::shared_ptr<Channel> ch;
};

Delivery::Delivery(Platform& p, const DeviceConfig& c) : Device(p, c) {}

void Delivery::on_reset() {
  // Dropped before the channels close, so their hangup callbacks find no command and send no
  // reply.
  pending_.reset();
  // The map is moved out because each hangup callback erases from channels_, which would upset a
  // loop running over it.
  auto open = std::move(channels_);
  channels_.clear();
  for (auto& [port, ch] : open) ch->close();
  recent_.clear();
  delivered_ = 0;
  commands_ = 0;
  last_buffer_.clear();
}

std::shared_ptr<Channel> Delivery::channel(const std::string& port, const Uuid& id, long* err) {
  // One channel per port and identity, kept while it stays open.
  const std::string key = port + " " + uuid_string(id);
  auto it = channels_.find(key);
  if (it != channels_.end() && it->second->is_open()) return it->second;
  ChannelCallbacks cb;
  cb.on_message = [this, port](Message& msg) {
    auto p = pending_;
    if (!p || p->port != port) {
      guest_error("answer from " + port + " without a command", 0);
      return;
    }
    uint32_t rsp[kDataWords] = {};
    // An answer of any other length counts as a failure, and finish then reports kStatusGeneric.
    bool ok = msg.data.size() == sizeof rsp;
    if (ok) std::memcpy(rsp, msg.data.data(), sizeof rsp);
    finish(p, rsp, ok);
  };
  cb.on_hangup = [this, port, key] {
    channels_.erase(key);
    auto p = pending_;
    if (p && p->port == port) finish(p, nullptr, false);
  };
  std::shared_ptr<Channel> ch;
  if (Service* svc = platform().service(port)) {
    ch = std::make_shared<LocalChannel>(port, id, std::move(cb));
    if (!svc->on_connect(ch)) {
      *err = ERR_ACCESS_DENIED;
      return nullptr;
    }
  } else {
    ch = platform().connect(Cpu::kZel, port, id, std::move(cb), err);
  }
  if (ch) channels_[key] = ch;
  return ch;
}

void Delivery::on_request(Mailbox& mbox, const Words& words) {
  auto p = std::make_shared<Pending>();
  p->mbox = &mbox;
  p->words = words;
  pending_ = p;
  const uint32_t cmd = words[0], argc = words[1];
  p->port = platform().value(id_key("port", cmd));
  // A command without its own identity uses the common mbox.delivery_uuid; one that does not parse
  // makes the request invalid.
  std::string id = platform().value(id_key("uuid", cmd), platform().value("mbox.delivery_uuid"));
  p->lead = (uint32_t)platform().value_int(id_key("lead", cmd), std::strtoll(config().param("lead_word", "0").c_str(), nullptr, 0));
  bool bad = argc > kMaxArgs || p->port.empty() || !parse_uuid(id, &p->id);
  if (cmd == 0x41 && argc == 8) p->capacity = words[2 + 7];
  if (!bad && (names_buffer(cmd) || names_page(cmd))) {
    // Arguments start at words[2], low half first: 0x80001000 then 1 name address 0x180001000.
    p->paddr = (uint64_t)words[3] << 32 | words[2];
    p->size = names_page(cmd) ? kMinBuffer : argc >= 3 ? words[4] : 0;
    bad = argc < (names_page(cmd) ? 2u : 3u) || p->size == 0 || p->size > kMaxBuffer;
    p->capacity = (uint32_t)p->size;
    if (!bad) {
      // Rounds up to whole 4096-byte pages, so 5000 bytes get 8192. Only the named size is copied
      // in and, later, back out.
      size_t len = std::max(kMinBuffer, (p->size + kMinBuffer - 1) / kMinBuffer * kMinBuffer);
      p->mem = platform().create_memory(len);
      bad = !p->mem || !dma_read(p->paddr, p->mem->data(), p->size);
      if (!bad) {
        // What the main processor handed over, by fingerprint only (it may
        // hold keys): what its buffer held besides the request shows here.
        uint8_t d[SHA256_DIGEST_LENGTH];
        SHA256(p->mem->data(), p->size, d);
        char hex[17];
        for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
        last_buffer_ = std::to_string(p->size) + " sha256:" + hex;
      }
    }
  }
  if (bad) {
    // Passed with ok set to true so that this status reaches the caller; false would replace it
    // with kStatusGeneric.
    uint32_t rsp[kDataWords] = {cmd | kRspBit, kStatusInvalidArgs, 0};
    finish(p, rsp, true);
    return;
  }
  p->deadline_ns = platform().now_ns() + platform().value_int("mbox.port_wait_ms", 20000) * 1000000;
  deliver(p);
}

void Delivery::deliver(const std::shared_ptr<Pending>& p) {
  if (pending_ != p) return;
  long err = 0;
  p->ch = channel(p->port, p->id, &err);
  if (!p->ch) {
    // Only a port that does not exist yet is worth waiting for. Other errors, or a passed
    // deadline, end the command at once.
    if (err == ERR_NOT_FOUND && platform().now_ns() < p->deadline_ns) {
      platform().schedule_in(1000000, [this, p] { deliver(p); });
      return;
    }
    finish(p, nullptr, false);
    return;
  }
  uint32_t msg[kDataWords];
  msg[0] = p->lead;
  // 60 bytes are 15 words: the command, the count and kMaxArgs arguments. The lead word goes in
  // front.
  std::memcpy(msg + 1, p->words.data(), 60);
  std::vector<std::shared_ptr<MemObject>> handles;
  if (p->mem) handles.push_back(p->mem);
  delivered_++;
  Service* svc = platform().service(p->port);
  if (svc) {
    Message m{{reinterpret_cast<const uint8_t*>(msg), reinterpret_cast<const uint8_t*>(msg) + sizeof msg}, handles};
    // The service may answer during this call and finish the command, so nothing here touches p
    // afterwards.
    svc->on_message(p->ch, m);
    return;
  }
  long rc = p->ch->send({reinterpret_cast<const uint8_t*>(msg), sizeof msg}, handles);
  if (rc != (long)sizeof msg) finish(p, nullptr, false);
}

void Delivery::finish(const std::shared_ptr<Pending>& p, const uint32_t* rsp, bool ok) {
  if (pending_ != p) return;
  // Cleared before anything else, so a second answer or a hangup cannot produce another reply.
  pending_.reset();
  const uint32_t cmd = p->words[0];
  uint32_t out[kDataWords] = {cmd | kRspBit, kStatusGeneric, 0};
  if (ok) std::memcpy(out, rsp, sizeof out);
  const std::string name = config().name;
  // The patch is applied before the write-back so that the main processor sees the altered bytes.
  // The write-back happens for failed answers too.
  if (p->mem && p->size) {
    char key[48];
    snprintf(key, sizeof key, "%s.patch.0x%x", name.c_str(), cmd);
    apply_patch(platform().fault(key), p->mem->data(), p->size);
  }
  if (p->mem && p->size && !dma_write(p->paddr, p->mem->data(), p->size))
    guest_error("the named buffer could not be written back", 0);

  // The buffer is already written back, but the command is neither recorded nor counted in
  // commands_.
  if (platform().fault_on(name + ".no_answer")) return;
  if (platform().fault_on(name + ".no_rewrite")) out[0] = cmd;
  if (!platform().fault(name + ".status").empty())
    out[1] = (uint32_t)platform().fault_int(name + ".status");
  if (!platform().fault(name + ".valc").empty())
    out[2] = (uint32_t)platform().fault_int(name + ".valc");
  if (platform().fault_on(name + ".oversize")) out[3] = p->capacity + 1;
  // "VALUE" for every reply, or "CMD:VALUE" for that command's replies only.
  if (std::string v = platform().fault(name + ".val0"); !v.empty()) {
    // strtoul stops at the colon, so "0x35:7" sets 7 for command 0x35 and leaves other replies
    // alone. Coming after the oversize switch, a value set here wins.
    size_t colon = v.find(':');
    if (colon == std::string::npos)
      out[3] = (uint32_t)std::strtoul(v.c_str(), nullptr, 0);
    else if (std::strtoul(v.c_str(), nullptr, 0) == cmd)
      out[3] = (uint32_t)std::strtoul(v.c_str() + colon + 1, nullptr, 0);
  }

  // The value and first argument are recorded as 0 when their counts are 0, so leftover words do
  // not show up in state().
  recent_.push_back({cmd, p->words[1], out[1], out[2], out[2] ? out[3] : 0, p->port,
                     p->words[1] ? p->words[2] : 0});
  commands_++;
  if (recent_.size() > kRecent) recent_.pop_front();
  // Comes last, when pending_ is empty and the record is stored.
  p->mbox->reply(out, kDataWords);
}

std::string Delivery::state() const {
  char b[160];
  snprintf(b, sizeof b, "delivered=%" PRIu64 " busy=%d commands=%" PRIu64 "\n", delivered_,
           pending_ ? 1 : 0, commands_);
  std::string s = b;
  if (!last_buffer_.empty()) s += "last_buffer=" + last_buffer_ + "\n";
  // Prints the oldest record first, at most kRecent of them, while commands keeps counting past
  // that.
  for (const Record& r : recent_) {
    snprintf(b, sizeof b, "cmd=0x%x argc=%u port=%s status=%u valc=%u val0=%u arg0=%u\n", r.cmd,
             r.argc, r.port.empty() ? "-" : r.port.c_str(), r.status, r.valc, r.val0, r.arg0);
    s += b;
  }
  return s;
}

SOCSIM_DEVICE_MODEL("zel_delivery", Delivery);

}  // namespace socsim::mbox
