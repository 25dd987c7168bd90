#pragma once

// OpenSSL's BN behind a small interface of hexadecimal strings ("-" in front
// of negative values), so that its headers never meet the library's own in
// one translation unit.

#include <string>

namespace bnoracle {

std::string mul(const std::string &a, const std::string &b);
std::string sqr(const std::string &a);
// Truncating division.
void div(const std::string &n, const std::string &d, std::string *q, std::string *r);
std::string mod_exp(const std::string &a, const std::string &e, const std::string &m);
std::string mod_sqr(const std::string &a, const std::string &m);
int kronecker(const std::string &a, const std::string &m);
// A random prime of |bits| bits.
std::string prime(int bits);

}  // namespace bnoracle
