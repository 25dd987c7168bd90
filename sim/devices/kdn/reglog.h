#pragma once

// A register block modelled as memory with a write log: every aligned word
// of the window reads back what was last written (or zero), and every write
// is logged in order. state() lists the log as "W <offset>=<value>" lines
// after a "writes=<count>" line, which is how tests read it.

#include <cstdio>
#include <map>
#include <vector>

#include "socsim/device.h"

namespace socsim::kdn {

class RegLogDevice : public Device {
 public:
  using Device::Device;

  bool read_other(uint32_t offset, uint32_t* value) override {
    auto it = mem_.find(offset);
    *value = it == mem_.end() || write_only(offset) ? 0 : it->second;
    return true;
  }
  bool write_other(uint32_t offset, uint32_t value) override {
    mem_[offset] = value;
    record(offset, value);
    return true;
  }
  void on_reset() override {
    mem_.clear();
    log_.clear();
  }
  std::string state() const override {
    std::string s = "writes=" + std::to_string(log_.size()) + "\n";
    char b[40];
    for (auto [off, v] : log_) {
      snprintf(b, sizeof b, "W 0x%04x=0x%08x\n", off, v);
      s += b;
    }
    return s;
  }

 protected:
  // Words that the bus cannot read back (key registers).
  virtual bool write_only(uint32_t) const { return false; }
  // Logs a write the model handles itself (registers of its table).
  void record(uint32_t offset, uint32_t value) {
    if (log_.size() < kMaxLog) log_.emplace_back(offset, value);
  }
  // Sets a word without logging it (contents a block starts with).
  void preset(uint32_t offset, uint32_t value) { mem_[offset] = value; }
  // The word last written at `offset`, whether or not the bus can read it.
  uint32_t word(uint32_t offset) const {
    auto it = mem_.find(offset);
    return it == mem_.end() ? 0 : it->second;
  }

 private:
  static constexpr size_t kMaxLog = 1 << 20;
  std::map<uint32_t, uint32_t> mem_;
  std::vector<std::pair<uint32_t, uint32_t>> log_;
};

}  // namespace socsim::kdn
