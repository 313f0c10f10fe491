/*
 * Computes the iteration count a quality needs at a difficulty, using OpenSSL big numbers because
 * v * d exceeds 64 bits.
 */
#include "pool/share_difficulty.h"

#include <openssl/bn.h>

#include <memory>

#include "runtime/openssl_error.h"

namespace pool {

namespace {
// These deleters free each BIGNUM and BN_CTX on every path, including the throws below.
struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Throws the OpenSSL error when allocation fails, so callers never receive a null number.
Bn make_bn()
{
    Bn n(BN_new());
    if (!n)
        runtime::throw_openssl_error();
    return n;
}
}  // namespace

uint64_t required_iterations(const uint8_t* value, uint64_t difficulty)
{
    // 139586437120 = 65 * 2^31: the constant of the share difficulty.
    constexpr uint64_t divisor = 139586437120ull;
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    if (!ctx)
        runtime::throw_openssl_error();
    Bn v = make_bn(), d = make_bn(), q = make_bn();
    if (!BN_bin2bn(value, 32, v.get()) || !BN_set_word(d.get(), difficulty) ||
        !BN_mul(q.get(), v.get(), d.get(), ctx.get()) || !BN_rshift(q.get(), q.get(), 189))
        runtime::throw_openssl_error();
    // BN_div_word reports failure by returning all ones.
    if (BN_div_word(q.get(), divisor) == static_cast<BN_ULONG>(-1))
        runtime::throw_openssl_error();
    // Quotients wider than 64 bits saturate instead of being truncated.
    if (BN_num_bits(q.get()) > 64)
        return UINT64_MAX;
    const uint64_t result = BN_get_word(q.get());
    // A zero quotient is raised to 1, so every quality needs at least one iteration.
    return result == 0 ? 1 : result;
}

}  // namespace pool
