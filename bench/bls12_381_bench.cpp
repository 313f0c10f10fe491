// Cost of the BLS operations the client performs: one augmented-scheme
// verification (session set-up) and one public-key derivation (plot keys),
// next to one Fp multiplication as the anchor of the same run.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/bls12_381_pairing.h"
#include "crypto/bls12_381_scheme.h"

namespace {

void BM_FpMul(benchmark::State& state) {
    bls::Fp a = bls::Fp::from_u64(0x1234567), b = bls::g1_generator().x;
    for (auto _ : state) {
        a = a * b;
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_FpMul);

void BM_PublicKey(benchmark::State& state) {
    bls::AugSchemeMPL scheme;
    bls::PrivateKey sk = scheme.KeyGen(std::vector<uint8_t>(32, 7));
    for (auto _ : state) benchmark::DoNotOptimize(sk.GetG1Element().Serialize());
    state.SetLabel("secret key -> 48-byte public key");
}
BENCHMARK(BM_PublicKey)->Unit(benchmark::kMicrosecond);

void BM_KeyGenAndChild(benchmark::State& state) {
    bls::AugSchemeMPL scheme;
    std::vector<uint8_t> seed(32, 9);
    for (auto _ : state) benchmark::DoNotOptimize(scheme.DeriveChildSk(scheme.KeyGen(seed), 0));
}
BENCHMARK(BM_KeyGenAndChild)->Unit(benchmark::kMicrosecond);

void BM_Pairing(benchmark::State& state) {
    bls::G1Point p = bls::g1_generator();
    bls::G2Point q = bls::g2_generator();
    for (auto _ : state) benchmark::DoNotOptimize(bls::pairing(p, q));
}
BENCHMARK(BM_Pairing)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
    bls::AugSchemeMPL scheme;
    bls::PrivateKey sk = scheme.KeyGen(std::vector<uint8_t>(32, 3));
    std::vector<uint8_t> message(40, 0x5a);
    std::vector<uint8_t> pk_bytes = sk.GetG1Element().Serialize();
    std::vector<uint8_t> sig_bytes = scheme.Sign(sk, message).Serialize();
    for (auto _ : state) {
        // As at session set-up: parse the signature (subgroup check included), then verify.
        bls::G2Element sig = bls::G2Element::FromBytes(sig_bytes);
        bool ok = scheme.Verify(bls::G1Element::FromBytes(pk_bytes), message, sig);
        if (!ok) state.SkipWithError("verification failed");
    }
    state.SetLabel("parse + augmented verify of 40 bytes");
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
