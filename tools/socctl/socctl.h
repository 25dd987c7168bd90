#pragma once

// socctl's command registry. Each component adds its own subcommands in a
// tools/socctl/cmd_<component>.cc of its own (globbed into socctl), with no
// edit to a shared file:
//
//   socctl::Command setup_ping(CLI::App& root) {
//     auto port = std::make_shared<std::string>();
//     CLI::App* sub = root.add_subcommand("ping", "ping a port");
//     sub->add_option("port", *port)->required();
//     return {sub, [port](socctl::Context& ctx) {
//               auto sim = ctx.connect();
//               ...
//               return 0;
//             }};
//   }
//   SOCCTL_COMMAND(setup_ping);
//
// The runner's result is socctl's exit status; an exception it throws is
// printed as "socctl: <what>" with status 1.

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "socsim/client.h"

namespace socctl {

// What every command gets: the SoC's run directory (--run-dir, else
// $SOCSIM_RUN_DIR, else /tmp/socsim-<uid>).
struct Context {
  std::filesystem::path run_dir;
  std::filesystem::path control_path() const { return run_dir / "ctl" / "control.sock"; }
  // Connects to the running SoC's control socket (throws when there is none
  // or the run directory is not safe to use).
  std::unique_ptr<socsim::client::Sim> connect() const;
  // Throws unless the run directory (and, once it exists, its control
  // directory and socket) belongs to this user and is no symbolic link.
  void check_owned() const;
};

struct Command {
  CLI::App* sub;                      // the subcommand added to the root
  std::function<int(Context&)> run;  // runs it once it was chosen
};
using Setup = Command (*)(CLI::App& root);

// Bytes from hex digits (blanks and ':' between them allowed); false for
// any other character or an odd number of digits.
inline bool parse_hex(const std::string& text, std::vector<uint8_t>* out) {
  std::string digits;
  for (char ch : text) {
    if (isxdigit(static_cast<unsigned char>(ch))) {
      digits += ch;
    } else if (!isspace(static_cast<unsigned char>(ch)) && ch != ':') {
      return false;
    }
  }
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2)
    out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
}

// Adds a subcommand's setup; returns true (for static registration).
bool register_command(Setup setup);

}  // namespace socctl

#define SOCCTL_COMMAND(setup)                                   \
  [[maybe_unused]] static const bool socctl_registered_##setup = \
      ::socctl::register_command(setup)
