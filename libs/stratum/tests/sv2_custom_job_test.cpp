/*
 * Tests how a work-selection client turns a job candidate into a SetCustomMiningJob frame, keeps
 * it pending under a request id, and mines it once the pool accepts it. Each test builds a
 * Declaring, which opens channel CH and captures the frames given to the sender; its declare
 * method runs the coroutine on a private io_context and returns the outcome. The client's pending
 * table links the steps: a sent declaration adds an entry, and the request id in the answer takes
 * it out again. The last test follows that path down to a known block hash.
 */
#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/v2/adapter.hpp>
#include <brovand_stratum/v2/jd_candidate.hpp>
#include <brovand_stratum/v2/messages.hpp>
#include <brovand_stratum/work.hpp>

#include <brovand_common/sim/run_until.hpp>

#include "sv2_channel_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace sv2_test;
using brovand_stratum::v1::difficulty::difficulty_to_target;
using stratum_test::array;
using stratum_test::bytes;
using stratum_test::hex;
namespace adapter = brovand_stratum::v2::adapter;
namespace jd = brovand_stratum::v2::jd;
namespace m = brovand_stratum::v2::messages;
namespace work = brovand_stratum::work;
using brovand_common::runtime::Task;
using Candidate = std::shared_ptr<const jd::CustomJobCandidate>;
using SendResult = std::expected<void, std::string>;

constexpr std::uint32_t CH = 7;

// The expected payload in DeclaresTheCandidateAndKeepsItPending spells out these same values by
// hand, so a change to any field here must be made there too. Only the template id can vary, which
// is enough to make two samples count as different jobs.
jd::CustomJobCandidate sample_candidate(std::uint64_t template_id = 42) {
    jd::CustomJobCandidate c;
    c.template_id = template_id;
    c.version = 0x20000000;
    c.coinbase_tx_version = 2;
    c.coinbase_prefix = {0x03, 0x01, 0x02, 0x03};
    c.coinbase_tx_input_sequence = 0xffffffff;
    c.coinbase_tx_outputs = {0x00};
    c.coinbase_tx_locktime = 0;
    c.merkle_path = {filled(0x21), filled(0x22)};
    c.prev_hash = filled(0x50);
    c.header_timestamp = 0x65000000;
    c.n_bits = 0x17034567;
    c.mining_job_token = {0xaa, 0xbb};
    return c;
}

// A work-selection connection with channel CH open and `extranonce_size`.
struct Declaring {
    boost::asio::io_context io;
    ChannelFixture f;
    // Holds only frames whose send succeeded; a send refused through send_error leaves no trace
    // here.
    std::vector<Bytes> sent;
    // While this is set, each send fails with the text. Resetting it lets later sends through on
    // the same client.
    std::optional<std::string> send_error;

    // The size is written into the channel state after open, so a test can pick values such as 33
    // without composing a pool message for them.
    explicit Declaring(std::uint16_t extranonce_size = 4) {
        f.client.set_work_selection(true);
        f.open(CH);
        f.state().extranonce_size = extranonce_size;
    }

    // Drives declare_custom_job until it finishes, so a caller can inspect sent and the pending
    // table as soon as this returns.
    m::DeclareOutcome declare(Candidate candidate) {
        // The sender captures this, so the Declaring object has to outlive the coroutine. Running
        // it to completion below ensures that.
        m::FrameSender send = [this](Bytes frame) -> Task<SendResult> {
            if (send_error) co_return std::unexpected(*send_error);
            sent.push_back(std::move(frame));
            co_return SendResult{};
        };
        auto result = brovand_common::sim::run_until(io, m::declare_custom_job(f.client, std::move(candidate),
                                                                               std::move(send)));
        EXPECT_TRUE(result.has_value() && result->has_value());
        // EXPECT_TRUE does not stop the test, so a coroutine that did not finish still needs a
        // value here. The made-up failure text then differs from the outcomes the tests expect.
        return result && *result ? **result : m::DeclareOutcome{m::DeclareFailed{"did not finish"}};
    }
};

Candidate shared(jd::CustomJobCandidate c) { return std::make_shared<const jd::CustomJobCandidate>(std::move(c)); }

TEST(Sv2CustomJob, DeclaresTheCandidateAndKeepsItPending) {
    Declaring d;
    const auto outcome = d.declare(shared(sample_candidate()));
    // The three values are the channel, the request id and the template id. The parentheses around
    // Declared are needed because the preprocessor splits macro arguments at commas inside braces.
    EXPECT_EQ(outcome, m::DeclareOutcome{(m::Declared{CH, 1, 42})});
    ASSERT_EQ(d.sent.size(), 1U);

    auto frame = framing::Sv2Frame::from_bytes(d.sent[0]);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header().msg_type, m::SET_CUSTOM_MINING_JOB);
    // Variable parts carry their own lengths: one byte before the token (2) and the coinbase
    // prefix (4), two bytes before the outputs (1), and a one-byte count before the merkle path
    // (2). The fixed-width numbers between them have no prefix, so the order of these calls is the
    // wire order.
    const Bytes expected = Payload()
                               .u32(CH)
                               .u32(1)
                               .u8(2)
                               .raw({0xaa, 0xbb})
                               .u32(0x20000000)
                               .u256(filled(0x50))
                               .u32(0x65000000)
                               .u32(0x17034567)
                               .u32(2)
                               .u8(4)
                               .raw({0x03, 0x01, 0x02, 0x03})
                               .u32(0xffffffff)
                               .u16(1)
                               .raw({0x00})
                               .u32(0)
                               .u8(2)
                               .u256(filled(0x21))
                               .u256(filled(0x22));
    EXPECT_EQ(frame->payload(), expected);
    EXPECT_EQ(d.f.client.trace().records().back().name, "SetCustomMiningJob");

    ASSERT_EQ(d.f.client.pending_custom_jobs().size(), 1U);
    auto pending = d.f.client.take_pending_custom_job(1);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(*pending->candidate, sample_candidate());
    // The rolling part starts as zeros and has the channel's extranonce_size, here 4 bytes.
    EXPECT_EQ(pending->extranonce, Bytes(4, 0));
    // Taking an entry removes it, so a second answer with the same request id finds nothing.
    EXPECT_FALSE(d.f.client.take_pending_custom_job(1).has_value());
}

TEST(Sv2CustomJob, RepeatsAreNotDeclaredTwice) {
    Declaring d;
    EXPECT_TRUE(std::holds_alternative<m::Declared>(d.declare(shared(sample_candidate()))));
    // The same job again, even as a new copy.
    EXPECT_TRUE(std::holds_alternative<m::NothingToDeclare>(d.declare(shared(sample_candidate()))));
    EXPECT_EQ(d.sent.size(), 1U);

    // Any of prev_hash, min_ntime, nbits or the template id makes it new.
    struct Case {
        const char* name;
        void (*change)(jd::CustomJobCandidate&);
    };
    const Case cases[] = {
        {"template id", [](jd::CustomJobCandidate& c) { c.template_id = 43; }},
        {"prev hash", [](jd::CustomJobCandidate& c) { c.prev_hash[0] = 1; }},
        {"min ntime", [](jd::CustomJobCandidate& c) { c.header_timestamp += 1; }},
        {"nbits", [](jd::CustomJobCandidate& c) { c.n_bits += 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client per case compares each change with the unchanged sample alone. It also
        // keeps the request ids fixed: the sample gets 1 and the changed job gets 2.
        Declaring fresh;
        EXPECT_TRUE(std::holds_alternative<m::Declared>(fresh.declare(shared(sample_candidate()))));
        auto changed = sample_candidate();
        c.change(changed);
        EXPECT_EQ(fresh.declare(shared(changed)), m::DeclareOutcome{(m::Declared{CH, 2, changed.template_id})});
        EXPECT_EQ(fresh.sent.size(), 2U);
    }
}

// A pool that never answers declarations: only the newest ones wait.
TEST(Sv2CustomJob, UnansweredDeclarationsAreBounded) {
    Declaring d;
    const auto count = static_cast<std::uint64_t>(m::PENDING_CUSTOM_JOB_RECORDS) + 5;
    // The template id differs on each pass, because an identical candidate would be skipped as a
    // repeat and the table would not fill.
    for (std::uint64_t template_id = 1; template_id <= count; ++template_id) {
        EXPECT_TRUE(std::holds_alternative<m::Declared>(d.declare(shared(sample_candidate(template_id)))));
    }
    EXPECT_EQ(d.sent.size(), count);
    const auto& pending = d.f.client.pending_custom_jobs();
    ASSERT_EQ(pending.size(), m::PENDING_CUSTOM_JOB_RECORDS);
    // Request ids run from 1 to count, which is five more than the table holds. Ids 1 to 5 are
    // dropped, so the lowest key left is 6.
    EXPECT_EQ(pending.begin()->first, 6U);
    EXPECT_EQ(pending.rbegin()->first, count);
    // An answer to one dropped is no longer matched; the newest still is.
    EXPECT_FALSE(d.f.client.take_pending_custom_job(5).has_value());
    EXPECT_TRUE(d.f.client.take_pending_custom_job(static_cast<std::uint32_t>(count)).has_value());
}

TEST(Sv2CustomJob, NothingToDeclareAndFailures) {
    struct Case {
        const char* name;
        bool work_selection;
        bool open;
        std::uint16_t extranonce_size;
        bool candidate;
        m::DeclareOutcome expected;
    };
    // Sizes 32 and 33 sit on either side of the limit. The first three rows are ordinary states
    // with nothing to send and so are not failures, while an unsupported size is reported with its
    // value.
    const Case cases[] = {
        {"no work selection", false, true, 4, true, m::NothingToDeclare{}},
        {"channel not open", true, false, 4, true, m::NothingToDeclare{}},
        {"no candidate", true, true, 4, false, m::NothingToDeclare{}},
        {"extranonce size 33", true, true, 33, true,
         m::DeclareFailed{"SV2: extended channel assigned unsupported extranonce_size=33"}},
        {"extranonce size 32", true, true, 32, true, m::Declared{CH, 1, 42}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Declaring d(c.extranonce_size);
        // Overrides what the Declaring constructor switched on, so it has to come after
        // construction and before declare.
        d.f.client.set_work_selection(c.work_selection);
        if (!c.open) d.f.client.channel_status() = channel::ChannelStatus::open_sent();
        EXPECT_EQ(d.declare(c.candidate ? shared(sample_candidate()) : nullptr), c.expected);
        EXPECT_EQ(d.sent.size(), std::holds_alternative<m::Declared>(c.expected) ? 1U : 0U);
        // A pending entry exists exactly when a frame went out, in the successful row as well as
        // the refused ones.
        EXPECT_EQ(d.f.client.pending_custom_jobs().size(), d.sent.size());
    }
}

TEST(Sv2CustomJob, EncoderRefusalAndSendFailure) {
    {
        Declaring d;
        auto c = sample_candidate();
        // The two-byte length prefix can express at most 65535, so 65536 bytes is the smallest
        // value the encoder must refuse.
        c.coinbase_tx_outputs = Bytes(65536, 0);
        EXPECT_EQ(d.declare(shared(c)), m::DeclareOutcome{m::DeclareFailed{"B0_64K value too long"}});
        EXPECT_TRUE(d.sent.empty());
        EXPECT_TRUE(d.f.client.pending_custom_jobs().empty());
    }
    Declaring d;
    d.send_error = "SV2: write failed: broken pipe";
    EXPECT_EQ(d.declare(shared(sample_candidate())),
              m::DeclareOutcome{m::DeclareFailed{"SV2: write failed: broken pipe"}});
    // Not remembered as declared: the next step tries again.
    d.send_error.reset();
    // The request id is 2 because the failed attempt already used up 1; ids are not handed out
    // again after a send error.
    EXPECT_EQ(d.declare(shared(sample_candidate())), m::DeclareOutcome{(m::Declared{CH, 2, 42})});
    EXPECT_EQ(d.sent.size(), 1U);
}

// The pool accepts the declared job; the session mines it with the pending
// job's extranonce. Block 100000 as the template gives its header hash.
TEST(Sv2CustomJob, AcceptedJobIsMinedWithItsPendingExtranonce) {
    // With extranonce size 0 there is nothing to roll, so the channel's prefix 06 02 is the whole
    // extranonce placed after the coinbase prefix.
    Declaring d(0);
    d.f.state().extranonce_prefix = {0x06, 0x02};
    jd::CustomJobCandidate c;
    c.template_id = 9;
    c.version = 1;
    c.coinbase_tx_version = 1;
    c.coinbase_prefix = bytes("044c86041b02");
    c.coinbase_tx_input_sequence = 0xffffffff;
    c.coinbase_tx_outputs = bytes(
        "0100f2052a010000004341041b0e8c2567c12536aa13357b79a073dc4444acb83c4ec7a0e2f99dd7457516c5817242da796924ca4e"
        "99947d087fedf9ce467cb9f7c6287078f801df276fdf84ac");
    c.merkle_path = {array<32>("c40297f730dd7b5a99567eb8d27b78758f607507c52292d02d4031895b52f2ff"),
                     array<32>("49aef42d78e3e9999c9e6ec9e1dddd6cb880bf3b076a03be1318ca789089308e")};
    c.prev_hash = array<32>("50120119172a610421a6c3011dd330d9df07b63616c2cc1f1cd0020000000000");
    c.header_timestamp = 0x4d1b2237;
    c.n_bits = 0x1b04864c;
    ASSERT_EQ(d.declare(shared(c)), m::DeclareOutcome{(m::Declared{CH, 1, 9})});

    // The answer carries only ids: channel, request id 1 and the pool's job id 555. The job's
    // contents have to come from the pending entry that request id 1 finds.
    d.f.feed(m::SET_CUSTOM_MINING_JOB_SUCCESS, Payload().u32(CH).u32(1).u32(555));
    const auto actions = d.f.take();
    ASSERT_EQ(actions.size(), 1U);
    const auto& accepted = std::get<channel::CustomJobAccepted>(actions[0]);
    auto pending = d.f.client.take_pending_custom_job(accepted.request_id);
    ASSERT_TRUE(pending.has_value());
    EXPECT_TRUE(pending->extranonce.empty());  // extranonce size 0

    const auto target = difficulty_to_target(16384);
    const work::StratumJob job = adapter::custom_job_to_stratum_job(
        *pending->candidate, accepted.job_id, d.f.state().extranonce_prefix, pending->extranonce, 0, target);
    EXPECT_EQ(job.job_id, "555");
    work::WorkCounter counter{0, 0};
    const auto w = work::build_work(counter, job);
    // 0x10572b0f is the nonce of block 100000. The hash matches only if the coinbase, the merkle
    // root and the header fields are all assembled byte for byte as in that block.
    EXPECT_EQ(hex(work::header_check(w.header(0, 0x10572b0f), target).hash_be),
              "000000000003ba27aa200b1cecaad478d2b00432346c3f1f3986da1afd33e506");
}

}  // namespace
