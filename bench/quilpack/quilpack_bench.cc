// Parse and serialise of the largest lockforge request (ImportWrappedKeyRequest,
// ten fields, with its nested KeyParameters and KeyBlob), in bytes per second.
// The parse runs as the client stubs do it: clear, then a partial parse.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pellix/app/lockforge/lockforge.pb.h"

namespace {

namespace lf = pellix::app::lockforge;

// Sizes of a typical wrapped-key import: an RSA-2048 wrapped transport key,
// GCM nonce and tag, an AES-256 key description and a 512-byte key blob.
void Fill(lf::ImportWrappedKeyRequest* r) {
  r->set_field_1(1);
  lf::KeyParameters* params = r->mutable_key_params();
  for (int i = 0; i < 12; ++i) {
    lf::KeyParameter* p = params->add_entries();
    p->set_field_1(0x10000000 | (i + 1));
    if (i % 3 == 0) p->set_field_2(256u << i);
    if (i % 3 == 1) p->set_field_3(0x0123456789ABCDEFull >> i);
    if (i % 3 == 2) p->set_field_4(std::string(16 + i, static_cast<char>('a' + i)));
  }
  r->set_field_3(std::string(256, '\x33'));
  r->set_field_4(std::string(12, '\x44'));
  r->set_field_5(std::string(32, '\x55'));
  r->set_field_6(std::string(96, '\x66'));
  r->set_field_7(std::string(16, '\x77'));
  r->mutable_blob()->set_field_1(std::string(512, '\x88'));
  r->set_field_9(std::string(32, '\x99'));
  r->set_field_10(0xFEDCBA9876543210ull);
}

void BM_SerializeImportWrappedKey(benchmark::State& state) {
  lf::ImportWrappedKeyRequest req;
  Fill(&req);
  std::vector<uint8_t> buf(req.ComputeSize());
  for (auto _ : state) {
    bool ok = quilpack::SerializeMessage(req, buf.data(), static_cast<int32_t>(buf.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
  state.counters["message_bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_SerializeImportWrappedKey);

// The encoding of the filled request.
std::vector<uint8_t> Encoded() {
  lf::ImportWrappedKeyRequest req;
  Fill(&req);
  std::vector<uint8_t> buf(req.ComputeSize());
  if (!quilpack::SerializeMessage(req, buf.data(), static_cast<int32_t>(buf.size()))) buf.clear();
  return buf;
}

// Clear (which deletes the sub-messages) and a partial parse, as the client
// stubs do; with fresh=1 a new object each time instead.
void BM_ParseImportWrappedKey(benchmark::State& state) {
  const std::vector<uint8_t> buf = Encoded();
  if (buf.empty()) {
    state.SkipWithError("serialise failed");
    return;
  }
  const bool fresh = state.range(0) != 0;
  lf::ImportWrappedKeyRequest reused;
  for (auto _ : state) {
    lf::ImportWrappedKeyRequest local;
    lf::ImportWrappedKeyRequest* out = fresh ? &local : &reused;
    out->Clear();
    bool ok = quilpack::ParseMessage(buf.data(), static_cast<int32_t>(buf.size()), out,
                                     quilpack::kParsePartial);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_ParseImportWrappedKey)->ArgName("fresh")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
