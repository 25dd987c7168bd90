// The process DRBG seeded through the simulator's random-number service:
// seeding on the first request, the reseed after 4096 generate calls, the
// request pieces, and the app stopping when the service fails.

#include <gtest/gtest.h>

#include <string>

#include "crypto/drbg.h"
#include "internal/mem_testing.h"
#include "socsim/client.h"
#include "sym/testdata/test_util.h"

using socsim::Cpu;
using socsim::client::make_uuid;
using socsim::client::Sim;

namespace {

const char kPort[] = "com.ostrell.keslin.hwrng";

uint64_t requests(Sim &sim) {
  const std::string s = sim.device_state(kPort);
  return std::stoull(s.substr(s.find('=') + 1));
}

bytes drbg_bytes(size_t n) {
  const uint8_t zero[32] = {0};
  bytes out(n);
  drbg_random_bytes(out.data(), n, zero);
  return out;
}

// What the seam gives for the same entropy and calls.
bytes expected(ctr_drbg_state *st, size_t n) {
  const bytes zero(32, 0);
  bytes out(n);
  size_t done = 0;
  bool first = true;
  while (done < n) {
    size_t piece = std::min<size_t>(n - done, CTR_DRBG_MAX_GENERATE);
    EXPECT_EQ(ctr_drbg_generate(st, out.data() + done, piece, first ? zero.data() : nullptr,
                                first ? 32 : 0),
              1);
    first = false;
    done += piece;
  }
  return out;
}

TEST(DrbgService, SeedingReseedingAndRequestPieces) {
  auto sim = Sim::start({.profile_json = "{}"});
  auto client = sim->attach(Cpu::kMain, make_uuid(0x51));
  client->use();
  const bytes once = pattern(48, 9), seed = pattern(48, 1), reseed = pattern(48, 2);
  sim->set_value("hwrng.script", to_hex(once) + to_hex(seed) + to_hex(reseed));
  const uint64_t base = requests(*sim) + 1;

  // A request of 0 bytes neither seeds nor counts.
  drbg_random_bytes(nullptr, 0, bytes(32, 0).data());
  EXPECT_EQ(drbg_process_state(), nullptr);
  EXPECT_EQ(requests(*sim), base - 1);

  // Without memory for the state, a one-time state on the stack serves the
  // request and the next request tries again.
  ctr_drbg_state one_time = {};
  ctr_drbg_instantiate(&one_time, once.data());
  flx_mem_testing_fail_after(0);
  const bytes first = drbg_bytes(24);
  flx_mem_testing_fail_after(-1);
  EXPECT_EQ(first, expected(&one_time, 24));
  EXPECT_EQ(drbg_process_state(), nullptr);
  EXPECT_EQ(requests(*sim), base);

  // The first request seeds from the service.
  ctr_drbg_state model = {};
  ctr_drbg_instantiate(&model, seed.data());
  EXPECT_EQ(drbg_bytes(100), expected(&model, 100));
  ctr_drbg_state *st = drbg_process_state();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(requests(*sim), base + 1);
  EXPECT_EQ(st->calls, 1u);

  // 70,000 bytes: two generates, only the first with additional data.
  EXPECT_EQ(drbg_bytes(70000), expected(&model, 70000));
  EXPECT_EQ(st->calls, 3u);

  // A request that starts at 4095 calls does not reseed; the next does.
  st->calls = 4095;
  EXPECT_EQ(drbg_bytes(32), expected(&model, 32));
  EXPECT_EQ(requests(*sim), base + 1);
  EXPECT_EQ(st->calls, 4096u);
  ctr_drbg_reseed(&model, reseed.data());
  EXPECT_EQ(drbg_bytes(32), expected(&model, 32));
  EXPECT_EQ(requests(*sim), base + 2);
  EXPECT_EQ(st->calls, 1u);

  // A state whose marker changed (a copied state) is reseeded too.
  st->generation = 0;
  drbg_bytes(16);
  EXPECT_EQ(requests(*sim), base + 3);
  EXPECT_EQ(st->generation, 0xc0ffeeu);
}

const char kProfile[] = R"({"apps": [
  {"name": "drbg-app", "binary": "lib/crypto/crypto_drbg_testapp", "cpu": "main",
   "autostart": false, "uuid": "61616161-6161-6161-6161-616161616161", "args": ["40"]}]})";

TEST(DrbgService, AppSeedsFromTheServiceAndStopsWhenItFails) {
  auto sim = Sim::start({.profile_json = kProfile});
  const bytes seed = pattern(48, 3);
  sim->set_value("hwrng.script", to_hex(seed));
  sim->start_app("drbg-app");
  auto st = sim->wait_exit("drbg-app");
  EXPECT_EQ(st.state, "exited");
  EXPECT_EQ(st.code, 0);
  ctr_drbg_state model = {};
  ctr_drbg_instantiate(&model, seed.data());
  EXPECT_NE(sim->log("drbg-app").find(to_hex(expected(&model, 40))), std::string::npos)
      << sim->log("drbg-app");

  for (const char *mode : {"hangup", "oversize"}) {
    SCOPED_TRACE(mode);
    sim->set_fault("hwrng.fail", mode);
    sim->start_app("drbg-app");
    st = sim->wait_exit("drbg-app");
    EXPECT_EQ(st.state, "exited");
    EXPECT_EQ(st.code, 127);
    EXPECT_NE(sim->log("drbg-app").find("keslin_rng_secure_rand(seed"), std::string::npos)
        << sim->log("drbg-app");
  }
}

}  // namespace
