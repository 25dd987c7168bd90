#pragma once

// Simulator-served ports: platform services outside the system (random
// numbers, monitor calls, coprocessor device services, ...). A service is a
// class with one port (port()) or several (ports()); the simulator creates
// one instance of every registered service at start-up and creates its ports
// in the named CPUs' namespaces. Channel::port() tells a request's port.
//
// A service reads its own section of the profile: the entry named like the
// service in the profile's "services" object ({"services": {"Echo":
// {"depth": 4}}}), through param() and param_int() (nested values come as
// JSON text). It is known to the rest of the SoC by that name and its port
// names (Platform::service).
//
// on_message receives each request (bytes and attached memory handles) as the
// app sends it and may queue zero, one or several replies on the channel,
// at once or later from a timer (keep the shared_ptr). Everything runs under
// the kernel lock.
//
// Example (sim/services/echo/echo.cc):
//
//   class Echo : public socsim::Service {
//    public:
//     using Service::Service;
//     socsim::PortSpec port() const override {
//       return {"com.example.echo", socsim::Cpu::kMain,
//               IPC_PORT_ALLOW_SECURE_CONNECT, 4, 256};
//     }
//     void on_message(const std::shared_ptr<socsim::Channel>& ch,
//                     socsim::Message& msg) override {
//       ch->send(msg.data);
//     }
//   };
//   SOCSIM_SERVICE(Echo);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kipc/ipc_types.h"
#include "socsim/platform.h"

namespace socsim {

struct PortSpec {
  std::string name;
  Cpu cpu = Cpu::kMain;
  uint32_t flags = IPC_PORT_ALLOW_SECURE_CONNECT;  // IPC_PORT_ALLOW_* admission
  uint32_t queue_len = 8;       // messages queued per channel direction
  uint32_t max_msg_size = 4096;  // largest message either side may send
};

class Service {
 public:
  explicit Service(Platform& platform) : platform_(platform) {}
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service's port; or override ports() for several.
  virtual PortSpec port() const { return {}; }
  virtual std::vector<PortSpec> ports() const { return {port()}; }
  // Whether the simulator starts this service (asked once, at start-up, when
  // the profile values are known); a service may depend on a profile value.
  virtual bool enabled() const { return true; }
  // A new channel from an admitted app; return false to refuse it (the app
  // sees the channel hang up).
  virtual bool on_connect(const std::shared_ptr<Channel>& ch) {
    (void)ch;
    return true;
  }
  virtual void on_message(const std::shared_ptr<Channel>& ch, Message& msg) = 0;
  // The app closed its end (or died).
  virtual void on_close(const std::shared_ptr<Channel>& ch) { (void)ch; }
  // A send to `ch` found the app's queue full, and the app has released a
  // message since: there is room again.
  virtual void on_send_unblocked(const std::shared_ptr<Channel>& ch) { (void)ch; }
  // The SoC rebooted (every app stopped; their channels are closed already).
  virtual void on_reboot() {}
  // Text shown by the control socket's "device" operation for this service.
  virtual std::string state() const { return {}; }

  Platform& platform() { return platform_; }
  const Platform& platform() const { return platform_; }

  // The registered name and the profile section (set before enabled()).
  const std::string& name() const { return name_; }
  const std::map<std::string, std::string>& params() const { return params_; }
  std::string param(const std::string& key, const std::string& def = "") const;
  int64_t param_int(const std::string& key, int64_t def = 0) const;
  // Called by the simulator once, before enabled().
  void bind(std::string name, std::map<std::string, std::string> params) {
    name_ = std::move(name);
    params_ = std::move(params);
  }

 private:
  Platform& platform_;
  std::string name_;
  std::map<std::string, std::string> params_;
};

using ServiceFactory = std::function<std::unique_ptr<Service>(Platform&)>;
bool register_service(const char* name, ServiceFactory factory);

}  // namespace socsim

#define SOCSIM_SERVICE(Class)                                               \
  [[maybe_unused]] static const bool socsim_service_registered_##Class =   \
      ::socsim::register_service(                                           \
          #Class, [](::socsim::Platform& p) -> std::unique_ptr<::socsim::Service> { \
            return std::make_unique<Class>(p);                              \
          })
