// "com.ostrell.keslin.kernel.ldfw": the kernel's LDFW memory service on the
// main processor (secure apps only). On each accepted connection it sends one
// message: no data bytes and one memory handle to a fresh 4 KiB read-write
// memory object, the memory the secure firmware shares with the app.
// Requests on the channel are ignored.
//
// Fault switch "ldfw.fail":
//   refuse    new connections are refused (they hang up at once)
//   none      the message carries no handle
//   two       it carries two handles
//   byte      it carries one data byte besides the handle
//   readonly  the handle is read-only
//   small     the memory is 2 KiB
// state(): "handles=N" (handles given out this boot), then one line per
// handle "handle I size=0x1000 rw|ro held|released" (released: nothing
// refers to the memory any more, neither a message nor an app's handle).

#include <cstdio>

#include "../common/answer_switches.h"

namespace socsim {
namespace {

constexpr size_t kMemSize = 4096;

class KernelLdfw : public Service {
 public:
  explicit KernelLdfw(Platform& p) : Service(p), sw_(p, "ldfw") {}

  PortSpec port() const override {
    return {"com.ostrell.keslin.kernel.ldfw", Cpu::kMain, IPC_PORT_ALLOW_SECURE_CONNECT, 1, 16};
  }

  bool on_connect(const std::shared_ptr<Channel>& ch) override {
    if (sw_.refuse()) return false;
    const std::string shape = platform().fault("ldfw.fail");
    std::vector<std::shared_ptr<MemObject>> handles;
    const int count = shape == "none" ? 0 : shape == "two" ? 2 : 1;
    for (int i = 0; i < count; i++) {
      auto mem = platform().create_memory(shape == "small" ? kMemSize / 2 : kMemSize,
                                          shape != "readonly");
      if (!mem) return false;
      handles.push_back(mem);
      given_.push_back({mem, mem->size(), mem->writable()});
    }
    std::vector<uint8_t> data;
    if (shape == "byte") data.push_back(0);
    ch->send(data, std::move(handles));
    return true;
  }

  void on_message(const std::shared_ptr<Channel>&, Message&) override {}
  void on_reboot() override { given_.clear(); }

  std::string state() const override {
    std::string s = "handles=" + std::to_string(given_.size()) + "\n";
    char b[64];
    for (size_t i = 0; i < given_.size(); i++) {
      snprintf(b, sizeof b, "handle %zu size=0x%zx %s %s\n", i, given_[i].size,
               given_[i].writable ? "rw" : "ro", given_[i].mem.expired() ? "released" : "held");
      s += b;
    }
    return s;
  }

 private:
  struct Given {
    std::weak_ptr<MemObject> mem;
    size_t size;
    bool writable;
  };
  AnswerSwitches sw_;
  std::vector<Given> given_;
};

SOCSIM_SERVICE(KernelLdfw);

}  // namespace
}  // namespace socsim
