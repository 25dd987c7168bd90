/*
 * Converts between bytes, hex and words, and runs the Python implementation as a child process so
 * that tests can compare results. The build must define IECS_PYTHON and IECS_ORACLE as string
 * literals.
 */
#pragma once

// Helpers of dolvane's service tests: hex and little-endian bytes, the road
// to the independent IECS implementation (iecs_oracle.py: one run per call,
// arguments and result in hex). srv_test_conn.h has the clients' channels.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace iecs_test {

using Bytes = std::vector<uint8_t>;

inline Bytes le32(uint32_t v) {
  return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}
inline Bytes le64(uint64_t v) {
  Bytes b = le32((uint32_t)v), h = le32((uint32_t)(v >> 32));
  b.insert(b.end(), h.begin(), h.end());
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Requires at + n <= b.size(); nothing checks it.
inline Bytes slice(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + (long)at, b.begin() + (long)(at + n));
}

inline std::string to_hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Works on whole pairs, so an odd last digit is dropped: "abc" gives the single byte 0xab.
inline std::vector<uint8_t> from_hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
  return out;
}

// Runs of whitespace count as one separator, so no empty words come out.
inline std::vector<std::string> split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The oracle's output line ("FAIL ..." when it refused).
inline std::string oracle(const std::vector<std::string>& args) {
  std::string cmd = std::string(IECS_PYTHON) + " " + IECS_ORACLE;
  // The quotes keep an empty argument, such as the hex of an empty cleartext, in its place.
  // Arguments must not contain a single quote themselves.
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "FAIL popen";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline std::vector<uint8_t> oracle_bytes(const std::vector<std::string>& args) {
  std::string out = oracle(args);
  // A refusal gives an empty vector, the same as an empty result.
  if (out.rfind("FAIL", 0) == 0) return {};
  return from_hex(out);
}

}  // namespace iecs_test
