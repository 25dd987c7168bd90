/*
 * Runs OpenSSL's modular exponentiation and Montgomery multiplication on numbers that mod_exp_new
 * converts once from bytes. Both operations write to the same result and share one BN_CTX, so a
 * case must not be used from two threads at once.
 */
#include "bn_bench_openssl.h"

#include <openssl/bn.h>

namespace bench_bn_ossl {

struct mod_exp_case {
  BIGNUM *a, *e, *m, *r;
  BN_CTX *ctx;
  BN_MONT_CTX *mont;
};

mod_exp_case *mod_exp_new(const uint8_t *a, const uint8_t *e, const uint8_t *m, size_t len) {
  auto *c = new mod_exp_case;
  c->a = BN_bin2bn(a, (int)len, nullptr);
  c->e = BN_bin2bn(e, (int)len, nullptr);
  c->m = BN_bin2bn(m, (int)len, nullptr);
  c->r = BN_new();
  c->ctx = BN_CTX_new();
  c->mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(c->mont, c->m, c->ctx);
  return c;
}

void mod_exp_run(mod_exp_case *c) { BN_mod_exp_mont(c->r, c->a, c->e, c->m, c->ctx, nullptr); }

void mont_mul_run(mod_exp_case *c, bool square) {
  BN_mod_mul_montgomery(c->r, c->a, square ? c->a : c->e, c->mont, c->ctx);
}

}  // namespace bench_bn_ossl
