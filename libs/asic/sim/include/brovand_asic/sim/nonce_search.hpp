#pragma once
// The simulated chips' nonce search, many candidates at a time. A simulated
// chain tries thousands of nonces per work item, each a double SHA-256, and
// under the sanitizers that search took a large share of the end-to-end
// runs' processor time. This form hashes eight candidates per pass in
// vector lanes and computes only what decides the answer: the words of the
// first block that do not depend on the nonce once per item, and of the
// final hash only its top 32 bits. nonce_meets stays the reference it must
// agree with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brovand_asic::sim {

// How much cheaper the simulated chips' proof of work is than real chips'
// at ticket difficulty `difficulty` (a power of two): a real chip's nonce
// has 32 + log2(difficulty) leading zero bits, a simulated one `zero_bits`.
// The daemon's check of the chips' nonces is told this scale (its
// pow_scale_bits) so the same nonces pass; every count stays as it is.
[[nodiscard]] constexpr unsigned pow_scale_bits(std::uint64_t difficulty, unsigned zero_bits) noexcept {
    unsigned log2 = 0;
    while (log2 < 63 && (std::uint64_t{1} << (log2 + 1)) <= difficulty) ++log2;
    const unsigned real_bits = 32 + log2;
    return real_bits > zero_bits ? real_bits - zero_bits : 0;
}

// The header hash test of one work item (see nonce_meets), prepared once.
class NonceSearch {
public:
    // A header whose first block leaves `state`, with `tail_words` (merkle
    // tail, ntime, nbits as little-endian words) in front of the nonce.
    NonceSearch(const std::array<std::uint32_t, 8>& state, const std::array<std::uint32_t, 3>& tail_words);
    // A whole 80-byte header; its nonce field is ignored.
    [[nodiscard]] static NonceSearch of_header(std::span<const std::uint8_t, 80> header);

    // out[i] = 1 when nonces[i] meets `zero_bits` as nonce_meets says, else
    // 0; `out` holds at least as many entries as `nonces`.
    void meets(std::span<const std::uint32_t> nonces, unsigned zero_bits, std::span<std::uint8_t> out) const;
    // One nonce, through the scalar reference.
    [[nodiscard]] bool meets(std::uint32_t nonce, unsigned zero_bits) const;

    // What the batch kernel starts from.
    struct Prepared {
        std::array<std::uint32_t, 8> after_three{};  // working variables after rounds 0-2
        std::array<std::uint32_t, 8> state{};        // the first block's chaining value
        std::uint32_t w0 = 0, w1 = 0, w2 = 0;        // the tail as schedule words
        std::uint32_t w16 = 0, w17 = 0;              // schedule words without the nonce
    };
    [[nodiscard]] const Prepared& prepared() const { return m_prepared; }

private:
    std::array<std::uint32_t, 8> m_state;
    std::array<std::uint32_t, 3> m_tail;
    Prepared m_prepared;
};

namespace detail {
// The batch kernel: the final hash's top 32 bits (as a number) of each of
// `n` nonces. top_words runs the CPU's best build; top_words_baseline the
// build a CPU without AVX2 runs, on any CPU (so tests check both here).
void top_words(const NonceSearch::Prepared& p, const std::uint32_t* nonces, std::size_t n, std::uint32_t* tops);
void top_words_baseline(const NonceSearch::Prepared& p, const std::uint32_t* nonces, std::size_t n,
                        std::uint32_t* tops);
}  // namespace detail

// The batch form without keeping the preparation.
void nonce_meets_batch(const std::array<std::uint32_t, 8>& state, const std::array<std::uint32_t, 3>& tail_words,
                       std::span<const std::uint32_t> nonces, unsigned zero_bits, std::span<std::uint8_t> out);

}  // namespace brovand_asic::sim
