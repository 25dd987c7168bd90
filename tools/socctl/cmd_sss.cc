// socctl sss wrap KEY [--device NAME]: the black key (48 bytes, in hex) that
// the main processor's engine instance (default "sss_main") unwraps to the
// 32-byte KEY; the key itself shows only as its fingerprint.

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "fingerprint.h"
#include "socctl.h"

namespace {

socctl::Command setup_sss(CLI::App& root) {
  auto key = std::make_shared<std::string>();
  auto device = std::make_shared<std::string>("sss_main");
  CLI::App* sub = root.add_subcommand("sss", "the SSS engine model");
  sub->require_subcommand(1);
  CLI::App* wrap = sub->add_subcommand("wrap", "wrap a 32-byte key into this device's black key");
  wrap->add_option("key", *key, "the key, 64 hex digits")->required();
  wrap->add_option("--device", *device, "the engine instance");
  return {sub, [key, device](socctl::Context& ctx) {
            std::vector<uint8_t> k;
            if (!socctl::parse_hex(*key, &k) || k.size() != 32)
              throw std::runtime_error("a key is 32 bytes in hex");
            auto sim = ctx.connect();
            std::vector<uint8_t> black = socsim::client::sss_black_key(*sim, *device, k);
            printf("key: %s\n", socsim::kdn::fingerprint(k.data(), k.size()).c_str());
            printf("black key: %s\n", socsim::kdn::to_hex(black.data(), black.size()).c_str());
            return 0;
          }};
}
SOCCTL_COMMAND(setup_sss);

}  // namespace
