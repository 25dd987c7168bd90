// socctl's generic SoC commands: apps, log, device, fault, value, clock,
// reboot.

#include <cinttypes>
#include <optional>

#include "socctl.h"

namespace {

// Registers the generic commands. Each setup function adds a subcommand and returns a handler that
// connects to the simulator, makes its request and prints what came back, if there is something to
// print. Option values live in shared objects, because parsing fills them after the setup function
// has returned and the handler reads them later still. log and device are the same command built
// by text_command, with a different Sim method. The handlers return 0 once their calls have come
// back.
socctl::Command setup_apps(CLI::App& root) {
  CLI::App* sub = root.add_subcommand("apps", "list the apps and how each ended");
  return {sub, [](socctl::Context& ctx) {
            auto sim = ctx.connect();
            printf("%-24s %-5s %-12s %s\n", "APP", "CPU", "STATE", "CODE");
            // Kept in a named object because looping straight over request(...)["apps"] would
            // leave the loop with a reference into a destroyed temporary.
            const nlohmann::json answer = sim->request({{"op", "apps"}});
            for (const auto& a : answer["apps"]) {
              std::string state = a.value("state", "");
              // Only an app that has ended has a code to show. The others get "-", so a running
              // app does not look like one that exited with 0.
              std::string code = (state == "exited" || state == "killed")
                                     ? std::to_string(a.value("code", 0))
                                     : "-";
              printf("%-24s %-5s %-12s %s\n", a.value("name", "").c_str(),
                     a.value("cpu", "").c_str(), state.c_str(), code.c_str());
            }
            return 0;
          }};
}

// A command that prints the text the SoC gives for one name.
socctl::Command text_command(CLI::App& root, const char* cmd, const char* help,
                             const char* arg_help,
                             std::string (socsim::client::Sim::*fetch)(const std::string&)) {
  auto name = std::make_shared<std::string>();
  CLI::App* sub = root.add_subcommand(cmd, help);
  sub->add_option("name", *name, arg_help)->required();
  return {sub, [name, fetch](socctl::Context& ctx) {
            // fetch points to a member function, and the smart pointer has no ->* of its own,
            // hence get(). The connection is a temporary that lasts until the end of this
            // statement, by which time text holds its own copy.
            std::string text = (ctx.connect().get()->*fetch)(*name);
            // Written by length and not with %s, which would stop at a zero byte in the text.
            fwrite(text.data(), 1, text.size(), stdout);
            // Completes the last line if needed; an empty text prints nothing at all.
            if (!text.empty() && text.back() != '\n') printf("\n");
            return 0;
          }};
}

socctl::Command setup_log(CLI::App& root) {
  return text_command(root, "log", "print an app's log", "app name (socsim: the simulator's own)",
                      &socsim::client::Sim::log);
}

socctl::Command setup_device(CLI::App& root) {
  return text_command(root, "device", "print a device's (or a service's) state",
                      "device instance or service port", &socsim::client::Sim::device_state);
}

socctl::Command setup_fault(CLI::App& root) {
  auto kv = std::make_shared<std::pair<std::string, std::string>>();
  CLI::App* sub = root.add_subcommand("fault", "set a fault switch");
  sub->add_option("name", kv->first, "fault switch")->required();
  sub->add_option("value", kv->second, "value (omitted: clear it)");
  return {sub, [kv](socctl::Context& ctx) {
            // With the value omitted, second is still the empty string, and passing that on is how
            // the switch is cleared.
            ctx.connect()->set_fault(kv->first, kv->second);
            return 0;
          }};
}

socctl::Command setup_value(CLI::App& root) {
  // The optional tells a missing value from an empty one: without the argument the command only
  // reads.
  auto kv = std::make_shared<std::pair<std::string, std::optional<std::string>>>();
  CLI::App* sub = root.add_subcommand("value", "print a profile value, or set it");
  sub->add_option("key", kv->first, "value key")->required();
  sub->add_option("value", kv->second, "new value");
  return {sub, [kv](socctl::Context& ctx) {
            auto sim = ctx.connect();
            if (kv->second) sim->set_value(kv->first, *kv->second);
            // Read back from the simulator after the change, so the output is what it now holds
            // and not an echo of the argument.
            printf("%s\n", sim->value(kv->first).c_str());
            return 0;
          }};
}

socctl::Command setup_clock(CLI::App& root) {
  struct Opts {
    int64_t step_ns = 0;
    // Negative means not given, since 0 is a real setting that stops the clock.
    double scale = -1;
  };
  auto o = std::make_shared<Opts>();
  CLI::App* sub = root.add_subcommand("clock", "print the virtual clock; step or scale it");
  sub->add_option("--step-ns", o->step_ns, "advance the clock by this many ns");
  sub->add_option("--scale", o->scale, "virtual ns per real ns (0 stops the clock)");
  return {sub, [o](socctl::Context& ctx) {
            nlohmann::json req = {{"op", "clock"}};
            // Only usable options go into the request: --scale 0.5 adds scale, while a step of 0
            // or less adds nothing. With neither, the request just reads the clock.
            if (o->scale >= 0) req["scale"] = o->scale;
            if (o->step_ns > 0) req["step_ns"] = o->step_ns;
            printf("%" PRId64 "\n", ctx.connect()->request(req)["now_ns"].get<int64_t>());
            return 0;
          }};
}

socctl::Command setup_reboot(CLI::App& root) {
  CLI::App* sub = root.add_subcommand(
      "reboot", "stop every app, keep persistent state, start the autostart apps again");
  return {sub, [](socctl::Context& ctx) {
            // The call is an argument of printf, so the line appears only after reboot has
            // returned.
            printf("boot %" PRIu64 "\n", ctx.connect()->reboot());
            return 0;
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_apps);
SOCCTL_COMMAND(setup_log);
SOCCTL_COMMAND(setup_device);
SOCCTL_COMMAND(setup_fault);
SOCCTL_COMMAND(setup_value);
SOCCTL_COMMAND(setup_clock);
SOCCTL_COMMAND(setup_reboot);
