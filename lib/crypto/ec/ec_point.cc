// Point objects, the curve-equation and equality tests, affine coordinates
// and the SEC 1 octet encodings (compressed and uncompressed).

#include <cstring>

#include "crypto/ec.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "ec/ec_internal.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

// Sets |out| to the group's safe point: the generator when the group has an
// order, infinity otherwise.
void set_safe_point(const ec_group *group, ec_jacobian *out) {
  if (group->has_order) {
    *out = group->generator.coords;
  } else {
    std::memset(out, 0, sizeof(*out));
  }
}

void affine_to_jacobian(const ec_group *group, ec_jacobian *out, const ec_affine *in) {
  std::memset(out, 0, sizeof(*out));
  out->X = in->X;
  out->Y = in->Y;
  // One must come from the group, since its field elements may be in Montgomery form, where one is
  // not the integer 1.
  out->Z = *ec_felem_one(group);
}

}  // namespace

// ---- Point objects ----

ec_point *ec_point_new(const ec_group *group) {
  if (group == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_MISSING_INPUT);
    return nullptr;
  }
  ec_point *p = static_cast<ec_point *>(FLX_malloc(sizeof(ec_point)));
  if (p == nullptr) return nullptr;
  // All-zero coordinates have Z = 0, so a new point starts as infinity.
  std::memset(p, 0, sizeof(*p));
  ec_group *g = const_cast<ec_group *>(group);
  // Only groups with type_id 0 are counted here. A count at its maximum stays there instead of
  // wrapping to zero, which would make a live group look unreferenced.
  if (g->type_id == 0 && g->ref_count != 0xffffffffu) g->ref_count++;
  p->group = g;
  return p;
}

void ec_point_free(ec_point *point) {
  if (point == nullptr) return;
  // The group reference is dropped first, because the pointer to it lives inside the point being
  // freed.
  ec_group_release(point->group);
  crypto_free(point);
}

// ---- Checks ----

int ec_points_equal(const ec_group *group, const ec_jacobian *a, const ec_jacobian *b) {
  const ec_method *m = group->method;
  // Cross-multiplying compares the affine values without an inversion. With a = (x, y, 1) and b =
  // (4x, 8y, 2), both x products are 4x and both y products are 8y, so the points are equal.
  ec_felem zb2, za2, t1, t2, tmp;
  // x differs when Xa Zb^2 != Xb Za^2.
  m->felem_sqr(group, &zb2, &b->Z);
  m->felem_mul(group, &t1, &a->X, &zb2);
  m->felem_sqr(group, &za2, &a->Z);
  m->felem_mul(group, &t2, &b->X, &za2);
  ec_felem_sub(group, &tmp, &t1, &t2);
  BN_ULONG x_differs = ec_felem_non_zero_mask(group, &tmp);
  // y differs when Ya Zb^3 != Yb Za^3.
  m->felem_mul(group, &zb2, &zb2, &b->Z);
  m->felem_mul(group, &t1, &a->Y, &zb2);
  m->felem_mul(group, &za2, &za2, &a->Z);
  m->felem_mul(group, &t2, &b->Y, &za2);
  ec_felem_sub(group, &tmp, &t1, &t2);
  BN_ULONG y_differs = ec_felem_non_zero_mask(group, &tmp);
  // A zero Z wipes out products on both sides, so an all-zero infinity would match any finite
  // point by its differences alone. Hence the coordinate result counts only when both Z values are
  // nonzero, and two infinities are equal by themselves.
  BN_ULONG a_nonzero = ec_felem_non_zero_mask(group, &a->Z);
  BN_ULONG b_nonzero = ec_felem_non_zero_mask(group, &b->Z);
  BN_ULONG both_infinity = ~a_nonzero & ~b_nonzero;
  BN_ULONG equal = both_infinity | (a_nonzero & b_nonzero & ~x_differs & ~y_differs);
  return constant_time_declassify_int((int)(equal & 1));
}

int ec_point_on_curve(const ec_group *group, const ec_jacobian *point) {
  // Y^2 = X^3 + a X Z^4 + b Z^6.
  const ec_method *m = group->method;
  ec_felem rh, t, z4, z6;
  m->felem_sqr(group, &rh, &point->X);
  m->felem_sqr(group, &t, &point->Z);
  m->felem_sqr(group, &z4, &t);
  m->felem_mul(group, &z6, &z4, &t);
  // Both branches leave X^2 + a Z^4 in rh, so that one multiplication by X yields the first two
  // terms. For a = -3, two additions and a subtraction replace a multiplication.
  if (group->a_is_minus_3) {
    ec_felem_add(group, &t, &z4, &z4);
    ec_felem_add(group, &t, &t, &z4);
    ec_felem_sub(group, &rh, &rh, &t);
  } else {
    m->felem_mul(group, &t, &z4, &group->a);
    ec_felem_add(group, &rh, &rh, &t);
  }
  m->felem_mul(group, &rh, &rh, &point->X);
  m->felem_mul(group, &t, &group->b, &z6);
  ec_felem_add(group, &rh, &rh, &t);
  m->felem_sqr(group, &t, &point->Y);
  ec_felem_sub(group, &t, &t, &rh);
  // Infinity passes whatever X and Y hold.
  BN_ULONG ok = ~ec_felem_non_zero_mask(group, &point->Z) | ~ec_felem_non_zero_mask(group, &t);
  return constant_time_declassify_int((int)(ok & 1));
}

// Tests y^2 = (x^2 + a) x + b and copies the coordinates only if it holds. On failure out becomes
// the generator when the group has an order, and is otherwise left alone, so the return value must
// be checked.
int ec_affine_set_checked(const ec_group *group, ec_affine *out, const ec_felem *x,
                          const ec_felem *y) {
  const ec_method *m = group->method;
  ec_felem lhs, rhs;
  m->felem_sqr(group, &lhs, y);
  m->felem_sqr(group, &rhs, x);
  ec_felem_add(group, &rhs, &rhs, &group->a);
  m->felem_mul(group, &rhs, &rhs, x);
  ec_felem_add(group, &rhs, &rhs, &group->b);
  if (!ec_felem_equal(group, &lhs, &rhs)) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
    if (group->has_order) {
      out->X = group->generator.coords.X;
      out->Y = group->generator.coords.Y;
    }
    return 0;
  }
  out->X = *x;
  out->Y = *y;
  return 1;
}

int ec_bignum_to_felem(const ec_group *group, ec_felem *out, const bignum *in) {
  uint8_t bytes[EC_MAX_BYTES];
  size_t len = ec_group_field_len(group);
  // Values outside 0 .. p - 1 are rejected rather than reduced: with p = 23, the input 24 fails
  // instead of becoming 1. It also guarantees that the number fits in len bytes.
  if (BN_is_negative(in) || bn_cmp(in, &group->field.N) >= 0) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_COORDINATES_OUT_OF_RANGE);
    return 0;
  }
  bn_words_to_big_endian(bytes, len, in->words, (size_t)in->width);
  int ok = group->method->felem_from_bytes(group, out, bytes, len);
  constant_time_wipe(bytes, sizeof(bytes));
  return ok;
}

int ec_point_set_affine(const ec_group *group, ec_point *point, const bignum *x,
                        const bignum *y) {
  if (ec_group_compare(group, point->group) != 0) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  ec_felem fx = {}, fy = {};
  ec_affine aff = {};
  if (!ec_bignum_to_felem(group, &fx, x) || !ec_bignum_to_felem(group, &fy, y) ||
      !ec_affine_set_checked(group, &aff, &fx, &fy)) {
    // A bad coordinate replaces the old point with the safe one, whereas the group mismatch above
    // leaves it unchanged.
    set_safe_point(group, &point->coords);
    return 0;
  }
  affine_to_jacobian(group, &point->coords, &aff);
  return 1;
}

int ec_group_get_curve_ab(const ec_group *group, bignum *a, bignum *b) {
  uint8_t bytes[EC_MAX_BYTES];
  size_t len;
  // Either output may be null and is then skipped. If b fails, a has already been written.
  if (a != nullptr) {
    group->method->felem_to_bytes(group, bytes, &len, &group->a);
    if (BN_bin2bn(bytes, len, a) == nullptr) return 0;
  }
  if (b != nullptr) {
    group->method->felem_to_bytes(group, bytes, &len, &group->b);
    if (BN_bin2bn(bytes, len, b) == nullptr) return 0;
  }
  return 1;
}

int ec_get_x_coordinate_as_bytes(const ec_group *group, uint8_t *out, size_t *out_len,
                                 size_t max_out, const ec_jacobian *p) {
  size_t len = ec_group_field_len(group);
  // Checked up front because felem_to_bytes is given no buffer size.
  if (max_out < len) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_BUFFER_TOO_SMALL);
    return 0;
  }
  ec_felem x = {};
  if (!group->method->get_affine(group, p, &x, nullptr)) return 0;
  group->method->felem_to_bytes(group, out, out_len, &x);
  return 1;
}

int ec_x_coordinate_mod_order(const ec_group *group, ec_scalar *out, const ec_jacobian *p) {
  uint8_t bytes[EC_MAX_BYTES];
  size_t len;
  if (!ec_get_x_coordinate_as_bytes(group, bytes, &len, sizeof(bytes), p)) return 0;
  const bignum *order = EC_GROUP_get0_order(group);
  size_t wn = (size_t)order->width;
  // One word more than n; the top word acts as the carry of the comparison.
  BN_ULONG words[EC_MAX_WORDS + 1] = {};
  // With len = 32, byte 0 has bit = 248 and lands in the top 8 bits of words[3].
  for (size_t i = 0; i < len; i++) {
    size_t bit = (len - 1 - i) * 8;
    words[bit / 64] |= (BN_ULONG)bytes[i] << (bit % 64);
  }
  BN_ULONG tmp[EC_MAX_WORDS + 1];
  // The subtraction covers just the low wn words. If x spills into the next word, that word is 1
  // and the borrow is 1, so 1 - 1 = 0 correctly selects the reduced value.
  BN_ULONG borrow = bn_sub_words_asm(tmp, words, order->words, wn);
  borrow = words[wn] - borrow;  // 0 when x >= n, all ones when x < n
  // p < 2n for every built-in curve, so one subtraction suffices.
  constant_time_select_words(borrow, out->words, words, tmp, wn);
  for (size_t i = wn; i < EC_MAX_WORDS; i++) out->words[i] = 0;
  return 1;
}

// ---- Plain field-element bytes ----

void ec_felem_to_bytes_plain(const ec_group *group, uint8_t *out, size_t *out_len,
                             const ec_felem *in) {
  size_t len = ec_group_field_len(group);
  size_t w = ec_field_width(group);
  // The value must fit |len| bytes: the words' bits above 8 len are zero.
  BN_ULONG high = 0;
  // For a 66-byte field the ninth word starts at bit 512 and may use 16 bits, so its bits from 16
  // up are collected. The two conditions also keep the shift count below 64.
  for (size_t i = 0; i < w; i++) {
    size_t lo_bit = i * 64;
    if (lo_bit >= len * 8) {
      high |= in->words[i];
    } else if (len * 8 - lo_bit < 64) {
      high |= in->words[i] >> (len * 8 - lo_bit);
    }
  }
  FLX_ASSERT_TEXT(constant_time_declassify_int(high == 0),
                  "constant_time_declassify_int(fits_in_bytes(in, in_len, out_len))");
  bn_words_to_big_endian(out, len, in->words, w);
  *out_len = len;
}

int ec_felem_from_bytes_plain(const ec_group *group, ec_felem *out, const uint8_t *in,
                              size_t len) {
  size_t w = ec_field_width(group);
  if (len != ec_group_field_len(group)) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_DECODE_ERROR);
    return 0;
  }
  ec_felem v = {};
  for (size_t i = 0; i < len; i++) {
    size_t bit = (len - 1 - i) * 8;
    v.words[bit / 64] |= (BN_ULONG)in[i] << (bit % 64);
  }
  // A value of p or more is refused, so each element has a single accepted encoding. The work is
  // done in v, and out stays untouched on failure.
  if (bn_cmp_words_ct(v.words, w, group->field.N.words, w) >= 0) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_DECODE_ERROR);
    return 0;
  }
  *out = v;
  return 1;
}

// ---- Encodings ----

size_t ec_point_encoded_len(const ec_group *group, int form) {
  size_t len = ec_group_field_len(group);
  // A 32-byte field gives 33 bytes compressed and 65 uncompressed; 0 signals an unknown form.
  if (form == EC_FORM_COMPRESSED) return 1 + len;
  if (form == EC_FORM_UNCOMPRESSED) return 1 + 2 * len;
  FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_FORM);
  return 0;
}

size_t ec_point_to_bytes(const ec_group *group, const ec_affine *point, int form, uint8_t *out,
                         size_t max_out) {
  size_t len = ec_point_encoded_len(group, form);
  if (len == 0) return 0;
  if (max_out < len) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_BUFFER_TOO_SMALL);
    return 0;
  }
  size_t field_len;
  group->method->felem_to_bytes(group, out + 1, &field_len, &point->X);
  FLX_ASSERT_TEXT(field_len == BN_num_bytes(&group->field.N),
                  "field_len == BN_num_bytes(&group->field.N)");
  if (form == EC_FORM_UNCOMPRESSED) {
    group->method->felem_to_bytes(group, out + 1 + field_len, &field_len, &point->Y);
    out[0] = EC_FORM_UNCOMPRESSED;
  } else {
    uint8_t y[EC_MAX_BYTES];
    group->method->felem_to_bytes(group, y, &field_len, &point->Y);
    // Y is reduced to its parity, the low bit of the last big-endian byte. That is enough because
    // the other root, p - y, has the opposite parity.
    out[0] = (uint8_t)(EC_FORM_COMPRESSED + (y[field_len - 1] & 1));
  }
  return len;
}

// Allocates the encoding and hands ownership to the caller, returning its length. On failure the
// result is 0 and *out is null, with the buffer already freed. Infinity is refused.
size_t ec_point_to_octets(const ec_group *group, const ec_point *point, int form,
                          uint8_t **out) {
  *out = nullptr;
  if (ec_group_compare(group, point->group) != 0) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  if (!ec_felem_non_zero_mask(group, &point->coords.Z)) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  size_t len = ec_point_encoded_len(group, form);
  if (len == 0) return 0;
  uint8_t *buf = static_cast<uint8_t *>(FLX_malloc(len));
  if (buf == nullptr) return 0;
  ec_affine aff = {};
  if (ec_group_compare(group, point->group) != 0) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    crypto_free(buf);
    return 0;
  }
  if (!group->method->get_affine(group, &point->coords, &aff.X, &aff.Y) ||
      ec_point_to_bytes(group, &aff, form, buf, len) != len) {
    crypto_free(buf);
    return 0;
  }
  *out = buf;
  return len;
}

int ec_point_from_octets(const ec_group *group, ec_point *point, const uint8_t *buf, size_t len,
                         BN_CTX *ctx) {
  if (ec_group_compare(group, point->group) != 0) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  if (len == 0) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_BUFFER_TOO_SMALL);
    return 0;
  }
  size_t field_len = ec_group_field_len(group);
  if (buf[0] == EC_FORM_UNCOMPRESSED) {
    ec_felem x = {}, y = {};
    ec_affine aff = {};
    if (len != 1 + 2 * field_len) {
      FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_ENCODING);
    } else if (group->method->felem_from_bytes(group, &x, buf + 1, field_len) &&
               group->method->felem_from_bytes(group, &y, buf + 1 + field_len, field_len) &&
               ec_affine_set_checked(group, &aff, &x, &y)) {
      affine_to_jacobian(group, &point->coords, &aff);
      return 1;
    }
    // Reached on a wrong length, a bad coordinate or a point off the curve, so the old coordinates
    // do not survive a failed uncompressed decode.
    set_safe_point(group, &point->coords);
    return 0;
  }

  // The low bit of the first byte carries the parity of y; masking it off lets one comparison
  // accept both compressed forms.
  int y_bit = buf[0] & 1;
  if ((buf[0] & ~1) != EC_FORM_COMPRESSED || len != 1 + field_len) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_ENCODING);
    return 0;
  }
  // own_ctx remembers a context created here, so that one passed in by the caller is not freed at
  // the end.
  BN_CTX *own_ctx = nullptr;
  if (ctx == nullptr) {
    own_ctx = ctx = bn_ctx_new();
    if (ctx == nullptr) return 0;
  }
  int ok = 0;
  bn_ctx_start(ctx);
  bignum *x = bn_ctx_take(ctx);
  if (x != nullptr && BN_bin2bn(buf + 1, field_len, x) != nullptr) {
    if (bn_cmp(x, &group->field.N) >= 0) {
      FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_ENCODING);
    } else {
      ok = ec_point_decompress(group, point, x, y_bit, ctx);
    }
  }
  // x belongs to this frame, and the frame must be closed before its context may be freed.
  bn_ctx_end(ctx);
  BN_CTX_free(own_ctx);
  return ok;
}

int ec_point_decompress(const ec_group *group, ec_point *point, const bignum *x, int y_bit,
                        BN_CTX *ctx) {
  if (ec_group_compare(group, point->group) != 0) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  const bignum *p = &group->field.N;
  if (BN_is_negative(x) || bn_cmp(x, p) >= 0) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_COMPRESSED_POINT);
    return 0;
  }
  // Empties the queue so that the error examined after the square root comes from that call.
  // Errors queued earlier by the caller are lost.
  error_queue_clear();
  y_bit = y_bit != 0;

  int ok = 0;
  bn_ctx_start(ctx);
  bignum *t1 = bn_ctx_take(ctx);
  bignum *t2 = bn_ctx_take(ctx);
  bignum *a = bn_ctx_take(ctx);
  bignum *b = bn_ctx_take(ctx);
  bignum *y = bn_ctx_take(ctx);
  // Testing y alone relies on bn_ctx_take continuing to fail once it has failed.
  if (y == nullptr || !ec_group_get_curve_ab(group, a, b)) goto end;

  // t1 = x^3 + a x + b mod p.
  if (!bn_mod_sqr(t2, x, p, ctx) || !bn_mod_mul(t1, t2, x, p, ctx)) goto end;
  if (group->a_is_minus_3) {
    if (!bn_mod_add_ct(t2, x, x, p, ctx) || !bn_mod_add_ct(t2, t2, x, p, ctx) ||
        !bn_mod_sub_ct(t1, t1, t2, p, ctx)) {
      goto end;
    }
  } else {
    if (!bn_mod_mul(t2, a, x, p, ctx) || !bn_mod_add_ct(t1, t1, t2, p, ctx)) goto end;
  }
  if (!bn_mod_add_ct(t1, t1, b, p, ctx)) goto end;

  if (bn_mod_square_root(y, t1, p, ctx) == nullptr) {
    // Having no square root just means that no point has this x, so it is reported as bad input;
    // other failures count as library errors. The mask ignores bits 12 to 23 of the code.
    uint32_t last = error_queue_peek_last();
    if ((last & 0xff000fffu) == FLX_ERR_PACK(FLX_LIB_BN, BN_R_NOT_A_SQUARE)) {
      error_queue_clear();
      FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_COMPRESSED_POINT);
    } else {
      FLX_PUT_ERROR(FLX_LIB_EC, EC_R_BN_LIB);
    }
    goto end;
  }
  // p is odd, so y and p - y differ in parity: with p = 23, y = 5 and a wanted bit of 0, the
  // result is 18. Zero is its own negative and even, so a wanted bit of 1 cannot be met.
  if (y_bit != BN_is_odd(y)) {
    if (BN_is_zero(y)) {
      FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_COMPRESSION_BIT);
      goto end;
    }
    if (!bn_sub_unsigned(y, p, y)) goto end;
  }
  if (y_bit != BN_is_odd(y)) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_INTERNAL);
    goto end;
  }
  // This converts both coordinates to field elements and tests the curve equation again,
  // independently of the bignum arithmetic above.
  ok = ec_point_set_affine(group, point, x, y);

end:
  // Each exit after bn_ctx_start comes through here, so the temporaries are released on failure
  // too.
  bn_ctx_end(ctx);
  return ok;
}
