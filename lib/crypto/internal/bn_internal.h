#pragma once

// Word-array routines behind the big-number code, shared by its parts and
// reachable from its tests. Arrays are least significant word first.

#include <cstddef>

#include "crypto/bn.h"
#include "internal/bn_row.h"

// Exposed for the tests: the exponent-length-to-window-width rule.
int bn_window_bits_for_exponent_size(unsigned bits);

// r[0 .. n) = a[0 .. n) x w; returns the carry word.
BN_ULONG bn_mul_row(BN_ULONG *r, const BN_ULONG *a, size_t n, BN_ULONG w);
// r[0 .. n) += a[0 .. n) x w; returns the carry word (internal/bn_row.h).

// r (na + nb words) = a x b.
void bn_mul_schoolbook(BN_ULONG *r, const BN_ULONG *a, int na, const BN_ULONG *b, int nb);
// r (2n words) = a^2 with a 2n-word scratch.
void bn_sqr_schoolbook(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG *tmp);
void bn_mul_8x8(BN_ULONG r[16], const BN_ULONG a[8], const BN_ULONG b[8]);
void bn_sqr_8(BN_ULONG r[16], const BN_ULONG a[8]);
void bn_sqr_4(BN_ULONG r[8], const BN_ULONG a[4]);

// Karatsuba products (see bn_mul.cc for the width rules).
void bn_mul_recursive(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n2, int dna,
                      int dnb, BN_ULONG *t);
void bn_mul_part_recursive(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n, int tna,
                           int tnb, BN_ULONG *t);
void bn_sqr_recursive(BN_ULONG *r, const BN_ULONG *a, int n2, BN_ULONG *t);

// r = a - b over a common length cl plus dl extra words of a (dl > 0) or of
// b (dl < 0), the shorter padded with zeros; returns the borrow.
BN_ULONG bn_sub_part_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int cl, int dl);
// r = |a - b| over such lengths using |tmp| (cl + |dl| words); returns all
// ones when a < b, else 0.
BN_ULONG bn_abs_diff_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int cl, int dl,
                           BN_ULONG *tmp);

// Montgomery reduction of a[0 .. 2n) below N R, row by row: afterwards
// (carry:a[n .. 2n)) = a R^-1 mod N or that plus N; returns the carry.
BN_ULONG bn_mont_reduce_words(BN_ULONG *a, const BN_ULONG *np, BN_ULONG n0, size_t n);

// The three paths of the Montgomery kernel, for tests that check each one.
void bn_mul_mont_words(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp,
                       const BN_ULONG *np, BN_ULONG n0, size_t num);
void bn_mul_mont_4x(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                    BN_ULONG n0, size_t num);
void bn_sqr_mont_8x(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *np, BN_ULONG n0,
                    size_t num);
