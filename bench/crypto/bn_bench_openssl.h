#pragma once

// OpenSSL's side of the big-number benchmarks, in its own translation unit
// (its headers and the library's share names).

#include <cstddef>
#include <cstdint>

namespace bench_bn_ossl {

struct mod_exp_case;

// Prepares a^e mod m from big-endian bytes.
mod_exp_case *mod_exp_new(const uint8_t *a, const uint8_t *e, const uint8_t *m, size_t len);
// One BN_mod_exp_mont with no prepared Montgomery context.
void mod_exp_run(mod_exp_case *c);
// One Montgomery multiplication a a R^-1 and one of a e R^-1 (the kernel).
void mont_mul_run(mod_exp_case *c, bool square);

}  // namespace bench_bn_ossl
