// socctl mic on|off: switches the microphone power through zelproxy's
// sensor-mute relay, as its client (the profile value
// "main.uuid.sensor_mute_client"), and prints the relay's status and the
// switch's state.

#include <cstdio>
#include <cstring>
#include <string>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socctl.h"

namespace {

// Sends one request to the relay port and reads one answer, as the client named in the profile.
// The handler finds that identity, attaches and calls use() before the first kipc call, so that
// the connection is made as that client. Trouble before a valid answer throws, while an answer
// decides the return code.
constexpr char kPort[] = "com.ostrell.keslin.sensor_mute_proxy";

socctl::Command setup_mic(CLI::App& root) {
  auto state = std::make_shared<std::string>();
  CLI::App* mic = root.add_subcommand("mic", "the microphone power through the sensor-mute relay");
  mic->add_option("state", *state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  return {mic, [state](socctl::Context& ctx) {
            auto sim = ctx.connect();
            socsim::Uuid id{};
            if (!socsim::parse_uuid(sim->value("main.uuid.sensor_mute_client"), &id))
              throw std::runtime_error("no main.uuid.sensor_mute_client in the profile");
            auto client = sim->attach(socsim::Cpu::kMain, id, "", "socctl-mic");
            client->use();
            handle_t ch;
            if (kipc_connect(&ch, kPort) < 0) throw std::runtime_error("cannot reach the relay");
            // Word 0 is fixed at 1 and word 1 is the wanted state: "on" sends {1, 1}, "off" sends
            // {1, 0}. CLI11 has already refused any other text.
            uint32_t req[2] = {1, *state == "on" ? 1u : 0u}, rsp[2] = {};
            kipc_send1(ch, req, sizeof req);
            uevent ev = UEVENT_INITIAL_VALUE(ev);
            // A reply counts only if it is exactly 8 bytes long, because rsp[1] is used as the
            // status below.
            if (keslin_wait(ch, &ev, 20000) != 0 || kipc_recv1(ch, 8, rsp, sizeof rsp) != 8)
              throw std::runtime_error("no answer from the relay");
            keslin_close(ch);
            printf("status: %d\n", (int32_t)rsp[1]);
            printf("%s", sim->device_state("com.ostrell.zel.mic_switch").c_str());
            // A non-zero status returns 3, after the status and the switch state have been
            // printed.
            return rsp[1] == 0 ? 0 : 3;
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_mic);
