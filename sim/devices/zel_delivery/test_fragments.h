#pragma once

// A SoC profile made of named fragments of the default profile (arrays
// concatenated, objects merged), with some apps started at boot, for tests
// that need part of the SoC.

#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace delivery_test {

inline std::string fragments(std::initializer_list<const char*> files,
                             std::set<std::string> autostart = {}) {
  nlohmann::json p = {{"values", nlohmann::json::object()}};
  for (const char* f : files) {
    std::ifstream in(std::string(DELIVERY_PROFILE_DIR) + "/" + f);
    nlohmann::json frag = nlohmann::json::parse(in);
    for (auto& [k, v] : frag.items()) {
      if (v.is_array()) {
        for (auto& e : v) p[k].push_back(e);
      } else {
        p[k].update(v);
      }
    }
  }
  for (auto& a : p["apps"])
    if (autostart.count(a["name"].get<std::string>())) a["autostart"] = true;
  return p.dump();
}

}  // namespace delivery_test
