// The coprocessor's build of the layer derivation over a recording platform.
#include "dice_zel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One recorded platform call; the fields that its op does not use keep their defaults. Contents
// are copied at call time because the flow wipes its buffers afterwards. The raw pointers serve to
// compare addresses and must not be dereferenced, since they may refer to locals of a call that
// has returned.
struct Call {
  std::string op;  // "hash", "kdf", "cert", "clear"
  Bytes input;     // hash input, or the KDF key
  const void* in = nullptr;
  Bytes salt, info;
  size_t length = 0;          // KDF output length, or the cleared size
  const void* out = nullptr;  // where the output went, or what was cleared
  Bytes subject_seed, authority_seed;
  size_t cert_size = 0;
  const uint8_t* cert = nullptr;
  size_t* cert_len = nullptr;
  const dice_input_values* inputs = nullptr;
};

}  // namespace

// Completes the type that the header only declares, so it has to stand outside the unnamed
// namespace to be the same type.
struct dice_zel_ctx {
  std::vector<Call> calls;
  int fail_at = -1;  // index of the hash or KDF call that fails
  // Counts hash and KDF calls together; certificate and clear calls do not advance it.
  int operations = 0;
  int cert_result = DICE_OK;
  size_t cert_len = 7;
};

namespace {

// Compares the index before the increment, so fail_at = 0 hits the first call and -1 hits none.
// Afterwards operations holds the call's number counted from 1, which the fakes use as their fill
// value.
bool fails(dice_zel_ctx* ctx) { return ctx->operations++ == ctx->fail_at; }

}  // namespace

// Hash: 64 bytes of the call number; KDF: bytes of 0x40 + the call number.
int dice_zel_hash(dice_zel_ctx* ctx, const uint8_t* input, size_t input_size, uint8_t* output) {
  Call c;
  c.op = "hash";
  c.input.assign(input, input + input_size);
  c.in = input;
  c.out = output;
  ctx->calls.push_back(c);
  // 5 is not the result the failure test expects, so that test also shows that the flow maps a
  // hash error to DICE_PLATFORM_ERROR instead of passing it on.
  if (fails(ctx)) return 5;
  std::memset(output, ctx->operations, DICE_HASH_SIZE);
  return 0;
}

int dice_zel_kdf(dice_zel_ctx* ctx, size_t length, const uint8_t* key, size_t key_size,
                 const uint8_t* salt, size_t salt_size, const uint8_t* info, size_t info_size,
                 uint8_t* output) {
  Call c;
  c.op = "kdf";
  c.length = length;
  c.input.assign(key, key + key_size);
  c.salt.assign(salt, salt + salt_size);
  c.info.assign(info, info + info_size);
  c.out = output;
  ctx->calls.push_back(c);
  if (fails(ctx)) return DICE_PLATFORM_ERROR;
  // The fill identifies the call: after two hashes the first KDF is operation 3 and writes 0x43.
  // The offset keeps KDF output distinct from hash output.
  std::memset(output, 0x40 + ctx->operations, length);
  return 0;
}

// Leaves the certificate buffer untouched, so tests may pass a null buffer with a nonzero size.
// The length is written without a null check, so the flow must supply a place for it even when its
// caller gave none.
int dice_build_template_cert(dice_zel_ctx* ctx, const uint8_t* subject_seed,
                             const uint8_t* authority_seed, const dice_input_values* inputs,
                             size_t cert_size, uint8_t* cert, size_t* cert_actual_size) {
  Call c;
  c.op = "cert";
  c.subject_seed.assign(subject_seed, subject_seed + DICE_SEED_SIZE);
  c.authority_seed.assign(authority_seed, authority_seed + DICE_SEED_SIZE);
  c.inputs = inputs;
  c.cert_size = cert_size;
  c.cert = cert;
  c.cert_len = cert_actual_size;
  ctx->calls.push_back(c);
  *cert_actual_size = ctx->cert_len;
  return ctx->cert_result;
}

void dice_clear_memory(dice_zel_ctx* ctx, size_t size, void* buffer) {
  Call c;
  c.op = "clear";
  c.length = size;
  c.out = buffer;
  ctx->calls.push_back(c);
  // The memory is really zeroed as well as recorded, so tests can check the contents of the next
  // CDIs after a failure.
  std::memset(buffer, 0, size);
}

namespace {

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs one layer over the recording context. The inputs are filled with different bytes so that a
// swapped or missing part shows up in the recorded hash input. config_type stays 0, which selects
// the inline configuration.
class DiceZelFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < 64; i++) {
      in.code_hash[i] = 0xc0;
      in.config_inline[i] = 0xc1;
      in.auth_hash[i] = 0xa0;
      in.hidden[i] = 0xd0;
    }
    in.mode = 0x1302;  // only the low byte counts
    std::memset(cdi_attest, 0x11, sizeof(cdi_attest));
    std::memset(cdi_seal, 0x22, sizeof(cdi_seal));
  }

  int derive(size_t cap, uint8_t* buf, size_t* len) {
    return dice_layer_derive(&ctx, cdi_attest, cdi_seal, &in, cap, buf, len, next_attest,
                             next_seal);
  }

  // The pointers refer into ctx.calls, so they hold only until another platform call is recorded
  // or ctx is replaced.
  std::vector<const Call*> of(const char* op) const {
    std::vector<const Call*> r;
    for (const auto& c : ctx.calls) {
      if (c.op == op) r.push_back(&c);
    }
    return r;
  }

  // Asks for the exact address and size, so wiping part of a buffer does not count. It says
  // nothing about when the wipe happened.
  bool cleared(const void* p, size_t n) const {
    for (const auto& c : ctx.calls) {
      if (c.op == "clear" && c.out == p && c.length == n) return true;
    }
    return false;
  }

  dice_zel_ctx ctx;
  dice_input_values in = {};
  uint8_t cdi_attest[32], cdi_seal[32];
  uint8_t next_attest[32], next_seal[32];
  uint8_t cert[600];
  size_t cert_len = 0;
};

TEST_F(DiceZelFlow, PlatformCallsOfOneLayer) {
  ASSERT_EQ(derive(sizeof(cert), cert, &cert_len), DICE_OK);
  EXPECT_EQ(cert_len, 7u);

  const auto hashes = of("hash");
  const auto kdfs = of("kdf");
  const auto certs = of("cert");
  ASSERT_EQ(hashes.size(), 2u);
  ASSERT_EQ(kdfs.size(), 4u);
  ASSERT_EQ(certs.size(), 1u);

  // Code hash, configuration, authority hash, mode byte and hidden value, in this order: 4 * 64 +
  // 1 = 257 bytes. The mode 0x1302 is cut to 0x02.
  EXPECT_EQ(hashes[0]->input, concat({filled(64, 0xc0), filled(64, 0xc1), filled(64, 0xa0),
                                      {0x02}, filled(64, 0xd0)}));
  // The sealing input leaves out code and configuration, 64 + 1 + 64 = 129 bytes, so the sealing
  // CDI does not change when only those do.
  EXPECT_EQ(hashes[1]->input, concat({filled(64, 0xa0), {0x02}, filled(64, 0xd0)}));

  const Bytes asym(DICE_ASYM_SALT, DICE_ASYM_SALT + 64);
  struct {
    size_t length;
    Bytes key, salt, info;
  } want[] = {
      {32, filled(32, 0x11), filled(64, 1), text("CDI_Attest")},
      {32, filled(32, 0x22), filled(64, 2), text("CDI_Seal")},
      {32, filled(32, 0x11), asym, text("Key Pair")},   // authority, from the current CDI
      {32, filled(32, 0x43), asym, text("Key Pair")},   // subject, from the next CDI
  };
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kdfs[i]->length, want[i].length);
    EXPECT_EQ(kdfs[i]->input, want[i].key);
    EXPECT_EQ(kdfs[i]->salt, want[i].salt);
    EXPECT_EQ(kdfs[i]->info, want[i].info);
  }
  EXPECT_EQ(kdfs[0]->out, next_attest);
  EXPECT_EQ(kdfs[1]->out, next_seal);
  EXPECT_EQ(Bytes(next_attest, next_attest + 32), filled(32, 0x43));
  EXPECT_EQ(Bytes(next_seal, next_seal + 32), filled(32, 0x44));

  // The two seed derivations are operations 5 and 6. The different fills would expose authority
  // and subject passed in the wrong order.
  EXPECT_EQ(certs[0]->authority_seed, filled(32, 0x45));
  EXPECT_EQ(certs[0]->subject_seed, filled(32, 0x46));
  EXPECT_EQ(certs[0]->inputs, &in);
  EXPECT_EQ(certs[0]->cert_size, sizeof(cert));
  EXPECT_EQ(certs[0]->cert, cert);
  EXPECT_EQ(certs[0]->cert_len, &cert_len);

  // Every secret buffer is cleared through the platform, after its last use.
  const auto clears = of("clear");
  // The sizes are those of the two hash inputs above, so the whole assembled input has to be wiped
  // in one call.
  EXPECT_TRUE(cleared(hashes[0]->in, 257));
  EXPECT_TRUE(cleared(hashes[1]->in, 129));
  EXPECT_TRUE(cleared(hashes[0]->out, 64));
  EXPECT_TRUE(cleared(hashes[1]->out, 64));
  EXPECT_TRUE(cleared(kdfs[2]->out, 32));
  EXPECT_TRUE(cleared(kdfs[3]->out, 32));
  EXPECT_EQ(clears.size(), 6u) << "the next CDIs stay on success";
  EXPECT_EQ(ctx.calls.back().op, "clear");
  // Two hashes, four KDFs and one certificate take indexes 0 to 6, so the first clear is at 7.
  EXPECT_EQ(ctx.calls[7].op, "clear") << "clears only after the certificate";
}

TEST_F(DiceZelFlow, DescriptorIsHashedIntoTheInput) {
  const uint8_t desc[] = {0xa1, 0x01, 0x02};
  in.config_type = DICE_CONFIG_TYPE_DESCRIPTOR;
  in.config_desc = desc;
  in.config_desc_size = sizeof(desc);
  ASSERT_EQ(derive(0, nullptr, nullptr), DICE_OK);
  const auto hashes = of("hash");
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[0]->input, Bytes(desc, desc + 3));
  // The descriptor's hash, filled with 1 as the first operation, takes the 64 bytes after the code
  // hash where the inline configuration would be.
  EXPECT_EQ(Bytes(hashes[1]->input.begin() + 64, hashes[1]->input.begin() + 128), filled(64, 1));
}

TEST_F(DiceZelFlow, NoCertificateArgumentsNoKeyWork) {
  ASSERT_EQ(derive(0, nullptr, nullptr), DICE_OK);
  EXPECT_EQ(of("kdf").size(), 2u);
  EXPECT_TRUE(of("cert").empty());
  // Any one of the three asks for the certificate.
  for (int which = 0; which < 3; which++) {
    SCOPED_TRACE(which);
    // A fresh context drops the calls of the previous round, so the count of one below belongs to
    // this round.
    ctx = dice_zel_ctx();
    ASSERT_EQ(derive(which == 0 ? 16 : 0, which == 1 ? cert : nullptr,
                     which == 2 ? &cert_len : nullptr),
              DICE_OK);
    ASSERT_EQ(of("cert").size(), 1u);
    // For the first two cases the caller passed no length pointer, yet the operation writes
    // through it, so the flow has to substitute its own.
    EXPECT_NE(of("cert")[0]->cert_len, nullptr);
  }
}

TEST_F(DiceZelFlow, InvalidConfigurationBeforeAnyWork) {
  for (uint32_t type : {1u, 2u, 0xffffffffu}) {
    SCOPED_TRACE(type);
    ctx = dice_zel_ctx();
    in.config_type = type;
    in.config_desc = nullptr;
    EXPECT_EQ(derive(sizeof(cert), cert, &cert_len), DICE_INVALID_INPUT);
    // Not even a clear is recorded, so the check has to come before any platform call.
    EXPECT_TRUE(ctx.calls.empty());
  }
}

// A failure of each hash and KDF in turn: result 3, no later operation, every
// secret cleared, the next CDIs too.
TEST_F(DiceZelFlow, PlatformFailureAtEachStep) {
  // The six steps are the two hashes and four KDFs of a layer with inline configuration and a
  // certificate.
  for (int step = 0; step < 6; step++) {
    SCOPED_TRACE(step);
    ctx = dice_zel_ctx();
    ctx.fail_at = step;
    // Filled with a nonzero byte so that the zeros checked below can only come from the flow, also
    // when the failure comes before either CDI was derived.
    std::memset(next_attest, 0x99, 32);
    std::memset(next_seal, 0x99, 32);
    EXPECT_EQ(derive(sizeof(cert), cert, &cert_len), DICE_PLATFORM_ERROR);
    EXPECT_EQ(ctx.operations, step + 1) << "went on after the failure";
    EXPECT_TRUE(of("cert").empty());
    EXPECT_TRUE(cleared(next_attest, 32));
    EXPECT_TRUE(cleared(next_seal, 32));
    EXPECT_EQ(Bytes(next_attest, next_attest + 32), filled(32, 0));
    // The six buffers cleared on success plus the two next CDIs. The count is the same at each
    // step, so buffers not yet filled are cleared too.
    EXPECT_EQ(of("clear").size(), 8u);
  }
}

TEST_F(DiceZelFlow, CertificateResultPassesThrough) {
  struct {
    int from_cert, want;
  } cases[] = {{DICE_BUFFER_TOO_SMALL, DICE_BUFFER_TOO_SMALL},
               {DICE_INVALID_INPUT, DICE_INVALID_INPUT},
               {DICE_PLATFORM_ERROR, DICE_PLATFORM_ERROR},
               {42, DICE_PLATFORM_ERROR},
               {-1, DICE_PLATFORM_ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_cert);
    ctx = dice_zel_ctx();
    ctx.cert_result = c.from_cert;
    ctx.cert_len = 542;
    EXPECT_EQ(derive(100, cert, &cert_len), c.want);
    EXPECT_EQ(cert_len, 542u) << "the needed size comes from the certificate operation";
    EXPECT_TRUE(cleared(next_attest, 32));
    EXPECT_TRUE(cleared(next_seal, 32));
  }
}

TEST(DiceZelCertId, KdfOfTheKeyWithTopBitCleared) {
  dice_zel_ctx ctx;
  uint8_t key[96];
  std::memset(key, 0x77, sizeof(key));
  uint8_t id[DICE_ID_SIZE];
  ASSERT_EQ(dice_derive_cert_id(&ctx, key, sizeof(key), id), DICE_OK);
  ASSERT_EQ(ctx.calls.size(), 1u);
  const Call& c = ctx.calls[0];
  EXPECT_EQ(c.length, 20u);
  EXPECT_EQ(c.input, filled(96, 0x77));
  EXPECT_EQ(c.salt, Bytes(DICE_ID_SALT, DICE_ID_SALT + 64));
  EXPECT_EQ(c.info, text("ID"));
  // The first operation fills with 0x41, whose top bit is already clear, so masking leaves it
  // unchanged.
  EXPECT_EQ(id[0], 0x41 & 0x7f);
  EXPECT_EQ(id[19], 0x41);

  dice_zel_ctx high;
  // The call raises the count to 0x40, and 0x40 + 0x40 = 0x80. Only the first byte loses its top
  // bit: id[0] becomes 0x00 while id[1] stays 0x80.
  high.operations = 0x3f;  // the fake KDF then fills with 0x80
  ASSERT_EQ(dice_derive_cert_id(&high, key, 32, id), DICE_OK);
  EXPECT_EQ(id[0], 0x00);
  EXPECT_EQ(id[1], 0x80);

  dice_zel_ctx failing;
  failing.fail_at = 0;
  EXPECT_EQ(dice_derive_cert_id(&failing, key, 32, id), DICE_PLATFORM_ERROR);
}

}  // namespace
