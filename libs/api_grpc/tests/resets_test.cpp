/*
 * Checks the budget that limits how many RST_STREAM frames an HTTP/2 connection may send, by
 * feeding hand-built bytes straight into ResetBudget. One test cuts the same byte stream in
 * different ways and expects the refusal to fall on the chunk holding the first reset past the
 * burst. The other moves the clock by hand to check the refill, and feeds bytes that are not
 * HTTP/2. Time is passed into every call, so nothing here sleeps or depends on the machine's
 * speed.
 */
#include <brovand_api_grpc/resets.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace resets = brovand_api_grpc::resets;
using Clock = std::chrono::steady_clock;

// Builds the nine-byte HTTP/2 header, big-endian: three bytes of payload length, the type, zero
// flags and four bytes of stream number. A reset with its four-byte payload is thus 13 bytes.
std::string frame(std::uint8_t type, std::uint32_t stream, const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 16U), static_cast<char>((n >> 8U) & 0xFFU), static_cast<char>(n & 0xFFU),
                    static_cast<char>(type), '\0'};
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream >> shift) & 0xFFU));
    return out + payload;
}

const std::string PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The explicit length is needed: the code starts with NUL bytes, where a plain C string would end.
const std::string CANCEL("\0\0\0\x08", 4);

// The chunks `bytes` is fed in: `sizes` in turn, the last one repeated.
std::vector<std::size_t> chunk_starts(std::size_t total, const std::vector<std::size_t>& sizes) {
    std::vector<std::size_t> starts;
    // The step runs after the push, so size() - 1 is the chunk just added and cannot wrap. Sizes
    // {5, 30, 16384} over 100 bytes give starts 0, 5 and 35. The list must not be empty, and a
    // size of 0 would never advance.
    for (std::size_t at = 0; at < total; at += sizes[std::min(starts.size() - 1, sizes.size() - 1)]) {
        starts.push_back(at);
    }
    return starts;
}

struct Fed {
    // npos means that no chunk was refused.
    std::size_t refused_at = std::string::npos;  // where the first refused chunk starts
    std::uint32_t last_stream = 0;
};

Fed feed(const std::string& bytes, const std::vector<std::size_t>& starts) {
    // One time for all chunks, so the budget gets no refill between them.
    const Clock::time_point now = Clock::now();
    resets::ResetBudget budget(now);
    Fed out;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
        const bool admitted = budget.admit(std::span<const char>(bytes.data() + starts[i], end - starts[i]), now);
        if (out.refused_at == std::string::npos) {
            if (!admitted) out.refused_at = starts[i];
        } else {
            // A refusal is final: later chunks must be refused too, even those without a reset.
            EXPECT_FALSE(admitted) << "admitted again at " << starts[i];
        }
    }
    out.last_stream = budget.last_stream();
    return out;
}

TEST(GrpcResets, TheBudgetEndsAtTheSameFrameHoweverTheBytesAreSplit) {
    // SETTINGS, then streams opened and reset, one DATA frame among them
    // whose payload looks like RST_STREAM frames (not counted).
    std::string bytes = PREFACE + frame(0x4, 0, std::string(6, '\0'));
    std::string fake;
    // Read as frames, this payload would spend twenty resets and end the budget too early.
    for (int i = 0; i < 20; ++i) fake += frame(0x3, 1, CANCEL);
    std::size_t cut = 0;  // the last byte of the header of the reset past the budget
    std::vector<std::pair<std::size_t, std::uint32_t>> opened;  // where each HEADERS header ends
    // Stream numbers are odd, so 1 to 2 * BURST - 1 spend the burst exactly and 2 * BURST + 1 is
    // the first over it. With a burst of 4, streams 1, 3, 5 and 7 pass and 9 does not. Ten more
    // follow, to show the refusal lasts.
    for (std::uint32_t stream = 1; stream <= 2 * resets::BURST + 21; stream += 2) {
        // Taken before the frame is appended: size() + 8 is the index of the last of its nine
        // header bytes.
        opened.emplace_back(bytes.size() + 8, stream);
        bytes += frame(0x1, stream, "\x82\x86\x84");
        if (stream == 3) bytes += frame(0x0, stream, fake);
        if (stream == 2 * resets::BURST + 1) cut = bytes.size() + 8;
        bytes += frame(0x3, stream, CANCEL);
    }
    // A fixed seed gives the same sizes, 1 to 40, on each run.
    std::mt19937 random(7);
    std::vector<std::size_t> scattered;
    for (int i = 0; i < 400; ++i) scattered.push_back(1 + random() % 40);
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {{"whole", {bytes.size()}}, {"byte by byte", {1}}, {"sevens", {7}},
                          {"preface split", {5, 30, 16384}}, {"random", scattered}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::size_t> starts = chunk_starts(bytes.size(), c.sizes);
        const Fed fed = feed(bytes, starts);
        // The chunk refused is the one that holds the reset past the budget,
        // and the last stream is the last one opened in the chunks before.
        const std::size_t holding = *std::prev(std::upper_bound(starts.begin(), starts.end(), cut));
        EXPECT_EQ(fed.refused_at, holding);
        std::uint32_t last = 0;
        for (const auto& [end, stream] : opened) {
            // A stream counts only if its header ended in an earlier chunk. Fed whole, the refused
            // chunk starts at 0 and last stays 0.
            if (end < holding) last = stream;
        }
        EXPECT_EQ(fed.last_stream, last);
    }
}

TEST(GrpcResets, TheBudgetRefillsOverTimeAndBytesThatAreNotHttp2AreNotCounted) {
    std::string resets_only;
    // Exactly BURST resets, with no HEADERS before them: the budget counts the reset frames
    // themselves.
    for (std::uint32_t stream = 1; stream < 2 * resets::BURST; stream += 2) resets_only += frame(0x3, stream, CANCEL);
    const std::string one = frame(0x3, 1, CANCEL);
    const Clock::time_point start = Clock::now();

    resets::ResetBudget budget(start);
    EXPECT_TRUE(budget.admit(PREFACE + resets_only, start));
    EXPECT_FALSE(budget.admit(one, start + std::chrono::milliseconds(50)));

    resets::ResetBudget refilled(start);
    EXPECT_TRUE(refilled.admit(PREFACE + resets_only, start));
    const auto later = start + std::chrono::seconds(1);
    // One second gives back PER_SECOND resets. All calls use the same time, so nothing more is
    // earned during the loop and the next reset is refused.
    for (int i = 0; i < static_cast<int>(resets::PER_SECOND); ++i) EXPECT_TRUE(refilled.admit(one, later)) << i;
    EXPECT_FALSE(refilled.admit(one, later));

    // HTTP/1.1 (grpc refuses it) is passed on unread.
    resets::ResetBudget opaque(start);
    EXPECT_TRUE(opaque.admit("POST /brova.v1.MinerService/GetStatus HTTP/1.1\r\n", start));
    // Each call carries twice the burst, yet passes: the first bytes settled that this connection
    // is not HTTP/2.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(opaque.admit(resets_only + resets_only, start));
}

}  // namespace
