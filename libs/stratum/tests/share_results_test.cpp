/*
 * Checks how a pool's answer to a submitted share is matched by id to a pending entry and turned
 * into status counters, log lines and an ordered list of events. The fixture queues entries, moves
 * a test clock forward and passes the answer on with a context that points into its own members,
 * so counts, queue and captured log carry over between answers within one test. A share has to be
 * queued before its answer, since an unmatched answer yields no events. The last test goes through
 * the asynchronous handler and its event channel instead of reading the returned outcome.
 */
#include <brovand_stratum/v1/share_results.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace brovand_stratum::v1::client;
using brovand_stratum::ShareSubmission;
using brovand_stratum::StratumEvent;
using brovand_stratum::v1::messages::Json;
namespace blog = brovand_common::log;
namespace mpsc = brovand_common::sync::mpsc;
using std::chrono::milliseconds;

// An empty optional is a field left out of the answer, unlike a field present with JSON null. As
// an error value, both leave a true result accepted.
const std::optional<Json> ABSENT;
const std::optional<Json> NULL_JSON = Json(nullptr);
const std::optional<Json> TRUE_JSON = Json(true);
const std::optional<Json> FALSE_JSON = Json(false);

class ShareResults : public ::testing::Test {
protected:
    // Only the job id varies, so a test can rebuild the same share and compare it whole, as with
    // share("j1") below.
    ShareSubmission share(std::string job_id) {
        ShareSubmission s;
        s.job_id = std::move(job_id);
        s.extranonce2 = "05000000";
        s.ntime = "65a1b2c3";
        s.nonce = "10572b0f";
        s.version_bits = "00002000";
        s.version = 0x20002000;
        return s;
    }

    // Submits a share now under `id`; the answer comes `after` later.
    void submit(std::uint64_t id, std::string job_id = "j1") {
        // The send time and difficulty go into the entry now: the first gives the latency, the
        // second the difficulty reported on acceptance.
        m_pending.push_back(PendingSubmit{share(std::move(job_id)), m_clock.now(), id, m_difficulty});
    }

    // Build a new context for each answer, because now is read once here while the pointers keep
    // referring to the fixture's live queue, tracker and status.
    SubmitResultContext context() {
        SubmitResultContext c;
        c.pending_submits = &m_pending;
        c.acceptance = &m_tracker;
        c.status = m_status.get();
        c.active_pool_index = 1;
        c.configured_pools = 3;
        c.donation_phase = DonationPhase::User;
        c.now = m_clock.now();
        return c;
    }

    SubmitResultOutcome answer(std::uint64_t id, const std::optional<Json>& result, const std::optional<Json>& error,
                               milliseconds after = milliseconds(250)) {
        // The clock has to move before context() reads it; in the other order a share answered
        // straight after its submit would show a latency of 0.
        m_clock.advance(after);
        return process_submit_response(context(), result, error, id);
    }

    // Submits and gets an answer; returns the outcome.
    SubmitResultOutcome round(std::uint64_t id, const std::optional<Json>& result, const std::optional<Json>& error) {
        submit(id);
        return answer(id, result, error);
    }

    // Reduces the events to their variant tags, so one comparison checks both which events came
    // out and in what order.
    static std::vector<std::size_t> tags(const SubmitResultOutcome& o) {
        std::vector<std::size_t> out;
        for (const auto& e : o.events) out.push_back(e.tag());
        return out;
    }

    // Members are built in declaration order: the clock needs m_io and the tracker needs the
    // clock, so these must keep their order.
    boost::asio::io_context m_io;
    brovand_common::sim::TestClock m_clock{m_io};
    // The session's pool difficulty.
    double m_difficulty = 1024.0;
    brovand_common::sim::CaptureSubscriber m_capture;
    brovand_stratum::acceptance_tracker::AcceptanceTracker m_tracker{m_clock};
    SharedPoolStatusHandle m_status = make_shared_pool_status();
    std::deque<PendingSubmit> m_pending;
};

// These must equal what tag() returns for the matching StratumEvent alternatives; reordering the
// alternatives means updating them.
constexpr std::size_t LATENCY = 8;
constexpr std::size_t ACCEPTED = 2;
constexpr std::size_t REJECTED = 3;
constexpr std::size_t ACCOUNTING = 11;

TEST_F(ShareResults, AcceptedShareIsCountedTimedAndReported) {
    submit(11);
    submit(12);
    const auto out = answer(11, TRUE_JSON, NULL_JSON);
    EXPECT_FALSE(out.end_session);
    EXPECT_EQ(tags(out), (std::vector<std::size_t>{LATENCY, ACCEPTED, ACCOUNTING}));
    EXPECT_EQ(out.events[0].get_if<StratumEvent::Latency>()->latency_ms, 250U);
    const auto* accepted = out.events[1].get_if<StratumEvent::ShareAccepted>();
    EXPECT_EQ(accepted->job_id, "j1");
    EXPECT_EQ(accepted->pool_target_difficulty, 1024.0);
    EXPECT_EQ(accepted->share, share("j1"));
    // One accepted out of one answered gives 100 percent; share 12 is still waiting and is not
    // counted.
    EXPECT_EQ(*out.events[2].get_if<StratumEvent::LocalAccounting>(), (StratumEvent::LocalAccounting{1, 1, 100.0}));

    const SharedPoolStatus s = m_status->snapshot();
    EXPECT_EQ(s.accepted, 1U);
    EXPECT_EQ(s.pending_submits, 1U);
    EXPECT_EQ(s.last_submit_latency_ms, 250U);
    EXPECT_EQ(s.last_submit_latency_ms_u32, 250U);
    // One slot per configured pool, here three, and only the active index 1 has a measurement.
    EXPECT_EQ(s.pool_latency_ms, (std::vector<std::optional<std::uint32_t>>{std::nullopt, 250U, std::nullopt}));
    ASSERT_EQ(m_pending.size(), 1U);
    EXPECT_EQ(m_pending[0].id, 12U);

    const auto info = m_capture.with_message(
        "Share ACCEPTED by pool (#1 at pool target difficulty 1024 [250ms]). Each accepted share earns proportional "
        "credit toward block rewards.");
    ASSERT_EQ(info.size(), 1U);
    EXPECT_EQ(info[0].level, blog::Level::Info);
    EXPECT_EQ(info[0].target, "brovand_stratum::v1::client");
    EXPECT_EQ(info[0].field("total_accepted"), "1");
    EXPECT_EQ(info[0].field("latency_ms"), "Some(250)");

    // A retarget between a submit and its answer does not re-price the share:
    // the pool credits it at the difficulty it was sent under.
    m_difficulty = 16384.0;
    const auto later = answer(12, TRUE_JSON, NULL_JSON);
    ASSERT_EQ(tags(later), (std::vector<std::size_t>{LATENCY, ACCEPTED, ACCOUNTING}));
    EXPECT_EQ(later.events[1].get_if<StratumEvent::ShareAccepted>()->pool_target_difficulty, 1024.0);
}

TEST_F(ShareResults, AnErrorMakesARejectionWhateverTheResult) {
    // The result says true, yet the error decides: nothing is accepted and the accounting is 0 of
    // 1, or 0 percent.
    const auto out = round(11, TRUE_JSON, Json::array({23, "Low difficulty share"}));
    EXPECT_FALSE(out.end_session);
    EXPECT_EQ(tags(out), (std::vector<std::size_t>{LATENCY, REJECTED, ACCOUNTING}));
    const auto* rejected = out.events[1].get_if<StratumEvent::ShareRejected>();
    EXPECT_EQ(rejected->error_code, 23);
    EXPECT_EQ(rejected->error, "Low difficulty share");
    EXPECT_EQ(*out.events[2].get_if<StratumEvent::LocalAccounting>(), (StratumEvent::LocalAccounting{0, 1, 0.0}));
    EXPECT_EQ(m_status->snapshot().rejected, 1U);
    EXPECT_TRUE(m_capture.contains(
        "SHARE REJECTED by pool (error 23: 'Low difficulty share') — low difficulty: the share hash doesn't meet the "
        "pool's target. Could mean our difficulty target is miscalculated or the ASIC reported a false positive. "
        "Rejected shares don't earn mining credit."));
}

TEST_F(ShareResults, SessionFatalErrors) {
    struct Case {
        Json error;
        bool fatal;
    };
    // Code 24 is fatal whatever its text. With 25, 21 or 20 the text decides, ignoring letter
    // case, so 25 ends the session for "Not Subscribed" but not for "low difficulty". A bare
    // string has no code and is judged by its text alone.
    const Case cases[] = {
        {Json::array({24, "whatever"}), true},
        {Json::array({25, "Not Subscribed"}), true},
        {Json::array({25, "low difficulty"}), false},
        {Json::array({21, "Job not found"}), false},
        {Json::array({21, "UNAUTHORIZED worker"}), true},
        {Json::array({20, "not authenticated"}), true},
        {Json("unauthorized"), true},
    };
    std::uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.dump());
        // Without this, the revoked line of an earlier fatal case would still be found when a
        // later case that is not fatal is checked.
        m_capture.clear();
        const auto out = round(++id, std::nullopt, c.error);
        EXPECT_EQ(out.end_session, c.fatal);
        // Fatal or not, the share counts as rejected and is reported.
        EXPECT_EQ(tags(out), (std::vector<std::size_t>{LATENCY, REJECTED, ACCOUNTING}));
        bool revoked = false;
        for (const auto& e : m_capture.events()) revoked |= e.message.starts_with("POOL REVOKED SESSION mid-mining");
        EXPECT_EQ(revoked, c.fatal);
    }
    // The status is not reset between cases, so all seven rejections add up here.
    EXPECT_EQ(m_status->snapshot().rejected, std::size(cases));
}

TEST(SubmitErrorParts, ShapesOfTheErrorValue) {
    struct Case {
        Json error;
        SubmitErrorParts parts;
    };
    // The code is taken from an integer in first place, otherwise it is -1; the message is taken
    // from a string in second place, otherwise it is "Unknown error". An empty string is kept as
    // the message. A value that is not an array becomes its own JSON text with code -1, so the
    // "code" key of an object is not read.
    const Case cases[] = {
        {Json::array({21, "Job not found"}), {21, "Job not found"}},
        {Json::array({21}), {21, "Unknown error"}},
        {Json::array({-3, ""}), {-3, ""}},
        {Json::array({22, 5}), {22, "Unknown error"}},
        {Json::array({1.5, "m"}), {-1, "m"}},
        {Json::array({"23", "m"}), {-1, "m"}},
        {Json::array({std::numeric_limits<std::uint64_t>::max(), "m"}), {-1, "m"}},
        {Json::array(), {-1, "Unknown error"}},
        {Json("oops"), {-1, "\"oops\""}},
        {Json::object({{"code", 1}, {"a", 2.0}}), {-1, R"({"a":2.0,"code":1})"}},
        {Json(false), {-1, "false"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.dump());
        EXPECT_EQ(submit_error_parts(c.error), c.parts);
    }
    EXPECT_TRUE(submit_reject_hint(21).starts_with(" — job not found (stale): "));
    // A code without a hint of its own gets this general text.
    EXPECT_EQ(submit_reject_hint(-5), " — check pool documentation or support for this error code.");
}

TEST_F(ShareResults, AmbiguousAndFalseResults) {
    // null result: only the latency is recorded and reported.
    auto out = round(11, NULL_JSON, NULL_JSON);
    EXPECT_EQ(tags(out), (std::vector<std::size_t>{LATENCY}));
    // A string is not the boolean true, so "yes" counts neither as accepted nor as rejected.
    out = round(12, Json("yes"), ABSENT);
    EXPECT_EQ(tags(out), (std::vector<std::size_t>{LATENCY}));
    out = round(13, ABSENT, ABSENT);
    EXPECT_EQ(tags(out), (std::vector<std::size_t>{LATENCY}));
    SharedPoolStatus s = m_status->snapshot();
    EXPECT_EQ(s.accepted + s.rejected, 0U);
    // Each of the three unclear answers logs exactly one line.
    EXPECT_EQ(m_capture.events().size(), 3U);

    out = round(14, FALSE_JSON, ABSENT);
    EXPECT_EQ(tags(out), (std::vector<std::size_t>{LATENCY, REJECTED, ACCOUNTING}));
    const auto* rejected = out.events[1].get_if<StratumEvent::ShareRejected>();
    // The pool sent no error here, so the code and text are filled in for it.
    EXPECT_EQ(rejected->error_code, -1);
    EXPECT_EQ(rejected->error, "submit returned false");
    EXPECT_EQ(m_status->snapshot().rejected, 1U);
    EXPECT_TRUE(m_capture.contains("Pool returned result=false for mining.submit without an explicit error payload"));
}

TEST_F(ShareResults, RejectRateWarningNeedsElevenResults) {
    const std::string_view warning_prefix = "Share rejection rate is ";
    auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& e : m_capture.events()) n += e.message.starts_with(warning_prefix) ? 1 : 0;
        return n;
    };
    // Ten rejections by result false: never the warning on that path.
    for (std::uint64_t id = 0; id < 12; ++id) (void)round(id, FALSE_JSON, ABSENT);
    // Twelve results, all rejected, exceed both the count and the rate, so the zero shows that a
    // false result does not raise the warning.
    EXPECT_EQ(warnings(), 0U);

    // Clears the twelve rejections, which would otherwise count toward the totals below.
    m_status->with([](SharedPoolStatus& s) {
        s.accepted = 0;
        s.rejected = 0;
    });
    // Nine accepted and one rejection: ten in all, no warning.
    for (std::uint64_t id = 100; id < 109; ++id) (void)round(id, TRUE_JSON, ABSENT);
    (void)round(200, ABSENT, Json::array({21, "stale"}));
    // One in ten is 10 percent, already above the 5 percent in the message, so it is the number of
    // results that holds the warning back.
    EXPECT_EQ(warnings(), 0U);
    // The next rejection makes eleven at 18.2 %.
    (void)round(201, ABSENT, Json::array({21, "stale"}));
    const auto events = m_capture.events();
    // Two rejected out of eleven is 18.18 percent, printed as 18.2.
    ASSERT_EQ(warnings(), 1U);
    for (const auto& e : events) {
        if (!e.message.starts_with(warning_prefix)) continue;
        EXPECT_EQ(e.message,
                  "Share rejection rate is 18.2% — above 5% is concerning. Check: network latency to pool, difficulty "
                  "settings, clock sync, and ASIC health.");
        EXPECT_EQ(e.field("accepted"), "9");
        EXPECT_EQ(e.field("rejected"), "2");
    }
}

TEST_F(ShareResults, AcceptedLinesLoudForTheFirstThreeAndEveryTenth) {
    for (std::uint64_t id = 1; id <= 20; ++id) (void)round(id, TRUE_JSON, ABSENT);
    std::vector<std::uint64_t> loud;
    std::size_t quiet = 0;
    for (const auto& e : m_capture.events()) {
        if (e.message.starts_with("Share ACCEPTED by pool")) {
            EXPECT_EQ(e.level, blog::Level::Info);
            loud.push_back(std::stoull(*e.field("total_accepted")));
        } else if (e.message.starts_with("Share accepted (#")) {
            EXPECT_EQ(e.level, blog::Level::Debug);
            ++quiet;
        }
    }
    // Totals 1 to 3 are loud, then multiples of ten; the other 15 of the 20 are logged at debug
    // level.
    EXPECT_EQ(loud, (std::vector<std::uint64_t>{1, 2, 3, 10, 20}));
    EXPECT_EQ(quiet, 15U);
    EXPECT_TRUE(m_capture.contains("Share accepted (#4 at pool target diff 1024 [250ms])"));
}

TEST_F(ShareResults, UncorrelatedAnswers) {
    // This entry is never answered, so it accounts for the pending_len of 1 below and is the one
    // left at the end.
    submit(5);
    // No entry and no error: the warning only.
    auto out = answer(6, TRUE_JSON, ABSENT);
    EXPECT_FALSE(out.end_session);
    EXPECT_TRUE(out.events.empty());
    const auto warn = m_capture.with_message("Submit response had no correlated pending share metadata");
    ASSERT_EQ(warn.size(), 1U);
    EXPECT_EQ(warn[0].field("pending_len"), "1");
    EXPECT_EQ(warn[0].field("phase"), "User");
    EXPECT_EQ(warn[0].field("result"), "Some(Bool(true))");
    EXPECT_EQ(warn[0].field("error"), "None");

    // A fatal error without a share ends the session without accounting.
    out = answer(7, ABSENT, Json::array({24, "unauthorized"}));
    EXPECT_TRUE(out.end_session);
    EXPECT_TRUE(out.events.empty());
    EXPECT_TRUE(m_capture.contains(
        "Pool sent a session-fatal auth error on an UNCORRELATED submit response — reconnecting"));
    out = answer(8, ABSENT, Json::array({21, "stale"}));
    EXPECT_FALSE(out.end_session);

    // An entry without a share: no warning, no latency, nothing counted.
    m_capture.clear();
    m_pending.push_back(PendingSubmit{std::nullopt, m_clock.now(), 9});
    out = answer(9, TRUE_JSON, ABSENT);
    EXPECT_TRUE(out.events.empty());
    EXPECT_TRUE(m_capture.events().empty());
    EXPECT_EQ(m_status->snapshot().accepted, 0U);
    // The entry without a share is still removed when its answer arrives.
    ASSERT_EQ(m_pending.size(), 1U);
}

TEST_F(ShareResults, DuplicateIdsAnswerTheFirstEntry) {
    submit(5, "first");
    submit(5, "second");
    const auto out = answer(5, TRUE_JSON, ABSENT);
    EXPECT_EQ(out.events[1].get_if<StratumEvent::ShareAccepted>()->job_id, "first");
    // One answer uses up one entry, so the second share stays queued for an answer of its own.
    ASSERT_EQ(m_pending.size(), 1U);
    EXPECT_EQ(m_pending[0].share->job_id, "second");
}

TEST_F(ShareResults, HandleSendsTheEventsAndSurvivesAClosedQueue) {
    // Nothing reads the channel until the handler has finished, so its capacity must hold all
    // three events.
    auto [tx, rx] = mpsc::channel<StratumEvent>(8);
    submit(11);
    m_clock.advance(milliseconds(40));
    auto result = brovand_common::sim::run_until(
        m_io, handle_submit_response(context(), tx, TRUE_JSON, ABSENT, 11));
    // The result is wrapped twice, and both layers must hold a value before the double dereference
    // that reads the end-of-session flag.
    ASSERT_TRUE(result && result->has_value());
    EXPECT_FALSE(**result);
    std::vector<std::size_t> got;
    while (auto e = rx.try_recv()) got.push_back(e->tag());
    EXPECT_EQ(got, (std::vector<std::size_t>{LATENCY, ACCEPTED, ACCOUNTING}));

    rx.close();
    submit(12);
    result = brovand_common::sim::run_until(
        m_io, handle_submit_response(context(), tx, ABSENT, Json::array({24, "revoked"}), 12));
    ASSERT_TRUE(result && result->has_value());
    EXPECT_TRUE(**result);
    // Each of the three events fails to send and logs once, yet the handler still reports that
    // code 24 ends the session.
    EXPECT_EQ(m_capture.with_message("Status channel closed").size(), 3U);
}

}  // namespace
