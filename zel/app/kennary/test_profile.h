#pragma once

// The SoC the kennary tests boot: zel-dolvane's and kennary's fragments of
// the default profile, merged as the simulator merges them.

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace kennary_test {

inline nlohmann::json fragment(const char* name) {
  std::ifstream in(std::string(KENNARY_PROFILE_DIR) + "/" + name);
  return nlohmann::json::parse(in);
}

inline nlohmann::json profile() {
  nlohmann::json p = fragment("zel-dolvane.json"), k = fragment("kennary.json");
  for (auto& [key, v] : k["values"].items()) p["values"][key] = v;
  for (auto& a : k["apps"]) p["apps"].push_back(a);
  return p;
}

}  // namespace kennary_test
