// dolvane's services from a main-processor client in one run:
// - AES-256-GCM of a 64 KiB shared-memory buffer through hwaes (in place,
//   the engine model behind it) beside the crypto library's software
//   AES-256-GCM of the same data in this process (target: at most 2x);
// - an IECS encrypt-and-sign of 1 KiB (given receiver key, the device key
//   as sender: three key operations on the coprocessor) beside one raw round
//   trip on the relay, the device's public key (target: at most 8x).
// Prints each median as a multiple of its baseline.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "hwaes.h"
#include "iecs.h"
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"
#include "test_fragments.h"

#include "../common/median_reporter.h"

namespace {

// The constructor attaches one client under each of these two identities. The first opens the IECS
// and kYqp channels, the second the hwaes channel.
constexpr char kTessaroc[] = "74657373-6172-6f63-0000-000000000001";
constexpr char kAesClient[] = "68776165-7363-6c00-0000-000000000001";
constexpr char kYqp[] = "com.ostrell.keslin.zel.yqp";
constexpr uint32_t kBuf = 64 * 1024;
constexpr size_t kClear = 1024;

// The running simulator, its two clients and their open channels, shared by the benchmarks that
// need a service. ok turns true only at the end of the constructor, so a benchmark must check it
// before touching a channel or buf.
struct Session {
  std::unique_ptr<socsim::client::Sim> sim;
  std::unique_ptr<socsim::client::Client> tessaroc, aes;
  handle_t iecs = INVALID_IPC_HANDLE, yqp = INVALID_IPC_HANDLE, hwaes = INVALID_IPC_HANDLE;
  uint8_t *buf = nullptr;
  bool ok = false;

  Session() {
    sim = socsim::client::Sim::start(
        {.profile_json = delivery_test::fragments(
             {"zel-dolvane.json", "kennary.json", "qiv.json", "morvath.json", "morvath-hw.json",
              "sternwold.json", "zelproxy.json", "dolvane.json", "dolvane-hw.json",
              "dolvane-crypt.json"},
             {"morvath", "zelproxy", "dolvane", "sternwold"})});
    // Both services have to be up before a client connects. A timeout returns with ok still false.
    if (!sim->wait_port(socsim::Cpu::kMain, IECS_PORT, 30000) ||
        !sim->wait_port(socsim::Cpu::kZel, "com.ostrell.zel.otp", 30000))
      return;
    socsim::Uuid id;
    socsim::parse_uuid(kTessaroc, &id);
    tessaroc = sim->attach(socsim::Cpu::kMain, id);
    // Selects the client on whose behalf the following calls are made, so it has to come before
    // the connects.
    tessaroc->use();
    if (kipc_connect(&iecs, IECS_PORT) || kipc_connect(&yqp, kYqp)) return;
    socsim::parse_uuid(kAesClient, &id);
    aes = sim->attach(socsim::Cpu::kMain, id);
    aes->use();
    if (kipc_connect(&hwaes, HWAES_PORT)) return;
    buf = (uint8_t *)mmap(nullptr, kBuf, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                          0);
    // Writing every byte also brings the pages into memory before anything is timed. The pattern
    // runs 0, 13, 26 and wraps at 256, so byte 20 is 4.
    for (uint32_t i = 0; i < kBuf; i++) buf[i] = (uint8_t)(i * 13);
    ok = true;
  }

  // One synchronous round trip: send the message with its optional handles, wait without a time
  // limit, then receive. A failed send, wait or receive yields an empty vector, which status_of
  // reports as an error. Replies are limited to 4096 bytes.
  static std::vector<uint8_t> call(handle_t ch, const std::vector<uint8_t> &msg,
                                   handle_t *handles = nullptr, uint32_t nh = 0) {
    ipc_iovec_t iov = {const_cast<uint8_t *>(msg.data()), msg.size()};
    ipc_msg_t m = {1, &iov, nh, handles};
    if (keslin_send_msg(ch, &m) < 0) return {};
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    std::vector<uint8_t> r(4096);
    if (keslin_wait(ch, &ev, INFINITE_TIME) < 0) return {};
    int n = kipc_recv1(ch, 8, r.data(), (uint32_t)r.size());
    r.resize(n < 0 ? 0 : n);
    return r;
  }
};

// Starts the simulator on first use and keeps the one session for the whole run. The object is
// never deleted, so nothing is torn down at exit. A failed start is kept as well, and later
// benchmarks then skip instead of trying again.
Session &session() {
  static Session *s = new Session();
  return *s;
}

// The status is the little-endian word at offset 4. A reply under 8 bytes, including the empty one
// from a failed call, becomes all ones and so can never pass for the success value 0.
uint32_t status_of(const std::vector<uint8_t> &r) { return r.size() >= 8 ? iecs_le32(&r[4]) : ~0u; }

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};

// The baseline for the hwaes case. The key is set up once outside the loop, so only sealing is
// timed, and out has 16 bytes more than the input for the tag.
void BM_SoftwareGcm64KiB(benchmark::State &state) {
  std::vector<uint8_t> in(kBuf, 0x5a), out(kBuf + 16);
  aead_ctx ctx;
  memset(&ctx, 0, sizeof(ctx));
  if (!aead_setup(&ctx, aes_256_gcm_aead_method(), kKey, 32, 0))
    return state.SkipWithError("setup");
  for (auto _ : state) {
    size_t n;
    if (!aead_seal(&ctx, out.data(), &n, out.size(), kIv, 12, in.data(), in.size(), nullptr, 0))
      return state.SkipWithError("seal");
    benchmark::DoNotOptimize(out.data());
  }
  aead_release(&ctx);
  state.SetBytesProcessed((int64_t)state.iterations() * kBuf);
}
// Five repetitions make the benchmark library compute a median, which is the value MedianReporter
// keeps in that case; the single runs are ignored.
BENCHMARK(BM_SoftwareGcm64KiB)->UseRealTime()->MinTime(0.5)->Repetitions(5);

// {offset, length, shm index, 0}
void put_desc(std::vector<uint8_t> &m, size_t at, uint64_t off, uint64_t len, uint32_t shm) {
  iecs_put_le64(&m[at], off);
  iecs_put_le64(&m[at + 8], len);
  iecs_put_le32(&m[at + 16], shm);
}

void BM_HwaesGcm64KiBShm(benchmark::State &state) {
  Session &s = session();
  if (!s.ok) return state.SkipWithError("no session");
  // The session is shared and another benchmark may have selected the other client, so the owner
  // of the hwaes channel is selected again.
  s.aes->use();
  // The request is laid out as header, one shared-memory descriptor, 32 key bytes and 12 IV bytes.
  // hdr is thus the offset of the key, and hdr + 32 that of the IV.
  const size_t hdr = HWAES_REQ_HDR_SIZE + HWAES_SHM_DESC_SIZE;
  std::vector<uint8_t> m(hdr + 32 + 12, 0);
  iecs_put_le32(&m[0], HWAES_CMD_CRYPT);
  // Descriptors sit 24 bytes apart from offset 8. The slots at 56 and 104 are not written and stay
  // zero.
  put_desc(m, 8, hdr, 32, HWAES_INLINE);          // key
  put_desc(m, 32, hdr + 32, 12, HWAES_INLINE);    // iv
  put_desc(m, 80, 0, kBuf, 0);                    // text_in
  // Input and output name the same range of the same buffer, so each iteration encrypts what the
  // previous one left there.
  put_desc(m, 128, 0, kBuf, 0);                   // text_out, in place
  // Offset 8 is just behind the status word that status_of reads at 4.
  put_desc(m, 152, 8, 16, HWAES_INLINE);          // tag_out in the reply
  iecs_put_le32(&m[HWAES_REQ_MODE], HWAES_MODE_GCM);
  iecs_put_le32(&m[HWAES_REQ_NUM_HANDLES], 1);
  iecs_put_le32(&m[HWAES_REQ_ENCRYPT], 1);
  // The one shared-memory descriptor, directly behind the header. Its size covers the whole
  // buffer, and index 0 in the text descriptors refers to it.
  iecs_put_le64(&m[HWAES_REQ_HDR_SIZE], kBuf);
  iecs_put_le32(&m[HWAES_REQ_HDR_SIZE + 8], 1);
  memcpy(&m[hdr], kKey, 32);
  memcpy(&m[hdr + 32], kIv, 12);
  // The handle is made once and sent with each request, so creating it is not timed.
  long h = keslin_memref_create(s.buf, kBuf, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
  if (h < 0) return state.SkipWithError("memref");
  handle_t hh = (handle_t)h;
  for (auto _ : state)
    if (status_of(Session::call(s.hwaes, m, &hh, 1)) != 0)
      return state.SkipWithError("hwaes failed");
  keslin_close(hh);
  state.SetBytesProcessed((int64_t)state.iterations() * kBuf);
}
// Wall-clock time is needed because the thread spends much of a request waiting for the service,
// which CPU time would leave out.
BENCHMARK(BM_HwaesGcm64KiBShm)->UseRealTime()->MinTime(0.5)->Repetitions(5);

// The baseline for the IECS case: a 12-byte request of three little-endian words, sent over the
// kYqp channel. Only the status of the reply is looked at.
void BM_RelayRoundTrip(benchmark::State &state) {
  Session &s = session();
  if (!s.ok) return state.SkipWithError("no session");
  s.tessaroc->use();
  std::vector<uint8_t> m(12);
  iecs_put_le32(&m[0], 1);
  iecs_put_le32(&m[4], 32);
  iecs_put_le32(&m[8], 2);
  for (auto _ : state)
    if (status_of(Session::call(s.yqp, m)) != 0) return state.SkipWithError("relay failed");
}
BENCHMARK(BM_RelayRoundTrip)->UseRealTime()->MinTime(0.5)->Repetitions(5);

void BM_IecsEncryptSign1KiB(benchmark::State &state) {
  Session &s = session();
  if (!s.ok) return state.SkipWithError("no session");
  s.tessaroc->use();
  // The receiver: the P-256 generator (a valid public key of private key 1).
  static const uint8_t g[64] = {
      0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63,
      0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1,
      0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96, 0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f,
      0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57,
      0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};
  // The whole message is filled with the payload byte first and the header cleared afterwards, so
  // header fields not set below are zero.
  std::vector<uint8_t> m(IECS_REQ_HDR_SIZE + kClear, 0x3c);
  memset(m.data(), 0, IECS_REQ_HDR_SIZE);
  iecs_put_le32(&m[0], IECS_CMD_ENCRYPT_SIGN);
  // Marks the receiver key as present. The key itself is the 64 bytes of g, X followed by Y, each
  // 32 bytes big-endian.
  iecs_put_le32(&m[IECS_REQ_HAS_KEY_A], 1);
  memcpy(&m[IECS_REQ_KEY_A], g, 64);
  iecs_put_le32(&m[IECS_REQ_PAYLOAD_LEN], kClear);
  for (auto _ : state)
    if (status_of(Session::call(s.iecs, m)) != 0) return state.SkipWithError("iecs failed");
}
BENCHMARK(BM_IecsEncryptSign1KiB)->UseRealTime()->MinTime(0.5)->Repetitions(5);

// Prints one median and its multiple of the baseline: 300000 ns against 200000 ns shows as 1.50x.
// If either benchmark was filtered out or failed, there is no entry and no line; the last test
// also prevents a division by zero. The target is only printed, not enforced.
void ratio(const MedianReporter &r, const char *name, const char *base, double target) {
  auto a = r.ns_.find(name), b = r.ns_.find(base);
  if (a == r.ns_.end() || b == r.ns_.end() || b->second <= 0) return;
  printf("  %-24s %10.0f ns  %6.2fx %s (target at most %.0fx)\n", name, a->second,
         a->second / b->second, base, target);
}

}  // namespace

int main(int argc, char **argv) {
  MedianReporter reporter;
  // This has to finish before the ratios are printed, since the medians are collected while the
  // benchmarks report.
  run_benchmarks(&argc, argv, &reporter);
  printf("\nmedians:\n");
  // The names are those of the benchmark functions, without the suffixes for time and repetitions
  // shown in the table, because MedianReporter files its results under function_name.
  ratio(reporter, "BM_HwaesGcm64KiBShm", "BM_SoftwareGcm64KiB", 2);
  ratio(reporter, "BM_IecsEncryptSign1KiB", "BM_RelayRoundTrip", 8);
  benchmark::Shutdown();
  return 0;
}
