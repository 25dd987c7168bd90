// "com.ostrell.keslin.hwrng": the OS random-number service of the main
// processor. A request is one 4-byte message holding the wanted byte count
// (unsigned 32-bit, the app's byte order: little-endian on every target);
// the answer is that many bytes in one or several reply messages.
//
// Controls, for tests:
//   value "hwrng.script"  hex bytes served first, in order, then random bytes
//                         again; setting a different script starts it over.
//   value "hwrng.chunk"   the largest reply message in bytes (default 4096).
//   fault "hwrng.fail"    "hangup" (or any other non-empty value but "0"):
//                         close the channel instead of answering;
//                         "oversize": answer one byte more than asked;
//                         "short": answer half the bytes, then hang up.
// state(): "requests=N bytes=M" (answered requests and bytes sent).

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "socsim/service.h"

namespace socsim {
namespace {

constexpr uint32_t kMaxMsg = 4096;
constexpr int64_t kRetryNs = 1000000;  // queue full: try again after 1 ms

std::vector<uint8_t> parse_hex(const std::string& s) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : s) {
    int v = nibble(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// What is still to be sent on one channel. Bytes are drawn piece by piece
// as the channel takes them, so a large count costs no memory up front.
struct Pending {
  uint64_t left = 0;
  std::vector<uint8_t> piece;  // drawn but not yet queued
  bool hangup_after = false;
};

class Hwrng : public Service {
 public:
  using Service::Service;

  PortSpec port() const override {
    return {"com.ostrell.keslin.hwrng", Cpu::kMain, IPC_PORT_ALLOW_SECURE_CONNECT, 16, kMaxMsg};
  }

  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override {
    if (msg.data.size() != 4) {
      platform().log("hwrng: request of " + std::to_string(msg.data.size()) + " bytes refused");
      ch->close();
      return;
    }
    uint32_t count;
    std::memcpy(&count, msg.data.data(), 4);
    const std::string fail = platform().fault("hwrng.fail");
    if (!fail.empty() && fail != "0" && fail != "oversize" && fail != "short") {
      ch->close();
      return;
    }
    uint64_t n = count;
    if (fail == "oversize") n += 1;
    if (fail == "short") n /= 2;
    auto p = std::make_shared<Pending>();
    p->left = n;
    p->hangup_after = fail == "short";
    requests_++;
    ch->user = p;
    pump(ch);
  }

  std::string state() const override {
    return "requests=" + std::to_string(requests_) + " bytes=" + std::to_string(bytes_);
  }

 private:
  std::vector<uint8_t> draw(size_t n) {
    const std::string script = platform().value("hwrng.script");
    if (script != script_text_) {
      script_text_ = script;
      script_ = parse_hex(script);
      script_pos_ = 0;
    }
    std::vector<uint8_t> out(n);
    size_t i = 0;
    for (; i < n && script_pos_ < script_.size(); i++) out[i] = script_[script_pos_++];
    while (i < n) {
      ssize_t got = getrandom(out.data() + i, n - i, 0);
      if (got > 0) i += static_cast<size_t>(got);
    }
    return out;
  }

  // Queues what the channel takes; the rest goes out from a timer.
  void pump(const std::shared_ptr<Channel>& ch) {
    auto p = std::static_pointer_cast<Pending>(ch->user);
    if (!p || !ch->is_open()) return;
    const size_t chunk = static_cast<size_t>(
        std::clamp<int64_t>(platform().value_int("hwrng.chunk", kMaxMsg), 1, kMaxMsg));
    while (p->left != 0 || !p->piece.empty()) {
      if (p->piece.empty()) {
        p->piece = draw(static_cast<size_t>(std::min<uint64_t>(chunk, p->left)));
        p->left -= p->piece.size();
      }
      long rc = ch->send(p->piece);
      if (rc == ERR_NOT_ENOUGH_BUFFER) {
        std::weak_ptr<Channel> weak = ch;
        platform().schedule_in(kRetryNs, [this, weak] {
          if (auto c = weak.lock()) pump(c);
        });
        return;
      }
      if (rc < 0) return;
      bytes_ += p->piece.size();
      p->piece.clear();
    }
    if (p->hangup_after) ch->close();
    ch->user.reset();
  }

  std::string script_text_;
  std::vector<uint8_t> script_;
  size_t script_pos_ = 0;
  uint64_t requests_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace

SOCSIM_SERVICE(Hwrng);

}  // namespace socsim
