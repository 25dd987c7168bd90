// socctl smc: the kernel's monitor-call service. `smc log` prints the calls
// of this boot, one line each (caller, function id and name, arguments, the
// monitor's result or the service's status); `smc state` adds what the
// monitor keeps (protection per id, mapped regions, system-MMU entries).

#include <cstdio>
#include <sstream>
#include <string>

#include "socctl.h"

namespace {

constexpr char kPort[] = "com.ostrell.keslin.kernel.smc";

socctl::Command setup_smc(CLI::App& root) {
  auto action = std::make_shared<std::string>();
  CLI::App* smc = root.add_subcommand("smc", "the kernel's monitor-call service");
  smc->require_subcommand(1);
  smc->add_subcommand("log", "the monitor calls of this boot")->callback([action] {
    *action = "log";
  });
  smc->add_subcommand("state", "the monitor's state and the calls")->callback([action] {
    *action = "state";
  });
  return {smc, [action](socctl::Context& ctx) {
            std::string state = ctx.connect()->device_state(kPort);
            std::istringstream in(state);
            std::string line;
            while (std::getline(in, line)) {
              if (*action == "state" || line.rfind("call ", 0) == 0) printf("%s\n", line.c_str());
            }
            return 0;
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_smc);
