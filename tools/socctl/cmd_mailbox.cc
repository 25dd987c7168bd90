// socctl mailbox: the main processor's mailbox to the coprocessor. Prints
// whether a command is outstanding and the recent commands the delivery
// carried, each with its name, the port that served it, the reply status by
// name and the reply's values.

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "socctl.h"

namespace {

const char* command_name(unsigned cmd) {
  switch (cmd) {
    case 0x32: return "KRU_AUTH_IMG";
    case 0x33: return "KRU_CTRL";
    case 0x34: return "KRU_UNLOAD";
    case 0x35: return "KRU_GET_IMG_CFG";
    case 0x41: return "VORN_CALL";
    case 0x46: return "KDN_WRAP_KEY";
    case 0x47: return "KDN_REWRAP";
    case 0x54: return "YQP";
    case 0x5a: return "RUX_AUTH_IMG";
    case 0x5b: return "RUX_CTRL";
    case 0x5c: return "RUX_UNLOAD";
    case 0x5d: return "RUX_GET_IMG_CFG";
    case 0x6e: return "GET_DICE_ARTIFACTS";
    case 0x78: return "SENSOR_MUTE";
    case 0xf0: return "DSP_AUTH_IMG";
    case 0xf1: return "DSP_CTRL";
    case 0xf2: return "DSP_UNLOAD";
    case 0xf3: return "DSP_GET_IMG_CFG";
    default: return "unknown";
  }
}

const char* status_name(unsigned s) {
  switch (s) {
    case 0: return "Ok";
    case 1: return "InvalidArgs";
    case 2: return "AuthFailed";
    case 3: return "Busy";
    case 4: return "AlreadyRunning";
    case 5: return "OutOfResources";
    case 6: return "BadHandle";
    case 128: return "Generic";
    case 130: return "TimedOut";
    case 131: return "BadState";
    default: return "Internal";
  }
}

socctl::Command setup_mailbox(CLI::App& root) {
  auto name = std::make_shared<std::string>("zel_delivery");
  CLI::App* sub = root.add_subcommand("mailbox", "recent commands of the mailbox to the coprocessor");
  sub->add_option("--delivery", *name, "the delivery's instance")->capture_default_str();
  return {sub, [name](socctl::Context& ctx) {
            std::istringstream in(ctx.connect()->device_state(*name));
            std::string line;
            while (std::getline(in, line)) {
              unsigned cmd, argc, status, valc, val0, arg0 = 0;
              char port[128];
              if (sscanf(line.c_str(), "cmd=0x%x argc=%u port=%127s status=%u valc=%u val0=%u arg0=%u",
                         &cmd, &argc, port, &status, &valc, &val0, &arg0) >= 6) {
                printf("0x%02x %-18s argc=%-2u %-36s %s (%u)", cmd, command_name(cmd), argc, port,
                       status_name(status), status);
                if (cmd == 0x33 || cmd == 0x5b || cmd == 0xf1) printf(" sub-op=%u", arg0);
                if (valc) printf(" values=%u first=%u", valc, val0);
                printf("\n");
              } else {
                printf("%s\n", line.c_str());
              }
            }
            return 0;
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_mailbox);
