// Throughput of the proof-of-space kernels per variant, each beside an anchor
// measured in the same run:
//   ChaCha8 keystream bytes/s      vs OpenSSL's ChaCha20 keystream bytes/s;
//   BLAKE3 one-block compressions/s vs b3sum --num-threads 1 on a large file
//                                     (bytes/s / 64; skipped without b3sum);
//   f2..f7 pairs/s                   vs the bare BLAKE3 kernel of the same tier.
// Variants the processor lacks are skipped.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

#include "pos/blake3_block.h"
#include "pos/chacha8.h"
#include "pos/cpu_features.h"
#include "pos/fx.h"

namespace {

using namespace pos;

// Measures each proof-of-space kernel tier beside an anchor: every Tier row pairs a ChaCha8 and a
// BLAKE3 kernel with the feature bits they need, and register_all turns each row into chacha8,
// blake3_one_block and f2..f7 benchmarks next to the OpenSSL and b3sum anchors. hash_needs gates
// the bare kernels, fx_needs is added for the f-functions, and fx_features selects the pack and
// unpack variants. Every benchmark body first checks its needs with has and skips when the
// processor lacks them. Registration runs from a namespace-scope initializer, so it is done before
// BENCHMARK_MAIN's main runs the benchmarks.
struct Tier {
    const char* name;
    CPUFeatures hash_needs;
    CPUFeatures fx_needs;
    ChaCha8BlocksFn chacha8;
    Blake3OneBlockFn blake3;
    CPUFeatures fx_features;
};

// The scalar row needs no features, so it is never skipped and is the baseline on every processor.
const Tier tiers[] = {
    {"scalar", 0, 0, chacha8_blocks_x16_scalar, blake3_one_block_x16_scalar, cpu_sse2},
    {"ssse3", cpu_ssse3, cpu_ssse3, chacha8_blocks_x16_ssse3, blake3_one_block_x16_ssse3, cpu_ssse3},
    {"avx2", cpu_avx2, cpu_avx2, chacha8_blocks_x16_avx2, blake3_one_block_x16_avx2, cpu_ssse3 | cpu_avx2},
    {"avx512", cpu_avx512f, cpu_avx512bw, chacha8_blocks_x16_avx512, blake3_one_block_x16_avx512,
     cpu_ssse3 | cpu_avx2 | cpu_avx512f | cpu_avx512bw},
};

// Every bit of needs must be present; needs of 0 is always satisfied.
bool has(CPUFeatures needs) { return (detect_cpu_features() & needs) == needs; }

void chacha8_bench(benchmark::State& state, const Tier& tier) {
    if (!has(tier.hash_needs)) return state.SkipWithError("processor lacks this tier");
    ChaCha8Key key{};
    key.bytes[0] = 1;
    alignas(64) std::uint32_t counters[16], out[256];
    std::uint32_t next = 0;
    for (auto _ : state) {
        // Counters advance by 16 on each iteration, so no block is computed twice until the 32-bit
        // counter wraps.
        for (std::uint32_t i = 0; i < 16; ++i) counters[i] = next + i;
        next += 16;
        tier.chacha8(key, counters, out, 16);
        benchmark::DoNotOptimize(out);
    }
    // 16 blocks into 256 words is 1024 bytes per call, 64 bytes per block.
    state.SetBytesProcessed(state.iterations() * 1024);
}

void openssl_chacha20_bench(benchmark::State& state) {
    unsigned char key[32] = {1}, iv[16] = {};
    // Encrypting zeros yields the bare keystream, the same quantity the ChaCha8 benchmarks count;
    // the context keeps its position, so each 16 KiB update continues the stream.
    static unsigned char zeros[16384], stream[16384];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
    int len = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, stream, &len, zeros, sizeof zeros);
        benchmark::DoNotOptimize(stream);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof zeros));
}

void blake3_bench(benchmark::State& state, const Tier& tier) {
    if (!has(tier.hash_needs)) return state.SkipWithError("processor lacks this tier");
    alignas(64) FxMessageBlock message;
    alignas(64) FxDigestBlock digest;
    std::mt19937 rng(1);
    for (auto& w : message.words) w = static_cast<std::uint32_t>(rng());
    for (auto _ : state) {
        // 16 one-block compressions per call, matching the rate counter below.
        tier.blake3(&message, &digest, 37, 16);
        benchmark::DoNotOptimize(digest);
        // Feeding part of the digest back into the message makes each call depend on the last, so
        // the loop cannot be reduced to one call.
        message.words[0] ^= digest.words[0];
    }
    state.counters["compressions/s"] = benchmark::Counter(16.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// b3sum hashing a 256 MiB file on one thread; the file stays in the page cache.
void b3sum_anchor_bench(benchmark::State& state) {
    // The shell lookup skips the anchor cleanly instead of failing each timed run.
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) return state.SkipWithError("b3sum not installed");
    char path[] = "/tmp/pos_kernels_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return state.SkipWithError("cannot create a temporary file");
    constexpr std::size_t size = 256u << 20;
    std::string chunk(1u << 20, '\0');
    std::mt19937 rng(2);
    for (auto& c : chunk) c = static_cast<char>(rng());
    // 256 writes of the same 1 MiB chunk give the 256 MiB file; every early return unlinks it.
    for (std::size_t done = 0; done < size; done += chunk.size())
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            return close(fd), unlink(path), state.SkipWithError("cannot write the temporary file");
    close(fd);
    const std::string command = std::string("b3sum --num-threads 1 ") + path + " >/dev/null";
    // This untimed run checks that b3sum works and brings the file into the page cache before
    // timing.
    if (std::system(command.c_str()) != 0) return unlink(path), state.SkipWithError("b3sum failed");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) return unlink(path), state.SkipWithError("b3sum failed");
        // Manual time covers the whole system call, so process start-up is included in the anchor.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    unlink(path);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    // One compression per 64-byte block: 256 MiB / 64 = 4,194,304 compressions per run.
    state.counters["compressions/s"] =
        benchmark::Counter(static_cast<double>(size) / 64 * state.iterations(), benchmark::Counter::kIsRate);
}

void fx_bench(benchmark::State& state, const Tier& tier, int table) {
    // The avx512 row needs both avx512f for hashing and avx512bw for packing.
    if (!has(tier.hash_needs | tier.fx_needs)) return state.SkipWithError("processor lacks this tier");
    const FxPackFn pack = fx_pack_variant_for(table, tier.fx_features);
    const FxUnpackFn unpack = fx_unpack_variant_for(table, tier.fx_features);
    // 64 words per side hold the metadata of 16 pairs, up to four words each.
    alignas(64) std::uint32_t meta_left[64], meta_right[64], meta_out[64];
    alignas(64) YValue y_left[16], y_out[16];
    std::mt19937 rng(3);
    for (auto& w : meta_left) w = static_cast<std::uint32_t>(rng());
    for (auto& w : meta_right) w = static_cast<std::uint32_t>(rng());
    for (auto& y : y_left) y = rng();
    for (auto _ : state) {
        alignas(64) FxMessageBlock message;
        alignas(64) FxDigestBlock digest;
        pack(&message, meta_left, meta_right, y_left, 16);
        // The message length depends on the table, so each of f2..f7 hashes its own packed length.
        tier.blake3(&message, &digest, fx_message_length[table], 16);
        unpack(&digest, meta_left, meta_right, meta_out, y_out, 16);
        benchmark::DoNotOptimize(y_out);
        benchmark::DoNotOptimize(meta_out);
        // Feeding an output y back into the next input keeps iterations dependent on each other.
        y_left[0] ^= y_out[0];
    }
    state.counters["pairs/s"] = benchmark::Counter(16.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// One anchor, then four tiers each for chacha8 and blake3_one_block, then 4 × 6 f-function
// benchmarks: 34 in all.
int register_all() {
    benchmark::RegisterBenchmark("chacha8_anchor/openssl_chacha20", openssl_chacha20_bench);
    for (const Tier& t : tiers)
        benchmark::RegisterBenchmark((std::string("chacha8/") + t.name).c_str(), chacha8_bench, t);
    // Three iterations are enough, since each one hashes 256 MiB in a child process.
    benchmark::RegisterBenchmark("blake3_anchor/b3sum_one_thread", b3sum_anchor_bench)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    for (const Tier& t : tiers)
        benchmark::RegisterBenchmark((std::string("blake3_one_block/") + t.name).c_str(), blake3_bench, t);
    for (const Tier& t : tiers)
        for (int table = 2; table <= 7; ++table)
            benchmark::RegisterBenchmark((std::string("f") + std::to_string(table) + "/" + t.name).c_str(),
                                         fx_bench, t, table);
    return 0;
}

// Calling register_all from this initializer is what registers everything before main.
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
