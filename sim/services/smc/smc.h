#pragma once

// The kernel's secure-monitor-call service on the main processor,
// "com.ostrell.keslin.kernel.smc", with the secure monitor behind it.
//
// A request is one 32-byte block {64-bit function id, three 64-bit
// arguments}; the answer is one 36-byte message: the block with the
// monitor's result in word 0 (the arguments as the monitor left them), then
// the service's signed 32-bit status (0: the call was made). A request that
// is not 32 bytes is not made: its answer carries ERR_INVALID_ARGS.
//
// The monitor keeps, per boot: the protection state per protection id
// (SET_PROTECTION), the mapped regions of kru and the DSP (MAP_REGION, cleared
// by their MAP_RESET) and rux's system-MMU entries (SYSMMU_MAP, cleared by
// RUX_MAP_RESET). An id it does not know is answered with kSmcUnknown; a
// known id with arguments it refuses with kSmcInvalid; neither changes state.
//
// Fault switches:
//   smc.result.<id>  e.g. "smc.result.0x82002010": that monitor result for
//                    every call of the id (nothing changes)
//   smc.fail_nth     "N" or "N:RESULT": the N-th call after the switch took
//                    its value fails with RESULT (default 1)
//   smc.status       a negative code: the call is not made, the status says so
//   smc.response     "32" (no status word), "40" (4 bytes too many), "none"
//                    (the call is made, nothing is answered) or "hangup" (the
//                    call is made, then the channel is closed unanswered)
//   smc.refuse       "1": new connections are refused (they hang up at once)
// and the protection switches of protection.h.
// Every request, made or not, is in the call log (the last kLogMax).

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "socsim/service.h"

namespace socsim::smc {

constexpr char kPort[] = "com.ostrell.keslin.kernel.smc";
constexpr uint32_t kRequestSize = 32, kResponseSize = 36;

constexpr uint64_t kSetProtection = 0x82002010, kKruMapRegion = 0x820020d2,
                   kKruMapReset = 0x820020d3, kRuxSysmmuMap = 0x820020d5,
                   kRuxMapReset = 0x820020d6, kDspMapRegion = 0x820020da,
                   kDspMapReset = 0x820020db;
// Monitor results (the calling convention's "not supported" and "invalid
// parameter").
constexpr uint64_t kSmcUnknown = ~0ull, kSmcInvalid = ~1ull;

// The name of a function id ("SET_PROTECTION"), "" when unknown.
std::string function_name(uint64_t fid);

struct Call {
  uint64_t seq;  // 1 for the first call of the boot
  std::string app;
  uint64_t fid, arg[3];
  uint64_t result;  // meaningful when status is 0
  int32_t status;
};

struct Region {
  uint64_t device, addr, size;
  bool operator==(const Region&) const = default;
};

class KernelSmc : public Service {
 public:
  static constexpr size_t kLogMax = 256;
  using Service::Service;

  PortSpec port() const override;
  bool on_connect(const std::shared_ptr<Channel>&) override { return !platform().fault_on("smc.refuse"); }
  void on_message(const std::shared_ptr<Channel>& ch, Message& msg) override;
  void on_reboot() override;
  std::string state() const override;

  // -1 when the id was never set, else 0 or 1.
  int protection(uint64_t prot_id) const;
  // Block 1 kru, 3 the DSP.
  const std::vector<Region>& regions(int block) const;
  const std::vector<uint64_t>& sysmmu_entries() const { return sysmmu_; }
  const std::deque<Call>& log() const { return log_; }

 private:
  uint64_t monitor(uint64_t fid, const uint64_t arg[3]);
  uint64_t forced_result(uint64_t fid, bool* forced);

  std::map<uint64_t, int> protection_;
  std::map<int, std::vector<Region>> regions_;
  std::vector<uint64_t> sysmmu_;
  std::deque<Call> log_;
  uint64_t calls_ = 0;
  std::string nth_seen_;
  uint64_t nth_count_ = 0;
};

}  // namespace socsim::smc
