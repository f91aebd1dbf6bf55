// Record sealing and opening against the bare ChaCha20-Poly1305 call they wrap, and the reading
// side of a secure stream (what a drive-share download costs its receiver, the socket aside).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/secure_channel.h"

namespace {

constexpr double kWarmUpSeconds = 0.3;
constexpr int kRepetitions = 5;

engine::CipherKey bench_key() {
  engine::CipherKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

void BM_SealRecord(benchmark::State& state) {
  const std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x5A);
  engine::CipherState st(bench_key());
  for (auto _ : state) benchmark::DoNotOptimize(engine::seal_record(st, plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_OpenRecord(benchmark::State& state) {
  const std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x5A);
  engine::CipherState sender(bench_key());
  const std::vector<std::uint8_t> sealed = engine::seal_record(sender, plain);
  engine::CipherState st(bench_key());
  for (auto _ : state) {
    st.counter = 0;  // the same record again
    benchmark::DoNotOptimize(engine::open_record(st, sealed));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

// One context keyed once, output into a buffer made beforehand: the fastest the library allows.
void BM_RawAeadSeal(benchmark::State& state) {
  const std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::vector<std::uint8_t> out(plain.size() + 16);
  const engine::CipherKey key = bench_key();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  std::uint8_t nonce[12] = {};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    ++counter;
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

// Hands out bytes prepared beforehand, as a socket's receive queue would, and keeps what is
// written to it.
class MemoryStream final : public engine::Stream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> to_read) : left_(to_read) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override {
    const std::size_t n = std::min(dest.size(), left_.size());
    std::memcpy(dest.data(), left_.data(), n);
    left_ = left_.subspan(n);
    return n;
  }
  core::Status write_all(std::span<const std::uint8_t> data) override {
    written.insert(written.end(), data.begin(), data.end());
    return {};
  }
  core::Status set_read_timeout(std::optional<std::chrono::milliseconds>) override { return {}; }
  core::Status set_send_timeout(std::optional<std::chrono::milliseconds>) override { return {}; }
  bool has_waited_for_room() const override { return false; }
  core::Status set_no_delay() override { return {}; }
  core::Status set_keep_alive(std::chrono::milliseconds) override { return {}; }
  core::Result<std::unique_ptr<engine::Stream>> second_handle() override { return core::unsupported("memory"); }
  void shutdown() override {}

  std::vector<std::uint8_t> written;

 private:
  std::span<const std::uint8_t> left_;
};

// 32 MiB in records of the given size read through a secure stream in 256 KiB pieces, as the
// drive-share client reads a download.
void BM_SecureStreamRead(benchmark::State& state) {
  const std::size_t record = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kTotal = 32 << 20;
  const std::vector<std::uint8_t> plain(record, 0x5A);
  MemoryStream wire({});
  engine::CipherState sender(bench_key());
  std::vector<std::uint8_t> buffer;
  for (std::size_t sent = 0; sent < kTotal; sent += record) (void)engine::write_record(sender, wire, plain, buffer);
  std::vector<std::uint8_t> piece(256 * 1024);
  for (auto _ : state) {
    engine::SecureStream stream(std::make_unique<MemoryStream>(wire.written), engine::CipherState(),
                                engine::CipherState(bench_key()));
    std::size_t got = 0;
    for (auto n = stream.read(piece); n.ok() && *n > 0; n = stream.read(piece)) got += *n;
    if (got != kTotal) return state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_SecureStreamRead)->Arg(64 * 1024)->Arg(512 * 1024)->MinWarmUpTime(kWarmUpSeconds)
    ->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

#define RECORD_SIZES(b)                                                         \
  BENCHMARK(b)->Arg(1024)->Arg(64 * 1024)->Arg(512 * 1024)                      \
      ->MinWarmUpTime(kWarmUpSeconds)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)
RECORD_SIZES(BM_SealRecord);
RECORD_SIZES(BM_OpenRecord);
RECORD_SIZES(BM_RawAeadSeal);

}  // namespace
