#include <brovand/modes/s19j_hybrid/nonce_match.hpp>
#include <brovand/modes/s19j_hybrid/run.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using Bytes = std::vector<std::uint8_t>;
using Shares = std::vector<brovand_stratum::ShareSubmission>;

constexpr brovand_common::clock::Instant T0{};

// A work every header meets (`open`), or none does.
HistoryEntry entry(std::string job, bool open, std::uint32_t version = 0x20000000) {
    HistoryEntry e;
    e.job_id = std::move(job);
    e.extranonce2 = "0a";
    e.ntime = 0x5F5E1000;
    e.nbits = 0x1703A30C;
    e.version = version;
    e.target.fill(open ? 0xFF : 0x00);
    e.prev_hash.fill(0x11);
    e.merkle_root.fill(0x22);
    return e;
}

// A nonce reply of `slot` (flags bit 7 set unless `nonce_flag` is false).
Bytes reply(std::uint32_t nonce, std::uint8_t slot, std::uint16_t vbits = 0, bool nonce_flag = true) {
    return {0xAA,
            0x55,
            static_cast<std::uint8_t>(nonce),
            static_cast<std::uint8_t>(nonce >> 8),
            static_cast<std::uint8_t>(nonce >> 16),
            static_cast<std::uint8_t>(nonce >> 24),
            0x01,
            static_cast<std::uint8_t>((slot << 1) | 0x03),
            static_cast<std::uint8_t>(vbits >> 8),
            static_cast<std::uint8_t>(vbits),
            static_cast<std::uint8_t>(nonce_flag ? 0x80 : 0x00)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(HybridNonceMatch, StreamCutting) {
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::uint64_t frames;
        std::uint64_t nonces;
        std::size_t buffered;
    };
    const Bytes garbage10{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xAA};
    const Bytes r = reply(0x12345678, 8);
    const Case cases[] = {
        {"leading byte", {cat({{0x00}, r})}, 1, 1, 0},
        {"ten garbage bytes keep their last", {garbage10}, 0, 0, 1},
        {"preamble split over two reads", {cat({garbage10}), Bytes(r.begin() + 1, r.end())}, 1, 1, 0},
        {"register reply", {reply(1, 8, 0, false)}, 1, 0, 0},
        {"half a frame waits", {Bytes(r.begin(), r.begin() + 6)}, 0, 0, 6},
        {"many frames in one read", {cat({r, garbage10, reply(2, 16), reply(3, 24)})}, 3, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NonceMatcher m;
        Shares shares;
        for (const Bytes& read : c.reads) m.feed(read, T0, shares);
        EXPECT_EQ(m.counters().total_rx_frames, c.frames);
        EXPECT_EQ(m.counters().total_nonces, c.nonces);
        EXPECT_EQ(m.buffered(), c.buffered);
        EXPECT_EQ(m.counters().crc_errors, 0U);
    }
    // Byte by byte gives the same as whole.
    NonceMatcher m;
    Shares shares;
    const Bytes stream = cat({garbage10, r, {0x00, 0x00}, reply(5, 0)});
    for (const std::uint8_t b : stream) m.feed(std::span<const std::uint8_t>(&b, 1), T0, shares);
    EXPECT_EQ(m.counters().total_nonces, 2U);
}

TEST(HybridNonceMatch, SharesDuplicatesAndTheHistory) {
    {
        SCOPED_TRACE("duplicate frame");
        NonceMatcher m(0, "worker.1");
        m.history().record(8, entry("j1", true));
        Shares shares;
        const Bytes r = reply(0xDEADBEEF, 8);
        m.feed(cat({r, r}), T0, shares);
        EXPECT_EQ(m.counters().total_nonces, 2U);
        EXPECT_EQ(m.counters().unique_nonces, 1U);
        ASSERT_EQ(shares.size(), 1U);
        EXPECT_EQ(shares[0].worker, "worker.1");
        EXPECT_EQ(shares[0].job_id, "j1");
        EXPECT_EQ(shares[0].extranonce2, "0a");
        EXPECT_EQ(shares[0].ntime, "5f5e1000");
        EXPECT_EQ(shares[0].nonce, "deadbeef");
        EXPECT_FALSE(shares[0].version_bits.has_value());
        EXPECT_EQ(shares[0].version, 0x20000000U);
        EXPECT_EQ(m.counters().shares_submitted, 1U);
        EXPECT_TRUE(m.counters().last_nonce_at.has_value());
    }
    {
        SCOPED_TRACE("version bits 0x0001");
        NonceMatcher m;
        m.history().record(16, entry("j", true, 0x3FFFFFFF));
        Shares shares;
        m.feed(reply(7, 16, 0x0001), T0, shares);
        ASSERT_EQ(shares.size(), 1U);
        EXPECT_EQ(shares[0].version_bits, "00002000");
        // Bits 13..28 are the chip's; the rest are the work's.
        EXPECT_EQ(shares[0].version, (0x3FFFFFFFU & 0xE0001FFFU) | 0x2000U);
    }
    {
        SCOPED_TRACE("the 33rd work of a slot evicts the oldest");
        for (const int works : {32, 33}) {
            SCOPED_TRACE(works);
            NonceMatcher m;
            // Job ids 0 and 128 share slot 0.
            m.history().record(0, entry("oldest", true));
            for (int i = 1; i < works; ++i) m.history().record(i % 2 == 0 ? 0 : 128, entry("later", false));
            Shares shares;
            m.feed(reply(9, 0), T0, shares);
            EXPECT_EQ(shares.size(), works == 32 ? 1U : 0U);
            if (!shares.empty()) {
                EXPECT_EQ(shares[0].job_id, "oldest");
            }
        }
    }
    {
        SCOPED_TRACE("newest entry first");
        NonceMatcher m;
        m.history().record(24, entry("old", true));
        m.history().record(24, entry("new", true));
        Shares shares;
        m.feed(reply(11, 24), T0, shares);
        ASSERT_EQ(shares.size(), 1U);
        EXPECT_EQ(shares[0].job_id, "new");
    }
    {
        // Candidates are hashed in pairs: the one work a nonce meets is found
        // wherever it sits, first or second of a pair or the odd one out,
        // and the share's difficulty is its own header's.
        SCOPED_TRACE("the matching work at every depth of a slot of five");
        for (std::size_t open_at = 0; open_at < 5; ++open_at) {
            SCOPED_TRACE(open_at);
            NonceMatcher m;
            // Recorded oldest first: depth 0 is the newest, recorded last.
            for (std::size_t depth = 5; depth-- > 0;) {
                HistoryEntry e = entry("j" + std::to_string(depth), depth == open_at);
                e.merkle_root[0] = static_cast<std::uint8_t>(depth);
                m.history().record(32, std::move(e));
            }
            Shares shares;
            m.feed(reply(0x01020304, 32, 0x0003), T0, shares);
            ASSERT_EQ(shares.size(), 1U);
            EXPECT_EQ(shares[0].job_id, "j" + std::to_string(open_at));
            HistoryEntry matched = entry("", true);
            matched.merkle_root[0] = static_cast<std::uint8_t>(open_at);
            const std::array<std::uint8_t, 4> nonce{0x04, 0x03, 0x02, 0x01};
            const auto expected = share_difficulty_from_header(rebuild_header(matched, nonce, 0x0003));
            ASSERT_TRUE(expected.has_value());
            EXPECT_DOUBLE_EQ(shares[0].achieved_difficulty.value_or(0.0), *expected);
        }
    }
    {
        SCOPED_TRACE("empty slot and a clean job");
        NonceMatcher m;
        Shares shares;
        m.feed(reply(1, 8), T0, shares);
        EXPECT_EQ(m.counters().unique_nonces, 0U);
        m.history().record(8, entry("j", true));
        m.flush();
        m.feed(reply(2, 8), T0, shares);
        EXPECT_TRUE(shares.empty());
        EXPECT_EQ(m.counters().total_nonces, 2U);
    }
}

TEST(HybridNonceMatch, RxFrameDumpSetting) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t dumped;
    };
    for (const Case& c : {Case{std::nullopt, 0}, Case{"x", 0}, Case{" +5 ", 5}, Case{"", 0}, Case{"2", 2}}) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        const EnvOverride env = c.value ? EnvOverride("BROVA_AM2_LOG_RX_FRAMES", *c.value)
                                        : EnvOverride::unset("BROVA_AM2_LOG_RX_FRAMES");
        NonceMatcher m(log_rx_frames_setting());
        CaptureSubscriber logs;
        Shares shares;
        for (int i = 0; i < 7; ++i) m.feed(reply(static_cast<std::uint32_t>(i), 8), T0, shares);
        EXPECT_EQ(logs.with_message("AM2 RX frame (lab dump)").size(), c.dumped);
    }
    EXPECT_EQ(work_slot(248), 120);
    EXPECT_EQ(work_slot(128), 0);
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
