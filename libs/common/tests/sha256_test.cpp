#include <brovand_common/sha256.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace brovand_common;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

Bytes from_hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes out(n);
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

Sha256 hasher_for(Sha256Impl impl) {
    Result<Sha256> h = Sha256::with_impl(impl);
    EXPECT_TRUE(h.has_value()) << sha256_impl_name(impl);
    return h ? *h : Sha256();
}

// Feeds `data` in random chunks, including empty ones.
Sha256Digest hash_in_random_splits(Sha256& h, const Bytes& data, std::mt19937& rng) {
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 150);
        h.update(std::span(data.data() + at, n));
        at += n;
    }
    return h.finalize();
}

Sha256Digest openssl_sha256(const Bytes& data) {
    Sha256Digest out{};
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(len, 32u);
    return out;
}

// The Bitcoin genesis block header, 80 bytes in header order.
Bytes genesis_header() {
    Bytes h = from_hex("01000000");            // version 1, little-endian
    h.resize(h.size() + 32, 0);                 // previous block hash: none
    Bytes root = from_hex("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
    std::reverse(root.begin(), root.end());     // display order -> header order
    h.insert(h.end(), root.begin(), root.end());
    for (std::uint32_t v : {1231006505u, 0x1d00ffffu, 2083236893u}) {  // time, bits, nonce
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return h;
}

}  // namespace

// FIPS 180-2 example messages (plus the 896-bit message of its SHA-512
// examples), fed to every implementation whole, byte by byte and in random
// splits.
TEST(Sha256, KnownAnswersInAnySplit) {
    struct Case {
        const char* name;
        Bytes message;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits beside the 0x80 byte, padding takes a second block.
        {"448-bit", bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896-bit",
         bytes_of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"million a", Bytes(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    std::mt19937 rng(2024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(sha256(c.message)), c.digest);
        for (Sha256Impl impl : sha256_available_impls()) {
            SCOPED_TRACE(sha256_impl_name(impl));
            Sha256 h = hasher_for(impl);
            EXPECT_EQ(hex(h.update(c.message).finalize()), c.digest);
            // finalize starts over, so the same hasher serves the next feeds.
            for (std::uint8_t b : c.message) h.update(std::span(&b, 1));
            EXPECT_EQ(hex(h.finalize()), c.digest);
            for (int round = 0; round < 3; ++round) EXPECT_EQ(hex(hash_in_random_splits(h, c.message, rng)), c.digest);
        }
    }
    EXPECT_EQ(hex(sha256(std::string_view("abc"))), cases[1].digest);
}

TEST(Sha256, GenesisHeaderDoubleHash) {
    const Bytes header = genesis_header();
    ASSERT_EQ(header.size(), 80u);
    Sha256Digest hash = sha256d(header);
    std::reverse(hash.begin(), hash.end());
    EXPECT_EQ(hex(hash), "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");

    // The same through the incremental hasher, twice.
    Sha256 h;
    const Sha256Digest first = h.update(header).finalize();
    EXPECT_EQ(h.update(first).finalize(), sha256d(header));
}

// The nonce check's double hash from a midstate, in every implementation
// here, one header at a time and two at once: the genesis header and headers
// of random bytes, against the double hash of the whole 80 bytes. The pairs
// put each header in both slots, beside a different one each time.
TEST(Sha256, HeaderDoubleHashFromMidstateEqualsWholeHash) {
    std::mt19937 rng(2009);
    std::vector<Bytes> headers{genesis_header()};
    for (int i = 0; i < 32; ++i) headers.push_back(random_bytes(rng, 80));
    for (Sha256Impl impl : sha256_available_impls()) {
        SCOPED_TRACE(sha256_impl_name(impl));
        const std::optional<Sha256d80Fn> d80 = sha256d80_fn(impl);
        const std::optional<Sha256d80x2Fn> d80_x2 = sha256d80_x2_fn(impl);
        ASSERT_TRUE(d80.has_value());
        ASSERT_TRUE(d80_x2.has_value());
        struct Input {
            std::array<std::uint8_t, 32> midstate;
            std::array<std::uint32_t, 4> tail{};
        };
        std::vector<Input> inputs;
        for (const Bytes& header : headers) {
            Sha256State midstate = SHA256_INITIAL_STATE;
            (*sha256_compress_fn(impl))(midstate.data(), header.data(), 1);
            Input in{sha256_state_bytes(midstate)};
            // Header bytes 64..79 as big-endian words.
            for (std::size_t w = 0; w < 4; ++w) {
                for (std::size_t b = 0; b < 4; ++b) in.tail[w] = in.tail[w] << 8 | header[64 + 4 * w + b];
            }
            inputs.push_back(in);
        }
        for (std::size_t i = 0; i < headers.size(); ++i) {
            SCOPED_TRACE(i);
            const Sha256Digest want = sha256d(headers[i]);
            Sha256State out{};
            (*d80)(inputs[i].midstate.data(), inputs[i].tail, out.data());
            EXPECT_EQ(sha256_state_bytes(out), want);

            const std::size_t j = (i + 1) % headers.size();
            Sha256State first{};
            Sha256State second{};
            (*d80_x2)(inputs[i].midstate.data(), inputs[i].tail, inputs[j].midstate.data(), inputs[j].tail,
                      first.data(), second.data());
            EXPECT_EQ(sha256_state_bytes(first), want);
            EXPECT_EQ(sha256_state_bytes(second), sha256d(headers[j]));
        }
    }
}

// The miner's path: hash the first 64 header bytes once, hand the state on,
// finish the last 16 bytes from it.
TEST(Sha256, MidstateResumeEqualsWholeHash) {
    const Bytes header = genesis_header();
    Sha256 first;
    first.update(std::span(header.data(), 64));
    const std::optional<Sha256Midstate> mid = first.midstate();
    ASSERT_TRUE(mid.has_value());
    EXPECT_EQ(mid->length, 64u);
    Sha256State direct = SHA256_INITIAL_STATE;
    sha256_compress(direct, header.data(), 1);
    EXPECT_EQ(mid->state, direct);

    Result<Sha256> rest = Sha256::from_midstate(*mid);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->update(std::span(header.data() + 64, 16)).finalize(), sha256(header));

    // Any message, cut at any block boundary, with every implementation.
    std::mt19937 rng(7);
    for (std::size_t len : {64u, 65u, 119u, 128u, 200u, 1000u}) {
        const Bytes msg = random_bytes(rng, len);
        for (std::size_t cut = 0; cut <= len; cut += 64) {
            for (Sha256Impl impl : sha256_available_impls()) {
                SCOPED_TRACE(testing::Message() << "len " << len << " cut " << cut << " " << sha256_impl_name(impl));
                Sha256 a = hasher_for(impl);
                a.update(std::span(msg.data(), cut));
                const std::optional<Sha256Midstate> m = a.midstate();
                ASSERT_TRUE(m.has_value());
                Sha256 b = hasher_for(impl);
                b.update(bytes_of("something else entirely"));  // replaced by the resume
                ASSERT_TRUE(b.resume(*m).has_value());
                b.update(std::span(msg.data() + cut, len - cut));
                EXPECT_EQ(b.length(), len);
                EXPECT_EQ(b.finalize(), sha256(msg));
            }
        }
    }
}

TEST(Sha256, MidstateRefusedOffBlockBoundary) {
    Sha256 h;
    h.update(std::string_view("abc"));
    EXPECT_FALSE(h.midstate().has_value());
    h.update(Bytes(61, 'x'));
    EXPECT_TRUE(h.midstate().has_value());

    Sha256 target;
    target.update(std::string_view("abc"));
    const Status st = target.resume(Sha256Midstate{SHA256_INITIAL_STATE, 100});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "SHA-256 midstate length 100 is not a whole number of 64-byte blocks");
    // The refused resume left the hasher as it was.
    EXPECT_EQ(target.finalize(), sha256(std::string_view("abc")));
    EXPECT_FALSE(Sha256::from_midstate(Sha256Midstate{SHA256_INITIAL_STATE, 1}).has_value());
}

TEST(Sha256, MidstateByteOrders) {
    // Digest order (what work records store) and little-endian words (what
    // chips take), shown on the initial state.
    EXPECT_EQ(hex(sha256_state_bytes(SHA256_INITIAL_STATE)),
              "6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19");
    EXPECT_EQ(hex(sha256_state_le_bytes(SHA256_INITIAL_STATE)),
              "67e6096a85ae67bb72f36e3c3af54fa57f520e518c68059babd9831f19cde05b");
    const auto be = sha256_state_bytes(SHA256_INITIAL_STATE);
    EXPECT_EQ(sha256_state_from_bytes(be), SHA256_INITIAL_STATE);

    // After the last (padded) block the state in digest order is the digest.
    Bytes block(64, 0);
    block[0] = 'a', block[1] = 'b', block[2] = 'c', block[3] = 0x80, block[63] = 24;
    Sha256State s = SHA256_INITIAL_STATE;
    sha256_compress(s, block.data(), 1);
    EXPECT_EQ(sha256_state_bytes(s), sha256(std::string_view("abc")));
}

// Every implementation this CPU runs must agree with the portable one, on
// whole messages and on raw multi-block compression from arbitrary states.
TEST(Sha256, EveryImplementationEqualsPortable) {
    std::mt19937 rng(99);
    const Sha256CompressFn portable = *sha256_compress_fn(Sha256Impl::Portable);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (std::size_t n : {255u, 256u, 257u, 1023u, 4096u, 16384u + 13u}) lengths.push_back(n);

    for (Sha256Impl impl : sha256_available_impls()) {
        SCOPED_TRACE(sha256_impl_name(impl));
        const std::optional<Sha256CompressFn> fn = sha256_compress_fn(impl);
        ASSERT_TRUE(fn.has_value());
        EXPECT_TRUE(sha256_self_test(*fn));
        for (std::size_t len : lengths) {
            SCOPED_TRACE(len);
            const Bytes msg = random_bytes(rng, len);
            Sha256 ref = hasher_for(Sha256Impl::Portable);
            Sha256 h = hasher_for(impl);
            EXPECT_EQ(h.update(msg).finalize(), ref.update(msg).finalize());
        }
        for (std::size_t nblocks : {1u, 2u, 3u, 17u}) {
            const Bytes data = random_bytes(rng, nblocks * 64);
            Sha256State a{};
            for (std::uint32_t& w : a) w = static_cast<std::uint32_t>(rng());
            Sha256State b = a;
            portable(a.data(), data.data(), nblocks);
            (*fn)(b.data(), data.data(), nblocks);
            EXPECT_EQ(a, b) << nblocks << " blocks";
        }
    }
}

TEST(Sha256, MatchesOpenSsl) {
    std::mt19937 rng(31337);
    for (int i = 0; i < 200; ++i) {
        const std::size_t len = i < 150 ? static_cast<std::size_t>(i) : rng() % 5000;
        SCOPED_TRACE(len);
        const Bytes msg = random_bytes(rng, len);
        const Sha256Digest expected = openssl_sha256(msg);
        EXPECT_EQ(sha256(msg), expected);
        const Bytes first(expected.begin(), expected.end());
        EXPECT_EQ(sha256d(msg), openssl_sha256(first));
    }
}

namespace {

void portable_compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t n) {
    (*sha256_compress_fn(Sha256Impl::Portable))(state, blocks, n);
}
// Faults a hardware path could plausibly have.
void only_first_block(std::uint32_t* state, const std::uint8_t* blocks, std::size_t n) {
    portable_compress(state, blocks, n > 0 ? 1 : 0);
}
void last_word_wrong(std::uint32_t* state, const std::uint8_t* blocks, std::size_t n) {
    portable_compress(state, blocks, n);
    state[7] ^= 1;
}
void ignores_zero_count(std::uint32_t* state, const std::uint8_t* blocks, std::size_t n) {
    portable_compress(state, blocks, n == 0 ? 1 : n);
}

}  // namespace

TEST(Sha256, SelectionAdoptsOnlyImplementationsPassingSelfTest) {
    struct Case {
        const char* name;
        std::vector<Sha256Candidate> candidates;
        Sha256Impl expected;
    };
    const Case cases[] = {
        {"no hardware", {}, Sha256Impl::Portable},
        {"sound", {{Sha256Impl::ShaNi, &portable_compress}}, Sha256Impl::ShaNi},
        {"only first block", {{Sha256Impl::ShaNi, &only_first_block}}, Sha256Impl::Portable},
        {"wrong last word", {{Sha256Impl::ShaNi, &last_word_wrong}}, Sha256Impl::Portable},
        {"compresses on zero count", {{Sha256Impl::ShaNi, &ignores_zero_count}}, Sha256Impl::Portable},
        {"first broken, second sound",
         {{Sha256Impl::ShaNi, &last_word_wrong}, {Sha256Impl::ArmV8, &portable_compress}},
         Sha256Impl::ArmV8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sha256_select(c.candidates), c.expected);
    }

    // On this machine: the preferred hardware path, when there is one, is the
    // one in use; anything else must at least be runnable here.
    const std::vector<Sha256Impl> available = sha256_available_impls();
    ASSERT_FALSE(available.empty());
    EXPECT_EQ(available.front(), Sha256Impl::Portable);
    EXPECT_EQ(sha256_active_impl(), available.back());
    EXPECT_EQ(Sha256().impl(), sha256_active_impl());
}

// A run that knows its CPU (the arm64 tests under qemu, whose CPU has the
// crypto extension) names the implementation it must end up with, so a
// hardware path that was never compiled in, or never chosen, fails here
// instead of passing on the portable fallback.
TEST(Sha256, ExpectedImplementationIsTheActiveOne) {
    const char* expected = std::getenv("BROVAND_EXPECT_SHA256_IMPL");
    if (expected == nullptr) GTEST_SKIP() << "BROVAND_EXPECT_SHA256_IMPL not set";
    EXPECT_EQ(sha256_impl_name(sha256_active_impl()), std::string_view(expected));
}

TEST(Sha256, UnavailableImplementationRefused) {
    const std::vector<Sha256Impl> available = sha256_available_impls();
    for (Sha256Impl impl : {Sha256Impl::Portable, Sha256Impl::ShaNi, Sha256Impl::ArmV8}) {
        SCOPED_TRACE(sha256_impl_name(impl));
        const bool here = std::find(available.begin(), available.end(), impl) != available.end();
        const Result<Sha256> h = Sha256::with_impl(impl);
        EXPECT_EQ(h.has_value(), here);
        EXPECT_EQ(sha256_compress_fn(impl).has_value(), here);
        if (!here) {
            EXPECT_EQ(h.error().message(),
                      "SHA-256 implementation " + std::string(sha256_impl_name(impl)) + " is not available on this CPU");
        }
    }
}
