/*
 * Checks Ed25519 from the top down: key derivation and signing against published vectors, then the
 * field arithmetic, its limb bounds and the base point table beneath them. Equal field elements
 * can have different limbs, so results are compared as the canonical bytes that fe_tobytes gives.
 * The table test walks from the base point through the group formulas and brings each point into
 * table form with to_affine and precomp_of, so the expected entries owe nothing to the table
 * itself. The tests share only constant data.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ed25519_internal.h"
#include "ed25519_table.h"
#include "ext_test_util.h"

namespace {

using ext_test::hex;
using ext_test::to_hex;

// The strings are lowercase hex, since results are compared as text with to_hex output. The secret
// is the 32-byte seed, not the 64-byte private key built from it, and msg may be empty.
struct Rfc8032Vector {
  const char* name;
  const char* secret;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1, every test of the section.
const Rfc8032Vector kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
     "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
     "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
     "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
     "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
     "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
     "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
     "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
     "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
     "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
     "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
     "c60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b"
     "5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e030"
     "3dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    const auto seed = hex(v.secret);
    const auto msg = hex(v.msg);
    uint8_t pub[32], priv[64], sig[64];
    ed25519_seed_to_keypair(pub, priv, seed.data());
    EXPECT_EQ(to_hex(pub, 32), v.pub);
    // The 64-byte private key must be the seed followed by the public key.
    // SignsUnderTheStoredPublicHalf overwrites bytes 32 to 63 on the strength of this layout.
    EXPECT_EQ(std::memcmp(priv, seed.data(), 32), 0);
    EXPECT_EQ(std::memcmp(priv + 32, pub, 32), 0);
    EXPECT_EQ(ed25519_make_signature(sig, msg.data(), msg.size(), priv), 1);
    EXPECT_EQ(to_hex(sig, 64), v.sig);
    // Deterministic: the same message signs the same way again.
    uint8_t again[64];
    ed25519_make_signature(again, msg.data(), msg.size(), priv);
    EXPECT_EQ(std::memcmp(sig, again, 64), 0);
  }
}

TEST(Ed25519, SignsUnderTheStoredPublicHalf) {
  // The public half is used as stored: replacing it with another key's
  // public key gives the signature R || S computed with that key in the hash.
  const auto& a = kRfc8032[0];
  const auto& b = kRfc8032[1];
  uint8_t pub[32], priv[64], sig_good[64], sig_odd[64];
  ed25519_seed_to_keypair(pub, priv, hex(a.secret).data());
  ed25519_make_signature(sig_good, nullptr, 0, priv);
  // Only the upper half changes. The seed in bytes 0 to 31 still yields the same secret scalar and
  // the same nonce.
  std::memcpy(priv + 32, hex(b.pub).data(), 32);
  ed25519_make_signature(sig_odd, nullptr, 0, priv);
  EXPECT_EQ(std::memcmp(sig_good, sig_odd, 32), 0);  // R depends on the seed only
  EXPECT_NE(std::memcmp(sig_good + 32, sig_odd + 32, 32), 0);
}

// Field: bytes -> limbs -> bytes on values around p, with limbs placed
// deliberately unreduced.
TEST(Ed25519Field, ToBytesReducesFully) {
  // All 51 bits of a limb set. p is m51 - 18 in the lowest limb and m51 in the other four, so five
  // m51 limbs are p + 18 and must encode as 0x12.
  const uint64_t m51 = (uint64_t{1} << 51) - 1;
  struct Case {
    const char* name;
    fe in;
    const char* want;
  } cases[] = {
      {"p + 1", {{m51 - 18 + 1, m51, m51, m51, m51}},
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"p - 1", {{m51 - 19, m51, m51, m51, m51}},
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"p", {{m51 - 18, m51, m51, m51, m51}},
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"2^255 - 1", {{m51, m51, m51, m51, m51}},
       "1200000000000000000000000000000000000000000000000000000000000000"},
      {"every limb at the tight bound", {{0x8cccccccccccc, 0x8cccccccccccc, 0x8cccccccccccc,
                                          0x8cccccccccccc, 0x8cccccccccccc}},
       "dfcccccccccc686666666666463333333333339a9999999999d1cccccccccc0c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[32];
    // Limbs at the tight bound exceed 51 bits (0x8cccccccccccc against 2^51 = 0x8000000000000), so
    // their excess has to carry into the next limb before the bytes are packed.
    fe_tobytes(out, &c.in);
    EXPECT_EQ(to_hex(out, 32), c.want);
  }
}

TEST(Ed25519Field, InverseAndArithmetic) {
  // x * x^-1 = 1 and (a - b) + b = a for a few values, through the bytes.
  const char* values[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "0200000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "58666666666666666666666666666666666666666666666666666666666666",
  };
  for (const char* h : values) {
    SCOPED_TRACE(h);
    auto b = hex(h);
    // The bytes are little-endian, so zeros appended to a shorter string are high bytes and leave
    // the value unchanged.
    b.resize(32, 0);
    fe x, inv, prod, d, dt, sum, st, n, nt;
    fe_frombytes_strict(&x, b.data());
    fe_inverse(&inv, &x);
    fe_mul_impl(&prod, &x, &inv);
    uint8_t out[32];
    fe_tobytes(out, &prod);
    EXPECT_EQ(to_hex(out, 32), "0100000000000000000000000000000000000000000000000000000000000000");
    fe_sub(&d, &x, &inv);
    // fe_sub can leave loose limbs and fe_add aborts on limbs above the tight bound, so the
    // difference is carried before inv is added back.
    fe_carry(&dt, &d);
    fe_add(&sum, &dt, &inv);
    fe_carry(&st, &sum);
    fe_tobytes(out, &st);
    EXPECT_EQ(to_hex(out, 32), to_hex(b));
    fe_neg(&n, &x);
    fe_carry(&nt, &n);
    // The limbs of -x + x may hold a multiple of p instead of zeros, so this also needs fe_tobytes
    // to reduce fully.
    fe_add(&sum, &nt, &x);
    fe_carry(&st, &sum);
    fe_tobytes(out, &st);
    EXPECT_EQ(to_hex(out, 32), std::string(64, '0'));
    fe sq, mm;
    // Squaring has a routine of its own and must agree with multiplying x by itself. Bytes are
    // compared because the two may settle on different limbs for one value.
    fe_sq_tt(&sq, &x);
    fe_mul_impl(&mm, &x, &x);
    uint8_t a1[32], a2[32];
    fe_tobytes(a1, &sq);
    fe_tobytes(a2, &mm);
    EXPECT_EQ(std::memcmp(a1, a2, 32), 0);
  }
}

// EXPECT_EXIT runs each statement in a child process and matches the text against its stderr, so
// an abort with status 127 doesn't end the test run.
TEST(Ed25519FieldDeathTest, BoundViolationsAbort) {
  uint8_t high[32] = {0};
  high[31] = 0x80;
  fe f;
  EXPECT_EXIT(fe_frombytes_strict(&f, high), testing::ExitedWithCode(127), "bit 255");
  // This limb is exactly the loose bound: fine for fe_mul_impl, but above the tight bound
  // 0x8cccccccccccc that fe_add demands of its inputs.
  fe loose = {{0x1a666666666664, 0, 0, 0, 0}};
  fe out;
  EXPECT_EXIT(fe_add(&out, &loose, &loose), testing::ExitedWithCode(127), "within bound");
  // One past the loose bound. The other operand sits on the bound, so too_big alone causes the
  // abort.
  fe too_big = {{0x1a666666666665, 0, 0, 0, 0}};
  EXPECT_EXIT(fe_mul_impl(&out, &too_big, &loose), testing::ExitedWithCode(127), "within bound");
}

// Affine (x, y) of an extended point as fully reduced bytes.
void to_affine(const ge_extended& p, uint8_t x[32], uint8_t y[32]) {
  fe recip, fx, fy;
  // One inversion serves both coordinates, and Z must be nonzero for it. Dividing Z out gives the
  // same bytes whichever multiple of (X, Y, Z) stands for the point.
  fe_inverse(&recip, &p.Z);
  fe_mul_impl(&fx, &p.X, &recip);
  fe_mul_impl(&fy, &p.Y, &recip);
  fe_tobytes(x, &fx);
  fe_tobytes(y, &fy);
}

// Takes the point through affine bytes and back, so x and y start from reduced limbs that fe_add
// and fe_sub accept. The sum and difference are carried to tight limbs because the result also
// serves as an operand of ed25519_point_madd.
ge_precomp precomp_of(const ge_extended& p) {
  // (y + x, y - x, 2dxy) of the affine point, computed with the field ops.
  static const auto d2_bytes = hex("59f1b226949bd6eb56b183829a14e00030d1f3eef2808e19e7fcdf56dcd90624");
  uint8_t xb[32], yb[32];
  to_affine(p, xb, yb);
  fe x, y, d2, t, l, xy;
  fe_frombytes_strict(&x, xb);
  fe_frombytes_strict(&y, yb);
  fe_frombytes_strict(&d2, d2_bytes.data());
  ge_precomp q;
  fe_add(&l, &y, &x);
  fe_carry(&q.ypx, &l);
  fe_sub(&l, &y, &x);
  fe_carry(&q.ymx, &l);
  fe_mul_impl(&xy, &x, &y);
  fe_mul_impl(&t, &xy, &d2);
  q.xy2d = t;
  return q;
}

void precomp_bytes(const ge_precomp& q, uint8_t out[96]) {
  fe_tobytes(out, &q.ypx);
  fe_tobytes(out + 32, &q.ymx);
  fe_tobytes(out + 64, &q.xy2d);
}

// The generated table, checked against points computed here with the
// group formulas: [0][0] is B, rows step by 256 (eight doublings) and
// entries within a row by one addition of the row's first point.
TEST(Ed25519Table, EntriesAreMultiplesOfTheBasePoint) {
  const auto by = hex("5866666666666666666666666666666666666666666666666666666666666666");
  const auto bx = hex("1ad5258f602d56c9b2a7259560c72c695cdcd6fd31e2a4c0fe536ecdd3366921");
  ge_extended row_base;
  fe_frombytes_strict(&row_base.X, bx.data());
  fe_frombytes_strict(&row_base.Y, by.data());
  // With Z = 1, X and Y are the affine coordinates, and T must be X * Y to keep xy = T/Z for the
  // additions below.
  row_base.Z = fe{{1, 0, 0, 0, 0}};
  fe_mul_impl(&row_base.T, &row_base.X, &row_base.Y);

  for (int i = 0; i < 32; i++) {
    // step stays at 256^i * B while acc gains one step per turn, so entry [i][j] is (j + 1) *
    // 256^i * B: [2][4] is 5 * 65536 * B.
    const ge_precomp step = precomp_of(row_base);
    ge_extended acc = row_base;
    for (int j = 0; j < 8; j++) {
      SCOPED_TRACE(testing::Message() << "[" << i << "][" << j << "]");
      uint8_t want[96];
      precomp_bytes(precomp_of(acc), want);
      ASSERT_EQ(to_hex(k_ed25519_base_table[i][j], 96), to_hex(want, 96));
      // The selector returns the entry for +(j+1) and its negation for -(j+1).
      ge_precomp sel;
      uint8_t got[96];
      ed25519_table_select(&sel, i, static_cast<int8_t>(j + 1));
      precomp_bytes(sel, got);
      ASSERT_EQ(to_hex(got, 96), to_hex(want, 96));
      ed25519_table_select(&sel, i, static_cast<int8_t>(-(j + 1)));
      precomp_bytes(sel, got);
      // Negating a point turns x into -x, which swaps y + x and y - x, so the first two parts of
      // want are expected crosswise.
      ASSERT_EQ(to_hex(got, 32), to_hex(want + 32, 32));
      ASSERT_EQ(to_hex(got + 32, 32), to_hex(want, 32));
      ge_completed r;
      // On the first turn acc and step are the same point, so this relies on the addition formula
      // also covering doubling. The completed result goes back to extended form because the next
      // addition reads T.
      ed25519_point_madd(&r, &acc, &step);
      ed25519_completed_to_extended(&acc, &r);
    }
    for (int k = 0; k < 8; k++) {
      // Doubling reads no T, so the projective form is enough as its input. The result is still
      // stored as extended because the next row starts adding from it.
      ge_projective p{row_base.X, row_base.Y, row_base.Z};
      ge_completed r;
      ed25519_point_dbl(&r, &p);
      ed25519_completed_to_extended(&row_base, &r);
    }
  }
  ge_precomp zero;
  uint8_t got[96];
  // Digit 0 has no table entry. The selector must give the neutral point (0, 1), so y + x and y -
  // x are both 1 and 2dxy is 0.
  ed25519_table_select(&zero, 5, 0);
  precomp_bytes(zero, got);
  EXPECT_EQ(to_hex(got, 96), "01" + std::string(62, '0') + "01" + std::string(62, '0') + std::string(64, '0'));
}

}  // namespace
