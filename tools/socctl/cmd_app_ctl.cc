// socctl start|stop|restart APP: the simulator's app control, as a test or a
// script drives the SoC's apps one at a time.

#include "socctl.h"

namespace {

socctl::Command setup_one(CLI::App& root, const char* op, const char* help) {
  auto app = std::make_shared<std::string>();
  CLI::App* sub = root.add_subcommand(op, help);
  sub->add_option("app", *app, "app name")->required();
  return {sub, [app, op](socctl::Context& ctx) {
            auto sim = ctx.connect();
            sim->request({{"op", op}, {"app", *app}});
            return 0;
          }};
}

socctl::Command setup_start(CLI::App& root) { return setup_one(root, "start", "start an app"); }
socctl::Command setup_stop(CLI::App& root) { return setup_one(root, "stop", "stop an app"); }
socctl::Command setup_restart(CLI::App& root) {
  return setup_one(root, "restart", "stop an app and start it again");
}

}  // namespace

SOCCTL_COMMAND(setup_start);
SOCCTL_COMMAND(setup_stop);
SOCCTL_COMMAND(setup_restart);
