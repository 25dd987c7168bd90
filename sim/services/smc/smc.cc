// The kernel's secure-monitor-call service and the monitor behind it.

#include "smc.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kipc/err.h"
#include "protection.h"

namespace socsim::smc {

// An empty name marks an unknown function id; state() prints "unknown" for it.
std::string function_name(uint64_t fid) {
  switch (fid) {
    case kSetProtection: return "SET_PROTECTION";
    case kKruMapRegion: return "KRU_MAP_REGION";
    case kKruMapReset: return "KRU_MAP_RESET";
    case kRuxSysmmuMap: return "RUX_SYSMMU_MAP";
    case kRuxMapReset: return "RUX_MAP_RESET";
    case kDspMapRegion: return "DSP_MAP_REGION";
    case kDspMapReset: return "DSP_MAP_RESET";
    default: return "";
  }
}

PortSpec KernelSmc::port() const {
  // 40 bytes: the largest answer a fault switch makes.
  return {kPort, Cpu::kMain, IPC_PORT_ALLOW_SECURE_CONNECT, 1, kResponseSize + 4};
}

// -1 means that no call has set this id since boot, as distinct from 0, switched off.
int KernelSmc::protection(uint64_t prot_id) const {
  auto it = protection_.find(prot_id);
  return it == protection_.end() ? -1 : it->second;
}

// The shared empty vector lets a block without regions still return a valid reference. A reference
// to a real list dies when that block is reset.
const std::vector<Region>& KernelSmc::regions(int block) const {
  static const std::vector<Region> none;
  auto it = regions_.find(block);
  return it == regions_.end() ? none : it->second;
}

// The flag is separate from the result because 0 can be forced too: the caller must then skip the
// monitor although the call looks successful. The switch for one function id comes first, and
// calls it catches do not advance the n-th call count.
uint64_t KernelSmc::forced_result(uint64_t fid, bool* forced) {
  char key[48];
  snprintf(key, sizeof key, "smc.result.0x%" PRIx64, fid);
  std::string v = platform().fault(key);
  if (!v.empty()) {
    *forced = true;
    return strtoull(v.c_str(), nullptr, 0);
  }
  // The n-th call counts from the first call that sees the switch's value.
  std::string nth = platform().fault("smc.fail_nth");
  // A new value, including an empty one, restarts the count.
  if (nth != nth_seen_) {
    nth_seen_ = nth;
    nth_count_ = 0;
  }
  if (nth.empty()) return 0;
  uint64_t n = strtoull(nth.c_str(), nullptr, 0);
  size_t colon = nth.find(':');
  // "3:0x5" makes the third call return 5, since strtoull stops at the colon when it reads n. A
  // plain "3" returns 1.
  uint64_t result = colon == std::string::npos ? 1 : strtoull(nth.c_str() + colon + 1, nullptr, 0);
  // Equality makes it fire once: the count goes on past n, and later calls reach the monitor
  // again.
  if (++nth_count_ == n) {
    *forced = true;
    return result;
  }
  return 0;
}

uint64_t KernelSmc::monitor(uint64_t fid, const uint64_t arg[3]) {
  auto map_region = [&](int block) -> uint64_t {
    // The second argument must be 4 KiB aligned and the third non-zero; a refused call adds
    // nothing to the list.
    if (arg[1] & 0xfff || arg[2] == 0) return kSmcInvalid;
    regions_[block].push_back({arg[0], arg[1], arg[2]});
    return 0;
  };
  switch (fid) {
    case kSetProtection: return set_protection(platform(), protection_, arg);
    case kKruMapRegion: return map_region(1);
    case kDspMapRegion: return map_region(3);
    // Drops the regions of block 1 alone; block 3 has its own reset.
    case kKruMapReset: regions_.erase(1); return 0;
    case kDspMapReset: regions_.erase(3); return 0;
    case kRuxSysmmuMap:
      // The entry travels in three pieces, each shifted left by 12.
      if ((arg[0] | arg[1] | arg[2]) & 0xfff) return kSmcInvalid;
      // The pieces land at bits 0, 20 and 44. Arguments 0x1000, 0x2000 and 0x3000 become 1, 2 and
      // 3, giving the entry 0x0000300000200001.
      sysmmu_.push_back((arg[0] >> 12) | (arg[1] >> 12) << 20 | (arg[2] >> 12) << 44);
      return 0;
    case kRuxMapReset: sysmmu_.clear(); return 0;
    default: return kSmcUnknown;
  }
}

void KernelSmc::on_message(const std::shared_ptr<Channel>& ch, Message& msg) {
  uint64_t block[4] = {};
  // A short message leaves the remaining words zero and a long one is cut at 32 bytes, so a call
  // of the wrong size can still be logged.
  if (!msg.data.empty())
    std::memcpy(block, msg.data.data(), std::min<size_t>(msg.data.size(), sizeof block));
  // The sequence number goes up before any check, so refused calls count as well.
  Call c{++calls_, uuid_string(ch->peer()), block[0], {block[1], block[2], block[3]}, 0, 0};
  if (msg.data.size() != kRequestSize) {
    c.status = ERR_INVALID_ARGS;
  } else {
    c.status = (int32_t)platform().fault_int("smc.status", 0);
  }
  // With a non-zero status the monitor never runs, and the answer carries the request words back
  // unchanged. Otherwise the result replaces the first word only.
  if (c.status == 0) {
    bool forced = false;
    c.result = forced_result(c.fid, &forced);
    if (!forced) c.result = monitor(c.fid, c.arg);
    block[0] = c.result;
  }
  // Logged before the answer is shaped, so calls left unanswered or hung up on still show in
  // state().
  log_.push_back(c);
  if (log_.size() > kLogMax) log_.pop_front();

  std::string shape = platform().fault("smc.response");
  if (shape == "none") return;
  if (shape == "hangup") {
    ch->close();
    return;
  }
  uint8_t out[kResponseSize + 4] = {};
  std::memcpy(out, block, kRequestSize);
  std::memcpy(out + kRequestSize, &c.status, 4);
  // "32" cuts off the status word, and "40" adds four zero bytes after it.
  size_t len = shape == "32" ? kRequestSize : shape == "40" ? kResponseSize + 4 : kResponseSize;
  ch->send({out, len});
}

void KernelSmc::on_reboot() {
  protection_.clear();
  regions_.clear();
  sysmmu_.clear();
  log_.clear();
  calls_ = 0;
  // Forgetting the seen value makes a switch that is still set count again from the first call
  // after the reboot.
  nth_seen_.clear();
  nth_count_ = 0;
}

std::string KernelSmc::state() const {
  std::string s;
  char b[192];
  snprintf(b, sizeof b, "calls=%" PRIu64 "\n", calls_);
  s += b;
  for (const auto& [id, on] : protection_) {
    snprintf(b, sizeof b, "protection 0x%" PRIx64 "=%d\n", id, on);
    s += b;
  }
  for (const auto& [block, list] : regions_) {
    for (const Region& r : list) {
      snprintf(b, sizeof b, "region %s device=0x%" PRIx64 " addr=0x%" PRIx64 " size=0x%" PRIx64 "\n",
               block == 1 ? "kru" : "dsp", r.device, r.addr, r.size);
      s += b;
    }
  }
  for (uint64_t e : sysmmu_) {
    snprintf(b, sizeof b, "sysmmu rux entry=0x%016" PRIx64 "\n", e);
    s += b;
  }
  // The log keeps at most kLogMax calls, so "calls=" can be higher than the number of lines here.
  for (const Call& c : log_) {
    std::string name = function_name(c.fid);
    snprintf(b, sizeof b,
             "call %" PRIu64 " %s fid=0x%" PRIx64 " %s args=0x%" PRIx64 ",0x%" PRIx64 ",0x%" PRIx64,
             c.seq, c.app.c_str(), c.fid, name.empty() ? "unknown" : name.c_str(), c.arg[0],
             c.arg[1], c.arg[2]);
    s += b;
    // A call with a status has no monitor result to show, so the line ends with one or the other.
    if (c.status)
      snprintf(b, sizeof b, " status=%d\n", c.status);
    else
      snprintf(b, sizeof b, " result=0x%" PRIx64 "\n", c.result);
    s += b;
  }
  return s;
}

SOCSIM_SERVICE(KernelSmc);

}  // namespace socsim::smc
