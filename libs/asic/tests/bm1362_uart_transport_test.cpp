/*
 * Checks how a reader turns the raw bytes of one or more serial lines into 11-byte reply records.
 * The tests load scripted transports with bytes, call poll_responses, and then compare the
 * returned records, the bytes left pending and the per-chain counters. Unfinished input is carried
 * from one poll to the next, so the order of pushes and polls is part of the setup. The later
 * tests put that carried state under pressure with split frames, a false preamble, two chains and
 * a line that never falls silent.
 */
#include <brovand_asic/bm1362/uart_transport.hpp>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_asic/sim/scripted_byte_transport.hpp>

namespace brovand_asic::bm1362 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::ScriptedByteTransport;

// Seed and flags are the parts that vary, so a test can tell frames apart by raw[2]. In the cases
// below, flags 0x80 is counted as a nonce reply and 0x1F as a register reply.
Bytes frame(std::uint8_t seed, std::uint8_t flags = 0x80) {
    return {0xAA, 0x55, seed, 0x02, 0x03, 0x04, 0x06, 0xA5, 0x12, 0x34, flags};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One reader over `chains` scripted transports (kept for scripting).
struct Rig {
    // Non-owning pointers: ownership of the transports goes to reader, and a test uses these to
    // feed bytes in after that.
    std::vector<ScriptedByteTransport*> chains;
    std::unique_ptr<Bm1362UartTransport> reader;

    explicit Rig(std::size_t n = 1) {
        std::vector<std::unique_ptr<ByteTransport>> owned;
        for (std::size_t i = 0; i < n; ++i) {
            auto t = std::make_unique<ScriptedByteTransport>();
            // The raw pointer has to be taken before the move, because t is null afterwards.
            chains.push_back(t.get());
            owned.push_back(std::move(t));
        }
        reader = std::make_unique<Bm1362UartTransport>(std::move(owned));
    }
};

TEST(Bm1362UartReader, DecodesTheFrameFields) {
    Rig rig;
    rig.chains[0]->push(frame(0x01, 0x80));
    const auto got = rig.reader->poll_responses();
    ASSERT_EQ(got.size(), 1u);
    const UartResponse& r = got[0];
    EXPECT_EQ(r.chain, 0u);
    // The nonce is read low byte first from 01 02 03 04, while vbits below takes 12 34 high byte
    // first.
    EXPECT_EQ(r.nonce, 0x04030201u);
    EXPECT_EQ(r.vbits, 0x1234);
    // 0x50 is the upper part of 0xA5, 0xA0, shifted right by one; the small_core value 5 is the
    // low nibble of the same byte.
    EXPECT_EQ(r.job_id, 0x50);
    EXPECT_EQ(r.job_byte, 0xA5);
    EXPECT_EQ(r.small_core, 5);
    EXPECT_EQ(r.reply_byte6, 0x06);
    EXPECT_EQ(r.flags, 0x80);
    EXPECT_EQ(Bytes(r.raw.begin(), r.raw.end()), frame(0x01, 0x80));
    EXPECT_TRUE(rig.reader->pending(0).empty());
    EXPECT_EQ(rig.chains[0]->last_timeout_ms(), 5u);
}

TEST(Bm1362UartReader, PassCases) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t records;
        Bytes pending;
        std::uint64_t skipped, nonces, registers;
    };
    // In the third case 0x77 stays pending and is not counted as skipped, although it cannot open
    // a preamble: a lone trailing byte is carried over, like the 0xAA of the last case.
    const Case cases[] = {
        {"partial frame kept whole", {0xAA, 0x55, 1, 2, 3, 4, 5}, 0, {0xAA, 0x55, 1, 2, 3, 4, 5}, 0, 0, 0},
        {"three junk bytes then a frame", concat({{9, 8, 7}, frame(1)}), 1, {}, 3, 1, 0},
        {"two frames and a stray byte", concat({frame(1, 0x80), frame(2, 0x1F), {0x77}}), 2, {0x77}, 0, 1, 1},
        {"a single byte waits", {0xAA}, 0, {0xAA}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.chains[0]->push(c.bytes);
        EXPECT_EQ(rig.reader->poll_responses().size(), c.records);
        EXPECT_EQ(Bytes(rig.reader->pending(0).begin(), rig.reader->pending(0).end()), c.pending);
        EXPECT_EQ(rig.reader->skipped_bytes()[0], c.skipped);
        EXPECT_EQ(rig.reader->nonce_frames()[0], c.nonces);
        EXPECT_EQ(rig.reader->register_frames()[0], c.registers);
        EXPECT_EQ(rig.reader->frames()[0], c.nonces + c.registers);
        EXPECT_EQ(rig.reader->bytes_read()[0], c.bytes.size());
    }
}

// Replies and garbage, split differently: the same records every way.
TEST(Bm1362UartReader, SameRecordsWholeByteByByteAndInRandomChunks) {
    std::mt19937 rng(9);
    Bytes stream;
    for (int i = 0; i < 120; ++i) {
        // Garbage goes in before frames 0, 4, ..., 116. That makes 30 runs of 3 bytes, the 90
        // skipped bytes that run expects for every split.
        if (i % 4 == 0) stream.insert(stream.end(), {0x01, 0x02, 0x03});
        // Seeds stop at 119, below 0xAA, so the stream holds no AA 55 apart from the real
        // preambles. Every third frame is a register reply, and both kinds must come back among
        // the 120 records.
        Bytes f = frame(static_cast<std::uint8_t>(i), (i % 3 == 0) ? 0x1F : 0x80);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const auto run = [&](const std::vector<std::size_t>& sizes) {
        Rig rig;
        std::vector<UartResponse> all;
        // One scripted chunk per pass, so frames straddle passes.
        std::size_t at = 0;
        for (std::size_t n : sizes) {
            rig.chains[0]->push(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
            for (auto& r : rig.reader->poll_responses()) all.push_back(r);
        }
        EXPECT_EQ(rig.reader->skipped_bytes()[0], 90u);
        return all;
    };
    const auto whole = run({stream.size()});
    ASSERT_EQ(whole.size(), 120u);
    EXPECT_EQ(run(std::vector<std::size_t>(stream.size(), 1)), whole);
    for (int trial = 0; trial < 10; ++trial) {
        std::vector<std::size_t> sizes;
        for (std::size_t left = stream.size(); left > 0;) {
            // Taking the smaller of the two makes the sizes add up to the stream exactly; a longer
            // last chunk would make run read past its end.
            const std::size_t n = std::min<std::size_t>(left, 1 + rng() % 60);
            sizes.push_back(n);
            left -= n;
        }
        EXPECT_EQ(run(sizes), whole) << "trial " << trial;
    }
}

// AA 55 inside line noise is taken for a frame; it swallows at most the one
// real reply it overlaps, and the scan is back in step for the next.
TEST(Bm1362UartReader, FalsePreambleCostsAtMostTheReplyItOverlaps) {
    Rig rig;
    // The false frame uses up its own four bytes and the first seven of frame(1). The remaining A5
    // 12 34 80 is passed over as junk, so the three records are the false one, frame(2) and
    // frame(3).
    rig.chains[0]->push(concat({{0xAA, 0x55, 0x01, 0x02}, frame(1), frame(2), frame(3)}));
    const auto got = rig.reader->poll_responses();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(Bytes(got[1].raw.begin(), got[1].raw.end()), frame(2));
    EXPECT_EQ(Bytes(got[2].raw.begin(), got[2].raw.end()), frame(3));
    EXPECT_TRUE(rig.reader->pending(0).empty());
}

TEST(Bm1362UartReader, ChainsAreDrainedInOrderWithTheirOwnCounters) {
    Rig rig(2);
    rig.chains[0]->push(frame(1));
    rig.chains[1]->push(concat({{0x00}, frame(2), frame(3)}));
    const auto got = rig.reader->poll_responses();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].chain, 0u);
    EXPECT_EQ(got[1].chain, 1u);
    // Byte 2 is the seed, so this shows that frame(3) comes last, after frame(2) of the same
    // chain.
    EXPECT_EQ(got[2].raw[2], 3);
    EXPECT_EQ(rig.reader->frames()[0], 1u);
    EXPECT_EQ(rig.reader->frames()[1], 2u);
    EXPECT_EQ(rig.reader->skipped_bytes()[1], 1u);
}

// A line that never goes quiet used to keep the drain reading for ever and
// the chain buffer growing before the 88-byte rule could run. Each pass now
// takes at most 64 reads per chain; the other chains still get their turn.
TEST(Bm1362UartReader, BabblingChainIsCappedPerPass) {
    Rig rig(2);
    rig.chains[0]->babble(0x33);
    rig.chains[1]->push(frame(7));
    std::size_t settled_capacity = 0;
    for (int pass = 1; pass <= 3; ++pass) {
        const auto got = rig.reader->poll_responses();
        EXPECT_EQ(rig.chains[0]->reads(), static_cast<std::size_t>(pass) * MAX_READS_PER_PASS);
        EXPECT_LE(rig.reader->pending(0).size(), MAX_CARRY_BYTES);
        // One pass's reads at most, and no growth from pass to pass.
        EXPECT_LE(rig.reader->pending_capacity(0), 2 * (MAX_READS_PER_PASS * READ_CHUNK + MAX_CARRY_BYTES));
        // Pass 1 starts with an empty buffer and pass 2 with whatever was carried over, so pass 2
        // is the first to see the full load. Its capacity must then hold for pass 3.
        if (pass == 2) settled_capacity = rig.reader->pending_capacity(0);
        if (pass == 3) {
            EXPECT_EQ(rig.reader->pending_capacity(0), settled_capacity);
        }
        if (pass == 1) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].chain, 1u);
        }
    }
    EXPECT_EQ(rig.reader->bytes_read()[0], 3u * MAX_READS_PER_PASS * READ_CHUNK);
}

}  // namespace
}  // namespace brovand_asic::bm1362
