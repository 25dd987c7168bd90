#pragma once

// OpenSSL's libcrypto as an independent oracle for the curve tests. Kept
// in its own translation unit: its headers and the library's own cannot
// meet. Points are uncompressed SEC 1 encodings, scalars big-endian bytes;
// an empty point is the point at infinity.

#include <cstdint>
#include <vector>

namespace ec_oracle {

using bytes = std::vector<uint8_t>;

struct curve_params {
  bytes p, a, b, n, generator, oid;
};

curve_params params(int nid);
// A uniformly random scalar in [0, n).
bytes random_scalar(int nid);
// g_scalar G + p_scalar P; an empty g_scalar or point leaves its term out.
bytes mul(int nid, const bytes &g_scalar, const bytes &point, const bytes &p_scalar);
// The compressed (or uncompressed) encoding of an uncompressed point.
bytes encode(int nid, const bytes &point, bool compressed);

}  // namespace ec_oracle
