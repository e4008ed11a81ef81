// The rendezvous client on loopback: 200 sequential authenticated calls
// against the stand-in service (median call and TLS handshakes counted at
// the service), and the sealed sync record beside bare XChaCha20-Poly1305.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "support/standin.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/account/sync_crypto.hpp"
#include "tamba-core/service/server/client.hpp"
#include "tamba-crypto/xaead.hpp"

namespace {

using namespace tamba;
namespace json = boost::json;

// Blocks the calling thread on the core runtime's executor until the task ends, so no two calls
// made through it here overlap.
template <class T>
T run(core::rt::Task<T> task) {
  return core::rt::block_on(core::rt::core_runtime().executor(), std::move(task));
}

void BM_AuthenticatedCalls(benchmark::State& state) {
  auto standin = tamba::testing::StandIn::python("standins/rendezvous.py");
  std::string pem;
  // The service hands over its CA certificate as a path in the preamble: a line "CA /tmp/ca.pem"
  // loses its first three characters and the file at /tmp/ca.pem is read whole. Without such a
  // line pem stays empty.
  for (const auto& line : standin.preamble()) {
    if (line.rfind("CA ", 0) == 0) {
      std::ifstream in(line.substr(3));
      std::stringstream s;
      s << in.rdbuf();
      pem = s.str();
    }
  }
  std::string base = "https://127.0.0.1:" + std::to_string(standin.port());
  auto client = core::server::ServerClient::create(
      base, "", crypto::identity_generate(), 1, {},
      core::server::ServerClientOptions{&core::rt::system_clock(), pem});
  // The token is obtained before the loop, so this first request is not among the samples. On
  // failure the function returns without entering the loop.
  if (!run(client->ensure_token()).ok()) {
    state.SkipWithError("no token");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = run(client->call("POST", "/v1/pairings", json::value(json::object{{"peer_id", "P"}})));
    // Each call is timed by hand because a median needs the separate samples, while the framework
    // keeps only a total.
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!r.ok()) state.SkipWithError("call failed");
  }
  std::sort(micros.begin(), micros.end());
  // With 200 sorted samples this takes index 100, the upper of the two middle values. The empty
  // case gives 0 instead of reading past the end.
  state.counters["median_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  // The counters are read through a separate client after the last timed call, so this request is
  // in neither the samples nor the loop's time. If it fails, the handshakes counter is just absent
  // from the report.
  auto admin = core::http::HttpClient::create(
      core::http::HttpOptions{std::chrono::milliseconds(10'000), {}, pem, {}});
  auto stats = run(admin->send(core::http::HttpRequest{
      "GET", base + "/__stats", {}, std::nullopt, std::nullopt, std::nullopt}));
  if (stats.ok())
    state.counters["handshakes"] = json::parse(stats->body).at("connections").to_number<double>();
}
// The iteration count is fixed because the handshake counter is a total: it can be compared
// between runs only if each makes the same number of calls.
BENCHMARK(BM_AuthenticatedCalls)->Iterations(200)->Unit(benchmark::kMicrosecond);

// A sync record whose JSON text is about 64 KiB.
core::service_records::SyncData record_64k() {
  core::service_records::SyncData data;
  // The whole record is serialised again on each pass to learn its size, so this is slow and
  // belongs outside timed loops. The text ends at 65536 bytes or more, past it by less than one
  // added entry.
  while (core::service_records::sync_data_to_json(data).size() < 64 * 1024) {
    // Taken before the push, so the entries are numbered from 0 and each has its own id and name.
    auto n = std::to_string(data.computers.size());
    data.computers.push_back({"DEVICE" + n, "computer number " + n, 1, std::string(43, 'e'),
                              std::string(43, 'x'), "192.168.1.20:4242", 1'700'000'000'000});
  }
  return data;
}

// A constant key, so what one call seals another can open with a key built afresh.
crypto::Secret32 bench_key() {
  std::array<std::uint8_t, 32> k{};
  k.fill(7);
  return crypto::Secret32(k);
}

void BM_SyncBlobSeal(benchmark::State& state) {
  auto data = record_64k();
  auto key = bench_key();
  for (auto _ : state) benchmark::DoNotOptimize(core::account::sync_blob_encrypt(key, data));
  // The rate counts bytes of JSON text, not of the sealed blob, which puts it on the same scale as
  // the cipher and JSON benchmarks below.
  state.SetBytesProcessed(static_cast<std::int64_t>(
      state.iterations() * core::service_records::sync_data_to_json(data).size()));
}
BENCHMARK(BM_SyncBlobSeal);

void BM_SyncBlobOpen(benchmark::State& state) {
  auto data = record_64k();
  auto key = bench_key();
  auto blob = core::account::sync_blob_encrypt(key, data);
  for (auto _ : state) benchmark::DoNotOptimize(core::account::sync_blob_decrypt(key, blob));
  // The 40 bytes taken off are the 24-byte nonce and the 16-byte tag, leaving the length of the
  // text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (blob.size() - 40)));
}
BENCHMARK(BM_SyncBlobOpen);

// The sealing step alone, through the library's cipher wrapper: what the
// record's JSON costs is the gap between these and the two above.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  // The span borrows the string's bytes, so the string must outlive every use of it.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void BM_SyncAeadSeal(benchmark::State& state) {
  auto text = core::service_records::sync_data_to_json(record_64k());
  auto key = bench_key();
  std::array<std::uint8_t, crypto::kXNonceSize> nonce{};
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    randombytes_buf(nonce.data(), nonce.size());
    // Lays out nonce, text, then room for the tag. The vector keeps its capacity between
    // iterations, so after the first one this costs copying but no new allocation.
    out.assign(nonce.begin(), nonce.end());
    out.insert(out.end(), text.begin(), text.end());
    out.resize(out.size() + crypto::kXTagSize);
    // The subspan skips the nonce, which travels in the clear, and covers the text plus the tag's
    // room. The temporary label string lives until the end of this statement, long enough for the
    // span made from it.
    crypto::xaead_seal_in_place(std::span(out).subspan(crypto::kXNonceSize), key, nonce,
                                bytes_of(std::string(core::account::kSyncBlobLabel)));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SyncAeadSeal);

void BM_SyncAeadOpen(benchmark::State& state) {
  auto text = core::service_records::sync_data_to_json(record_64k());
  auto key = bench_key();
  std::array<std::uint8_t, crypto::kXNonceSize> nonce{};
  std::vector<std::uint8_t> sealed;
  const std::string label(core::account::kSyncBlobLabel);
  // Here the buffer holds only text and tag; the nonce is passed beside it. It is sealed once and
  // opened on every iteration, so the loop relies on opening leaving these bytes unchanged.
  sealed.assign(text.begin(), text.end());
  sealed.resize(sealed.size() + crypto::kXTagSize);
  crypto::xaead_seal_in_place(sealed, key, nonce, bytes_of(label));
  for (auto _ : state) {
    auto plain = crypto::xaead_open(key, nonce, sealed, bytes_of(label));
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SyncAeadOpen);

// The record's JSON alone, both ways: with the two above, the split of
// the sealed record's cost between its text and its cipher.
void BM_SyncJsonWrite(benchmark::State& state) {
  auto data = record_64k();
  // Kept outside the loop because each text dies with its iteration; the record does not change,
  // so the last size holds for all of them.
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = core::service_records::sync_data_to_json(data);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SyncJsonWrite);

void BM_SyncJsonRead(benchmark::State& state) {
  auto text = core::service_records::sync_data_to_json(record_64k());
  for (auto _ : state) {
    // The text is made once before the loop, so only parsing is timed.
    auto data = core::service_records::sync_data_from_json(bytes_of(text));
    if (!data.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SyncJsonRead);

// The reference: libsodium alone over the same plaintext.
void BM_BareXChaChaSeal(benchmark::State& state) {
  auto text = core::service_records::sync_data_to_json(record_64k());
  auto key = bench_key();
  std::vector<std::uint8_t> out(text.size() + 16);
  std::uint8_t nonce[24] = {};
  for (auto _ : state) {
    randombytes_buf(nonce, sizeof nonce);
    unsigned long long n = 0;
    // The 20 is the label's length without its terminating zero. The null pointer after it is the
    // secret nonce argument, which this construction does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data(), &n, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
        reinterpret_cast<const std::uint8_t*>("quorlet/sync-blob/v1"), 20, nullptr, nonce,
        key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareXChaChaSeal);

void BM_BareXChaChaOpen(benchmark::State& state) {
  auto text = core::service_records::sync_data_to_json(record_64k());
  auto key = bench_key();
  std::vector<std::uint8_t> sealed(text.size() + 16), plain(text.size());
  std::uint8_t nonce[24] = {};
  unsigned long long n = 0;
  // Sealed once outside the loop. Opening must be given the same label, nonce and key, or the tag
  // check fails and the call returns nonzero.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data(), &n, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
      reinterpret_cast<const std::uint8_t*>("quorlet/sync-blob/v1"), 20, nullptr, nonce,
      key.data());
  for (auto _ : state) {
    unsigned long long m = 0;
    // Decrypts into a buffer allocated before the loop, so no allocation is timed.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), &m, nullptr, sealed.data(), sealed.size(),
            reinterpret_cast<const std::uint8_t*>("quorlet/sync-blob/v1"), 20, nonce,
            key.data()) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareXChaChaOpen);

}  // namespace
