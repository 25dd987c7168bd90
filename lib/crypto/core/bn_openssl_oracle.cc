/*
 * Hexadecimal arguments are parsed into newly allocated OpenSSL numbers, one BN operation runs on
 * them, and the result goes back to text. in() hands ownership to its caller, which frees the
 * operands after the operation; out() frees the number it prints. The operations other than
 * prime() share one scratch context, so they must not run concurrently.
 */
#include "core/bn_openssl_oracle.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

namespace bnoracle {
namespace {

BN_CTX *ctx() {
  static BN_CTX *c = BN_CTX_new();
  return c;
}

BIGNUM *in(const std::string &h) {
  BIGNUM *b = nullptr;
  // With a null pointer BN_hex2bn allocates the number; a leading minus is accepted.
  BN_hex2bn(&b, h.c_str());
  return b;
}

std::string out(BIGNUM *b) {
  char *s = BN_bn2hex(b);
  std::string r(s);
  OPENSSL_free(s);
  BN_free(b);
  // Our hex has no leading zeros and "0" for zero.
  bool neg = !r.empty() && r[0] == '-';
  std::string digits = neg ? r.substr(1) : r;
  // BN_bn2hex prints whole bytes: 0x105 arrives as "0105" and leaves as "105".
  size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  // BN_bn2hex writes capital letters, while results here are in lower case.
  for (auto &c : digits) c = (char)(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return (neg && digits != "0" ? "-" : "") + digits;
}

}  // namespace

std::string mul(const std::string &a, const std::string &b) {
  BIGNUM *x = in(a), *y = in(b), *r = BN_new();
  BN_mul(r, x, y, ctx());
  BN_free(x);
  BN_free(y);
  return out(r);
}

std::string sqr(const std::string &a) {
  BIGNUM *x = in(a), *r = BN_new();
  BN_sqr(r, x, ctx());
  BN_free(x);
  return out(r);
}

void div(const std::string &n, const std::string &d, std::string *q, std::string *r) {
  BIGNUM *x = in(n), *y = in(d), *qq = BN_new(), *rr = BN_new();
  BN_div(qq, rr, x, y, ctx());
  BN_free(x);
  BN_free(y);
  *q = out(qq);
  *r = out(rr);
}

std::string mod_exp(const std::string &a, const std::string &e, const std::string &m) {
  BIGNUM *x = in(a), *y = in(e), *z = in(m), *r = BN_new();
  BN_mod_exp(r, x, y, z, ctx());
  BN_free(x);
  BN_free(y);
  BN_free(z);
  return out(r);
}

std::string mod_sqr(const std::string &a, const std::string &m) {
  BIGNUM *x = in(a), *z = in(m), *r = BN_new();
  BN_mod_sqr(r, x, z, ctx());
  BN_free(x);
  BN_free(z);
  return out(r);
}

int kronecker(const std::string &a, const std::string &m) {
  BIGNUM *x = in(a), *z = in(m);
  int k = BN_kronecker(x, z, ctx());
  BN_free(x);
  BN_free(z);
  return k;
}

std::string prime(int bits) {
  BIGNUM *p = BN_new();
  // The 0 asks for an ordinary prime, not a safe one.
  BN_generate_prime_ex(p, bits, 0, nullptr, nullptr, nullptr);
  return out(p);
}

}  // namespace bnoracle
