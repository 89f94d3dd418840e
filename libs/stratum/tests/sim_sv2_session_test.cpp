/*
 * Runs single SV2 client sessions against scripted pools and checks how they handle jobs, shares,
 * keys, faults and endings. Each script is a coroutine given to run(), which returns the session's
 * outcome. The script often plays the dispatcher as well, taking jobs from job_rx and putting
 * shares into share_tx, so the order of its awaits fixes the order of events on both sides.
 * Afterwards the test examines recorded frames, status events and log entries. Standard channels
 * have id 7 and extended ones id 9, and block 100000 supplies work whose correct hash is known.
 * The last two tests call client helpers directly, without a pool.
 */
#include "sv2_session_fixture.hpp"

#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/v2/framing.hpp>

#include <brovand_stratum/v2/jd.hpp>
#include <brovand_stratum/v2/jd_candidate.hpp>

#include <brovand_common/sync/watch.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brovand_stratum::test {
namespace {

namespace msg = v2::messages;
using namespace std::chrono_literals;

class SimSv2Session : public Sv2SessionFixture {};

// Decodes a little-endian field: bytes 0f 2b 57 10 give 0x10572b0f. Each byte is widened before
// shifting, because a byte of 0x80 or more shifted by 24 would not fit a signed int. The caller
// must make sure that four bytes exist from the given offset.
std::uint32_t u32_at(const sim::Bytes& p, std::size_t at) {
    return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
           static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
}

// Carries the nonce, time and version of block 100000. The share is therefore valid for a job with
// that block's root and previous hash, whatever id the job has.
ShareSubmission share_for(std::string job_id) {
    ShareSubmission s;
    s.job_id = std::move(job_id);
    s.nonce = "10572b0f";
    s.ntime = "4d1b2237";
    s.version = 1;
    return s;
}

// ---- the whole road: setup, channel, jobs, shares, acceptance ------------------------

TEST_F(SimSv2Session, StandardChannelMinesBlock100000AndCountsAcceptedShares) {
    // Both records start empty and are filled by the script. If it stops early they stay empty,
    // and the ASSERTs below fail before anything is read from them.
    std::optional<sim::SimFrame> open_seen;
    std::optional<sim::Sv2ShareRecord> judged;
    auto outcome = run([&](sim::Sv2PoolConn* conn) -> Task<void> {
        open_seen = co_await open_channel(conn, false);
        // Active job before any previous hash: stored; job id 0 names it.
        sim::Bytes job = sv2msg::new_mining_job(7, 1, Block100000::NTIME, Block100000::VERSION,
                                                Block100000::merkle_root());
        (void)co_await conn->send(msg::NEW_MINING_JOB, std::move(job));
        sim::Bytes prev = sv2msg::set_new_prev_hash(7, 0, Block100000::prev_hash(), Block100000::NTIME,
                                                    Block100000::NBITS);
        (void)co_await conn->send(msg::SET_NEW_PREV_HASH, std::move(prev));
        // The dispatcher finds the share.
        auto job_out = co_await job_rx->recv();
        EXPECT_TRUE(job_out.has_value());
        ShareSubmission share = share_for(job_out ? job_out->job_id : std::string());
        (void)co_await share_tx->send(std::move(share));
        judged = co_await conn->serve_share();
        // One message accepts a batch of three, although a single share was sent. The session must
        // count by the number in the message and not by its own submissions.
        sim::Bytes ok = sv2msg::submit_shares_success(7, judged ? judged->sequence_number : 0, 3, 3);
        (void)co_await conn->send(msg::SUBMIT_SHARES_SUCCESS, std::move(ok));
        // A batch count of zero still counts as one accepted share, which makes 3 + 1 = 4.
        sim::Bytes ok0 = sv2msg::submit_shares_success(7, 1, 0, 0);
        (void)co_await conn->send(msg::SUBMIT_SHARES_SUCCESS, std::move(ok0));
        sim::Bytes rejected = sv2msg::submit_shares_error(7, 2, "stale-share");
        (void)co_await conn->send(msg::SUBMIT_SHARES_ERROR, std::move(rejected));
        // Gives the client time to work through the three answers before the connection goes away.
        co_await clock.sleep(1s);
        conn->close();
    });

    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(reached);
    EXPECT_TRUE(capture.contains(
        "SV2: pinned pool authority key from URL — server certificate will be verified (BIP340)"));
    EXPECT_TRUE(capture.contains("SV2: Noise_NX handshake COMPLETE -- encrypted transport active"));

    // OpenStandardMiningChannel: request 1, the worker, difficulty 256 as a
    // little-endian max target.
    ASSERT_TRUE(open_seen.has_value());
    // The payload holds a 4-byte request id, a length byte, the worker name, a 4-byte hash rate
    // and the 32-byte target.
    const auto& p = open_seen->payload;
    EXPECT_EQ(u32_at(p, 0), 1u);
    ASSERT_EQ(p[4], config.worker.size());
    EXPECT_EQ(std::string(p.begin() + 5, p.begin() + 5 + p[4]), config.worker);
    // Skips the id and length byte (5), the name and the hash rate (4). A six-character worker
    // would put the target at offset 15 and make the payload 47 bytes long; the ASSERT below also
    // rules out trailing bytes.
    const std::size_t target_at = 5 + p[4] + 4;
    ASSERT_EQ(p.size(), target_at + 32);
    sim::Bytes32 max_target{};
    std::copy(p.begin() + static_cast<std::ptrdiff_t>(target_at), p.end(), max_target.begin());
    // The conversion reverses the byte order, so it serves in both directions. Here it turns the
    // wire form back into the order that difficulty_to_target returns.
    EXPECT_EQ(sv2msg::target_le(max_target), v1::difficulty::difficulty_to_target(256.0));

    // The share the pool rebuilt hashes to block 100000.
    ASSERT_TRUE(judged.has_value());
    EXPECT_FALSE(judged->extended);
    EXPECT_TRUE(judged->valid) << judged->reason;
    EXPECT_EQ(judged->hash_be, Block100000::HASH);
    EXPECT_EQ(judged->sequence_number, 1u);
    EXPECT_EQ(judged->job_id, 1u);
    EXPECT_EQ(judged->version, 1u);

    // Three accepted, one for the empty batch, one rejection.
    const auto accepted = events_of<StratumEvent::ShareAccepted>();
    ASSERT_EQ(accepted.size(), 4u);
    // The pool's success message has a sequence number and counts but no job id, so the event
    // reports "0".
    EXPECT_EQ(accepted[0].job_id, "0");
    EXPECT_DOUBLE_EQ(accepted[0].pool_target_difficulty, 1.0);
    const auto rejected = events_of<StratumEvent::ShareRejected>();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].error, "stale-share");
    // The pool's rejection gives only a text, so there is no numeric code to pass on.
    EXPECT_EQ(rejected[0].error_code, -1);
    const auto accounting = events_of<StratumEvent::LocalAccounting>();
    // One accounting event for each of the three answers, not one per share: the last reports 4
    // accepted of 5.
    ASSERT_EQ(accounting.size(), 3u);
    EXPECT_EQ(accounting.back().accepted, 4u);
    EXPECT_EQ(accounting.back().total, 5u);
    const auto stats = events_of<StratumEvent::Sv2Session>();
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats[0].stats.cipher_suite, "Noise_NX_Secp256k1+EllSwift_ChaChaPoly_SHA256");
    EXPECT_FALSE(stats[0].stats.pool_pubkey_fingerprint.empty());
    // Comes from the target in the pool's channel-open answer; the script sends no SetTarget.
    EXPECT_EQ(events_of<StratumEvent::DifficultyChanged>().size(), 1u);
    EXPECT_TRUE(logged(capture, "SV2: pool closed connection after "));
}

// A job sent without a time is a future job: it is held back until a previous hash names it. The
// script sends job 5 in that form and then the hash for job 5, so the first job received proves
// that the two were joined.
TEST_F(SimSv2Session, ExtendedChannelBuildsTheCoinbaseAndSubmitsExtendedShares) {
    config.sv2_extended_channel = true;
    std::optional<sim::Sv2ShareRecord> judged;
    std::vector<work::StratumJob> seen;
    auto outcome = run([&](sim::Sv2PoolConn* conn) -> Task<void> {
        auto opened = co_await open_channel(conn, true);
        EXPECT_TRUE(opened.has_value());
        sim::Bytes prev = sv2msg::set_new_prev_hash(9, 5, Block100000::prev_hash(), Block100000::NTIME,
                                                    Block100000::NBITS);
        sim::Bytes job = sv2msg::new_extended_mining_job(9, 5, std::nullopt, Block100000::VERSION, true,
                                                         Block100000::merkle_path(), Block100000::coinbase_prefix(),
                                                         Block100000::coinbase_suffix());
        (void)co_await conn->send(msg::NEW_EXTENDED_MINING_JOB, std::move(job));
        (void)co_await conn->send(msg::SET_NEW_PREV_HASH, std::move(prev));
        auto job_out = co_await job_rx->recv();
        if (job_out) seen.push_back(*job_out);
        ShareSubmission share = share_for("5");
        (void)co_await share_tx->send(std::move(share));
        judged = co_await conn->serve_share();
        // A job after the statistics period brings the session figures up to date.
        co_await clock.sleep(v2::client::STATS_INTERVAL);
        sim::Bytes next = sv2msg::new_extended_mining_job(9, 6, Block100000::NTIME, Block100000::VERSION, true,
                                                          Block100000::merkle_path(), Block100000::coinbase_prefix(),
                                                          Block100000::coinbase_suffix());
        (void)co_await conn->send(msg::NEW_EXTENDED_MINING_JOB, std::move(next));
        (void)co_await job_rx->recv();
        conn->close();
    });
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(capture.contains("SV2: extended-channel mode enabled by config"));
    const auto stats = events_of<StratumEvent::Sv2Session>();
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].stats.channel_id, std::nullopt);  // sent after the handshake
    // The first figures were sent before a channel existed. The second set follows the later job
    // and must have the channel id and higher counters.
    EXPECT_EQ(stats[1].stats.channel_id, std::optional<std::uint32_t>(9));
    EXPECT_GT(stats[1].stats.messages_received, stats[0].stats.messages_received);
    EXPECT_GT(stats[1].stats.bytes_encrypted, stats[0].stats.bytes_encrypted);
    ASSERT_EQ(seen.size(), 1u);
    // An extended job arrives as coinbase parts and a merkle path. Building work from it has to
    // reproduce the root that a standard job would have delivered ready-made.
    work::WorkCounter counter;
    EXPECT_EQ(work::build_work(counter, seen[0]).merkle_root, Block100000::merkle_root());
    EXPECT_EQ(hex::encode(seen[0].prev_hash), "1901125004612a1701c3a621d930d31d36b607df1fccc2160002d01c00000000");
    EXPECT_EQ(seen[0].ntime, Block100000::NTIME);
    // With no extranonce bytes to insert, prefix and suffix join into exactly the block's
    // coinbase. Any extra byte would change the root, and the share would no longer hash to the
    // block.
    EXPECT_EQ(seen[0].extranonce2_size, 0u);
    ASSERT_TRUE(judged.has_value());
    EXPECT_TRUE(judged->extended);
    EXPECT_TRUE(judged->extranonce.empty());
    EXPECT_TRUE(judged->valid) << judged->reason;
    EXPECT_EQ(judged->hash_be, Block100000::HASH);
}

// The form of a share depends on whether the session still has a record of its job, not only on
// the channel type. The script makes the session forget some jobs and then submits shares for
// forgotten and remembered ones.
TEST_F(SimSv2Session, ExtendedJobRecordsChooseTheShareMessage) {
    config.sv2_extended_channel = true;
    std::vector<sim::SimFrame> shares;
    auto outcome = run([&](sim::Sv2PoolConn* conn) -> Task<void> {
        if (!co_await conn->serve_handshake() || !co_await conn->serve_setup()) co_return;
        (void)co_await conn->expect(msg::OPEN_EXTENDED_MINING_CHANNEL);
        // Grants two extranonce bytes behind the prefix aa. The size of two decides below which
        // share's extranonce is used.
        sim::Bytes opened = sv2msg::open_extended_success(1, 9, difficulty1_target_le(), 2, {0xaa}, 77);
        (void)co_await conn->send(msg::OPEN_EXTENDED_MINING_CHANNEL_SUCCESS, std::move(opened));
        sim::Bytes prev = sv2msg::set_new_prev_hash(9, 0, Block100000::prev_hash(), Block100000::NTIME,
                                                    Block100000::NBITS);
        (void)co_await conn->send(msg::SET_NEW_PREV_HASH, std::move(prev));
        // Jobs 3, 4 and 7, then 5: every SV2 job is clean, so 5 drops 3 and 4.
        for (const std::uint32_t id : {3u, 4u, 7u, 5u}) {
            sim::Bytes job = sv2msg::new_extended_mining_job(9, id, Block100000::NTIME, 1, false, {},
                                                             Block100000::coinbase_prefix(),
                                                             Block100000::coinbase_suffix());
            (void)co_await conn->send(msg::NEW_EXTENDED_MINING_JOB, std::move(job));
        }
        // Taking all four jobs first makes sure that job 5 has been handled, and the older records
        // dropped, before any share is queued.
        for (int i = 0; i < 4; ++i) (void)co_await job_rx->recv();
        for (const char* id : {"3", "5", "7"}) {
            ShareSubmission share = share_for(id);
            // The extranonce of the work that found it; one of another size is not that.
            share.extranonce2 = id[0] == '7' ? "0a0b" : "0a";
            (void)co_await share_tx->send(std::move(share));
            const std::vector<std::uint8_t> kinds{msg::SUBMIT_SHARES_STANDARD, msg::SUBMIT_SHARES_EXTENDED};
            // Waiting for each frame before queuing the next share keeps the order 3, 5, 7, on
            // which the indexes below rely. Both message types are accepted so that a wrong choice
            // shows up in the checks.
            auto frame = co_await conn->expect_any(kinds);
            if (frame) shares.push_back(*frame);
        }
        conn->close();
    });
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_EQ(shares.size(), 3u);
    // The record of job 3 is gone, so its share goes out in the standard form even on an extended
    // channel. It is not dropped, because the job was sent on this connection.
    EXPECT_EQ(shares[0].msg_type, msg::SUBMIT_SHARES_STANDARD);
    EXPECT_EQ(u32_at(shares[0].payload, 0), 9u);
    for (int i : {1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shares[i].msg_type, msg::SUBMIT_SHARES_EXTENDED);
        EXPECT_EQ(u32_at(shares[i].payload, 0), 9u);
        // The extranonce starts at byte 24, after six 32-bit fields, and begins with its length.
        // Index 2 is the share for job 7 and must carry 0a 0b; the share for job 5 had an
        // extranonce of the wrong size and is sent with two zero bytes.
        const sim::Bytes sent = i == 2 ? sim::Bytes{2, 0x0a, 0x0b} : sim::Bytes{2, 0, 0};
        EXPECT_EQ(sim::Bytes(shares[i].payload.begin() + 24, shares[i].payload.end()), sent);
    }
    // Sequence numbers run across both forms.
    EXPECT_EQ(u32_at(shares[2].payload, 4), 3u);
}

// The share queue outlives a connection: after a reconnect it can still hold
// shares found on the work of the connection before. One that names a job
// this connection never sent is not the pool's to judge on this channel; it
// takes no sequence number.
void share_of_a_job_never_sent_is_dropped(Sv2SessionFixture& f, bool extended) {
    // Must be set before run(), since it decides which kind of channel the client asks for.
    f.config.sv2_extended_channel = extended;
    std::vector<sim::SimFrame> shares;
    auto outcome = f.run([&](sim::Sv2PoolConn* conn) -> Task<void> {
        if (!co_await open_channel(conn, extended)) co_return;
        const std::uint32_t channel = extended ? 9 : 7;
        if (extended) {
            sim::Bytes job = sv2msg::new_extended_mining_job(channel, 2, std::nullopt, Block100000::VERSION, true,
                                                             Block100000::merkle_path(), Block100000::coinbase_prefix(),
                                                             Block100000::coinbase_suffix());
            (void)co_await conn->send(msg::NEW_EXTENDED_MINING_JOB, std::move(job));
        } else {
            sim::Bytes job =
                sv2msg::new_mining_job(channel, 2, std::nullopt, Block100000::VERSION, Block100000::merkle_root());
            (void)co_await conn->send(msg::NEW_MINING_JOB, std::move(job));
        }
        sim::Bytes prev = sv2msg::set_new_prev_hash(channel, 2, Block100000::prev_hash(), Block100000::NTIME,
                                                    Block100000::NBITS);
        (void)co_await conn->send(msg::SET_NEW_PREV_HASH, std::move(prev));
        (void)co_await f.job_rx->recv();
        // Job 1 was never sent here, and its share is queued first. If the session passed it on,
        // the frame read next would name job 1.
        for (const char* id : {"1", "2"}) (void)co_await f.share_tx->send(share_for(id));
        const std::vector<std::uint8_t> kinds{msg::SUBMIT_SHARES_STANDARD, msg::SUBMIT_SHARES_EXTENDED};
        // A single read is enough: the first frame must already be job 2 with sequence number 1,
        // which shows that the dropped share used up no number.
        if (auto frame = co_await conn->expect_any(kinds)) shares.push_back(*frame);
        co_await f.clock.sleep(1s);
        conn->close();
    });
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(f.capture.contains("SV2: share for a job this connection never sent, dropping"));
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].msg_type, extended ? msg::SUBMIT_SHARES_EXTENDED : msg::SUBMIT_SHARES_STANDARD);
    EXPECT_EQ(u32_at(shares[0].payload, 4), 1u);  // sequence number
    EXPECT_EQ(u32_at(shares[0].payload, 8), 2u);  // job id
}

TEST_F(SimSv2Session, StandardShareOfAJobThisConnectionNeverSentIsDropped) {
    share_of_a_job_never_sent_is_dropped(*this, false);
}

TEST_F(SimSv2Session, ExtendedShareOfAJobThisConnectionNeverSentIsDropped) {
    share_of_a_job_never_sent_is_dropped(*this, true);
}

// Refusing a job is not fatal. The session goes on until the pool closes and then ends without an
// error, but no job reaches the queue.
TEST_F(SimSv2Session, OversizedExtranonceRefusesEveryExtendedJob) {
    config.sv2_extended_channel = true;
    auto outcome = run([&](sim::Sv2PoolConn* conn) -> Task<void> {
        if (!co_await conn->serve_handshake() || !co_await conn->serve_setup()) co_return;
        (void)co_await conn->expect(msg::OPEN_EXTENDED_MINING_CHANNEL);
        // 33 is one more than the 32 bytes an extranonce may have in SV2.
        sim::Bytes opened = sv2msg::open_extended_success(1, 9, difficulty1_target_le(), 33, {}, std::nullopt);
        (void)co_await conn->send(msg::OPEN_EXTENDED_MINING_CHANNEL_SUCCESS, std::move(opened));
        sim::Bytes prev = sv2msg::set_new_prev_hash(9, 0, Block100000::prev_hash(), Block100000::NTIME,
                                                    Block100000::NBITS);
        (void)co_await conn->send(msg::SET_NEW_PREV_HASH, std::move(prev));
        sim::Bytes job = sv2msg::new_extended_mining_job(9, 1, Block100000::NTIME, 1, false, {}, {}, {});
        (void)co_await conn->send(msg::NEW_EXTENDED_MINING_JOB, std::move(job));
        // There is no job to wait for, so time has to pass before closing to let the client handle
        // the message.
        co_await clock.sleep(1s);
        conn->close();
    });
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(jobs().empty());
    // The channel did open, but without a delivered job this flag stays false.
    EXPECT_FALSE(reached);
    EXPECT_TRUE(capture.contains("SV2: refusing NewExtendedMiningJob with oversized extranonce_size"));
}

// Here the work comes from the client's side. It declares its candidate to the pool, the pool
// answers with a job id, and only then does a job appear in the queue. The test follows template
// 4242 and job id 42 through messages, events and the share.
TEST_F(SimSv2Session, WorkSelectionDeclaresTheCandidateOnceAndMinesTheAcceptedJob) {
    auto candidate = std::make_shared<v2::jd::CustomJobCandidate>();
    candidate->template_id = 4242;
    candidate->version = 0x20000000;
    candidate->coinbase_tx_version = 2;
    candidate->coinbase_prefix = {0x03, 0x01, 0x02, 0x03};
    candidate->coinbase_tx_input_sequence = 0xffffffff;
    candidate->prev_hash = Block100000::prev_hash();
    candidate->header_timestamp = Block100000::NTIME;
    candidate->n_bits = Block100000::NBITS;
    candidate->mining_job_token = {0x01, 0x02};
    candidate->coinbase_tx_outputs = {0x00};
    v2::jd::JdRuntimeStatus status;
    // The declaration expected below relies on the runtime being enabled, the ready flag being set
    // and a candidate being present.
    status.enabled = true;
    status.custom_job_candidate_ready = true;
    status.candidate = candidate;
    // The status is the watch's initial value, so the candidate is there from the start and the
    // sender never has to publish. The sender stays in scope until the test ends, which keeps the
    // watch open during the session.
    auto [watch_tx, watch_rx] = brovand_common::sync::watch::channel(std::move(status));
    // Both switches: both messages, one extended channel.
    config.sv2_extended_channel = true;
    // In spite of its name, event_sender is given the receiving end of the watch. It has to be in
    // place before run() starts the session.
    client_config().event_sender.emplace(std::move(watch_rx));

    std::vector<sim::SimFrame> declarations;
    std::optional<sim::SimFrame> share_frame;
    std::vector<work::StratumJob> mined;
    auto outcome = run([&](sim::Sv2PoolConn* conn) -> Task<void> {
        auto opened = co_await open_channel(conn, true);
        if (!opened) co_return;
        auto declared = co_await conn->expect(msg::SET_CUSTOM_MINING_JOB);
        if (!declared) co_return;
        declarations.push_back(*declared);
        // The answer must repeat the request id, which follows the 4-byte channel id in the
        // declaration. 42 is the job id the pool assigns, and it comes back in the job, the share
        // and the accepted event.
        sim::Bytes ok = sv2msg::set_custom_mining_job_success(9, u32_at(declared->payload, 4), 42);
        (void)co_await conn->send(msg::SET_CUSTOM_MINING_JOB_SUCCESS, std::move(ok));
        auto job = co_await job_rx->recv();
        if (job) mined.push_back(*job);
        // A new target with the same candidate declares nothing.
        sim::Bytes target = sv2msg::set_target(9, difficulty1_target_le());
        (void)co_await conn->send(msg::SET_TARGET, std::move(target));
        ShareSubmission share = share_for("42");
        (void)co_await share_tx->send(std::move(share));
        // Listening for declarations too is what tests the "once" rule: a second declaration
        // caused by the new target would arrive here first and fail the message type check below.
        const std::vector<std::uint8_t> kinds{msg::SUBMIT_SHARES_EXTENDED, msg::SET_CUSTOM_MINING_JOB};
        share_frame = co_await conn->expect_any(kinds);
        conn->close();
    });
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(capture.contains(
        "SV2: work-selection mode enabled; will open an extended channel for JD custom jobs"));
    EXPECT_TRUE(capture.contains("SV2: extended-channel mode enabled by config"));
    // Two switches ask for an extended channel, yet only one open request may be sent.
    EXPECT_EQ(capture.with_message("SV2: OpenExtendedMiningChannel sent").size(), 1u);
    ASSERT_EQ(declarations.size(), 1u);
    ASSERT_EQ(mined.size(), 1u);
    EXPECT_EQ(mined[0].job_id, "42");
    EXPECT_EQ(hex::encode(mined[0].prev_hash), "1901125004612a1701c3a621d930d31d36b607df1fccc2160002d01c00000000");
    ASSERT_TRUE(share_frame.has_value());
    EXPECT_EQ(share_frame->msg_type, msg::SUBMIT_SHARES_EXTENDED);
    EXPECT_EQ(u32_at(share_frame->payload, 8), 42u);
    const auto declared_events = events_of<StratumEvent::JdCustomJobDeclared>();
    ASSERT_EQ(declared_events.size(), 1u);
    EXPECT_EQ(declared_events[0].template_id, 4242u);
    const auto accepted = events_of<StratumEvent::JdCustomJobAccepted>();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].job_id, 42u);
    EXPECT_EQ(accepted[0].channel_id, 9u);
    EXPECT_EQ(accepted[0].template_id, 4242u);
    EXPECT_TRUE(reached);
    (void)watch_tx;
}

TEST_F(SimSv2Session, ClosedStatusQueueOnlyWarns) {
    (void)client_config();
    // Destroying the receiver closes the queue before the session starts, so its status messages
    // cannot be delivered. Jobs and shares use other queues and must carry on.
    status_rx.reset();
    std::optional<sim::Sv2ShareRecord> judged;
    auto outcome = run([&](sim::Sv2PoolConn* conn) -> Task<void> {
        if (!co_await open_channel(conn, false)) co_return;
        sim::Bytes prev = sv2msg::set_new_prev_hash(7, 0, Block100000::prev_hash(), Block100000::NTIME,
                                                    Block100000::NBITS);
        (void)co_await conn->send(msg::SET_NEW_PREV_HASH, std::move(prev));
        sim::Bytes job = sv2msg::new_mining_job(7, 1, Block100000::NTIME, Block100000::VERSION,
                                                Block100000::merkle_root());
        (void)co_await conn->send(msg::NEW_MINING_JOB, std::move(job));
        (void)co_await job_rx->recv();
        ShareSubmission share = share_for("1");
        (void)co_await share_tx->send(std::move(share));
        judged = co_await conn->serve_share();
        conn->close();
    });
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    // The judged share shows that mining continued; the log entry checked last shows that the
    // failed sends were noticed.
    ASSERT_TRUE(judged.has_value());
    EXPECT_TRUE(judged->valid);
    EXPECT_TRUE(reached);
    EXPECT_TRUE(capture.contains("SV2: failed to send status: channel closed"));
}

TEST_F(SimSv2Session, TargetGroupAndPrefixChangesReachTheNextJob) {
    std::vector<work::StratumJob> seen;
    auto outcome = run([&](sim::Sv2PoolConn* conn) -> Task<void> {
        if (!co_await open_channel(conn, false)) co_return;
        // Puts channel 7 into group 100. From here on the target and the previous hash are
        // addressed to 100 and must still apply to channel 7, while the job is addressed to 7
        // itself.
        sim::Bytes group = sv2msg::set_group_channel(100, {7, 8});
        (void)co_await conn->send(msg::SET_GROUP_CHANNEL, std::move(group));
        sim::Bytes prefix = sv2msg::set_extranonce_prefix(7, {0x0a, 0x0b});
        (void)co_await conn->send(msg::SET_EXTRANONCE_PREFIX, std::move(prefix));
        // Difficulty 2, addressed to the group.
        sim::Bytes target = sv2msg::set_target(
            100, sv2msg::target_le(hex32("000000007fff8000000000000000000000000000000000000000000000000000")));
        (void)co_await conn->send(msg::SET_TARGET, std::move(target));
        sim::Bytes prev = sv2msg::set_new_prev_hash(100, 0, Block100000::prev_hash(), Block100000::NTIME,
                                                    Block100000::NBITS);
        (void)co_await conn->send(msg::SET_NEW_PREV_HASH, std::move(prev));
        sim::Bytes job = sv2msg::new_mining_job(7, 1, Block100000::NTIME, Block100000::VERSION,
                                                Block100000::merkle_root());
        (void)co_await conn->send(msg::NEW_MINING_JOB, std::move(job));
        auto got = co_await job_rx->recv();
        if (got) seen.push_back(*got);
        conn->close();
    });
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(capture.contains("SV2: group channel assigned"));
    EXPECT_TRUE(capture.contains("SV2: extranonce prefix changed"));
    const auto difficulties = events_of<StratumEvent::DifficultyChanged>();
    // The first event belongs to the target given when the channel opened, the second to the
    // group's SetTarget.
    ASSERT_EQ(difficulties.size(), 2u);
    EXPECT_NEAR(difficulties[1].difficulty, 2.0, 1e-3);
    ASSERT_EQ(seen.size(), 1u);
    // Compared exactly, because the job's target has to be the one computed from the reported
    // difficulty. The difficulty itself is derived from a 256-bit number and is only checked to be
    // close to 2.
    EXPECT_EQ(seen[0].target, v1::difficulty::difficulty_to_target(difficulties[1].difficulty));
    EXPECT_NEAR(seen[0].difficulty, 2.0, 1e-3);
    // Covers bits 13 to 28, the sixteen version bits that BIP320 leaves to miners.
    EXPECT_EQ(seen[0].version_mask, 0x1fffe000u);
    EXPECT_EQ(seen[0].job_id, "1");
    EXPECT_TRUE(seen[0].clean_jobs);
}

// ---- authority key and handshake -----------------------------------------------------

TEST_F(SimSv2Session, AuthorityKeyPolicy) {
    // Each row pairs the key written into the URL with the end of the certificate's validity. The
    // session may succeed only if the certificate is in date and the key, where one is given,
    // belongs to its signer.
    struct Case {
        const char* name;
        // "pinned", "foreign", "none", "garbage"
        std::string key;
        std::uint32_t not_valid_after;
        bool ok;
        std::string error_start;
    };
    // The expired row sets the end of validity to one second before this value, the smallest step
    // past the limit. The rows with 0xffffffff use the largest 32-bit time and so do not expire.
    const std::uint32_t now = 1767225600;  // the test clock's wall time
    const Case cases[] = {
        {"pinned key accepted", "pinned", 0xffffffff, true, ""},
        {"trust on first use", "none", 0xffffffff, true, ""},
        {"foreign signer refused", "foreign", 0xffffffff, false, "Noise handshake finish failed: "},
        {"expired window refused", "pinned", now - 1, false, "Noise handshake finish failed: "},
        {"key that does not decode", "garbage", 0xffffffff, false,
         "SV2: pool URL carries an invalid authority key (base58check checksum mismatch). Refusing to connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case: queues, pool and capture start empty.
        struct One : Sv2SessionFixture {
            // gtest declares TestBody as pure virtual, so a fixture created as a plain local
            // object has to define it. gtest does not call SetUp or TearDown on such an object.
            void TestBody() override {}
        } f;
        // Set before run(), so the certificate presented in the handshake already has this end
        // date.
        f.pool->options().keys.not_valid_after = c.not_valid_after;
        if (c.key == "none") f.config.sv2_url = f.pool->url();
        // Replaces the first character with another one from the base58 alphabet, so the text
        // fails at its checksum and not at an illegal character.
        if (c.key == "garbage") f.config.sv2_url = f.pool->url(std::string("2") + f.key_text.substr(1));
        if (c.key == "foreign") {
            // This second pool exists only to supply a well-formed key text; the client is still
            // directed to the first pool.
            sim::Sv2PoolOptions other;
            other.keys.authority_secret = random_secret();
            auto other_pool = sim::Sv2PoolSim::start(f.io.get_executor(), f.clock, other);
            f.config.sv2_url = f.pool->url(*(*other_pool)->authority_key_text());
        }
        // Starts as false and is raised only by a completed handshake, so it can show that the
        // undecodable key stopped the client before one took place.
        bool handshake_seen = false;
        auto outcome = f.run([&](sim::Sv2PoolConn* conn) -> Task<void> {
            handshake_seen = co_await conn->serve_handshake();
            if (handshake_seen) (void)co_await conn->expect(msg::SETUP_CONNECTION);
            conn->close();
        });
        EXPECT_EQ(outcome.has_value(), c.ok) << (outcome ? std::string() : outcome.error());
        if (!c.ok) { EXPECT_TRUE(outcome.error().starts_with(c.error_start)) << outcome.error(); }
        // A key that does not decode: connected, nothing sent.
        if (c.key == "garbage") { EXPECT_FALSE(handshake_seen); }
        // The comparison works both ways: the warning must appear when the URL has no key and must
        // be absent in all other rows.
        EXPECT_EQ(f.capture.contains("SV2: no authority key in pool URL — operating in TOFU mode (active MITM "
                                     "possible). Append the pool's base58check authority key to the SV2 URL to "
                                     "enable verification."),
                  c.key == "none");
    }
}

// Either the whole answer is late or its second half is. Waits of 10 and 14 seconds pass and 16
// seconds fail, which brackets the 15-second limit. The waits run on the test clock.
TEST_F(SimSv2Session, HandshakeAnswerMayArriveInPiecesWithinFifteenSeconds) {
    struct Case {
        const char* name;
        bool split;
        brovand_common::clock::Duration pause;
        brovand_common::clock::Duration delay;
        // Empty means that the session must end without an error once the pool closes after the
        // setup message.
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"split, second half after 10 s", true, 10s, 0s, std::nullopt},
        {"answer after 14 s", false, 0s, 14s, std::nullopt},
        {"answer after 16 s", false, 0s, 16s, "Noise handshake timeout (15s)"},
        {"split, second half after 16 s", true, 16s, 0s, "Noise handshake timeout (15s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct One : Sv2SessionFixture {
            void TestBody() override {}
        } f;
        // A pause takes effect only between the halves of a split answer, whereas a delay holds
        // back the answer as a whole. Each row uses one and leaves the other at zero.
        f.pool->options().split_message2 = c.split;
        f.pool->options().split_pause = c.pause;
        f.pool->options().message2_delay = c.delay;
        auto outcome = f.run([&](sim::Sv2PoolConn* conn) -> Task<void> {
            if (co_await conn->serve_handshake()) (void)co_await conn->expect(msg::SETUP_CONNECTION);
            conn->close();
        });
        if (c.error) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), *c.error);
        } else {
            EXPECT_TRUE(outcome.has_value()) << outcome.error();
        }
    }
}

TEST_F(SimSv2Session, PoolClosingDuringTheHandshake) {
    auto outcome = run([&](sim::Sv2PoolConn* conn) -> Task<void> {
        (void)co_await conn->expect(0xff);  // reads message 1 as garbage, then closes
        // The client has sent its first handshake message and is waiting for the answer, so the
        // close must be reported as a handshake failure and not as a normal end of session.
        conn->close();
    });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Server closed connection during Noise handshake");
}

// ---- inbound faults -----------------------------------------------------------------

TEST_F(SimSv2Session, InboundFramesAreCheckedBeforeTheyAreBuffered) {
    // A row's error is matched as a prefix, and an empty one demands a clean end. A null log means
    // that no entry is checked for that row.
    struct Case {
        const char* name;
        int fault;  // 0 oversized header, 1 exactly at the cap, 2 tampered tag, 3 70,000-byte frame
        std::optional<std::string> error;
        const char* log;
    };
    const Case cases[] = {
        {"header announcing 1,048,577 bytes", 0,
         "SV2: pool announced oversized inbound frame: 1048577 bytes > cap 1048576 bytes (msg_type 0x15)",
         "SV2: pool announced oversized inbound frame: 1048577 bytes > cap 1048576 bytes (msg_type 0x15)"},
        {"header announcing 1,048,576 bytes", 1, std::nullopt, nullptr},
        {"tampered tag", 2, "Noise payload decrypt: ", "SV2: Noise payload decrypt failed: "},
        {"70,000-byte frame", 3, std::nullopt, "SV2: ignoring NewMiningJob for channel 99 (current="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct One : Sv2SessionFixture {
            void TestBody() override {}
        } f;
        auto outcome = f.run([&](sim::Sv2PoolConn* conn) -> Task<void> {
            if (!co_await open_channel(conn, false)) co_return;
            switch (c.fault) {
                // Only the header is sent. The refusal must therefore come from the announced
                // length alone; a client that waited for the payload would not report this error.
                case 0:
                    (void)co_await conn->send_header_only(msg::NEW_MINING_JOB, 1'048'577);
                    break;
                case 1: {
                    // Exactly 2^20 bytes, the largest size allowed. Channel id 99 in the first
                    // byte makes the session skip the frame once it has been read, so the size is
                    // tested without affecting any job.
                    sim::Bytes big(1'048'576, 0);
                    big[0] = 99;  // another channel
                    (void)co_await conn->send(msg::NEW_MINING_JOB, std::move(big));
                    break;
                }
                // Altered ciphertext fails authentication. The session must end there, because
                // nothing in such a frame can be used.
                case 2: {
                    sim::Bytes target = sv2msg::set_target(7, difficulty1_target_le());
                    (void)co_await conn->send_tampered(msg::SET_TARGET, std::move(target));
                    break;
                }
                default: {
                    // Larger than the 65,535 bytes one Noise message can hold, so the payload
                    // crosses the wire in several encrypted pieces and must be put together before
                    // the channel id can be read.
                    sim::Bytes big(70'000, 0);
                    big[0] = 99;
                    (void)co_await conn->send(msg::NEW_MINING_JOB, std::move(big));
                    break;
                }
            }
            co_await f.clock.sleep(1s);
            conn->close();
        });
        if (c.error) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_TRUE(outcome.error().starts_with(*c.error)) << outcome.error();
        } else {
            EXPECT_TRUE(outcome.has_value()) << outcome.error();
        }
        if (c.log) { EXPECT_TRUE(logged(f.capture, c.log)) << c.log; }
    }
}

// Only bytes from the pool count as a sign of life. The script lets the pool send something once,
// then keeps the client busy with shares and leaves them unanswered, so the limit has to run out
// in spite of outgoing traffic.
TEST_F(SimSv2Session, SilentPoolIsHalfOpenAfter300SecondsEvenWhileSharesFlow) {
    std::optional<brovand_common::clock::Instant> last_pool_byte;
    std::size_t shares_sent = 0;
    auto outcome = run([&](sim::Sv2PoolConn* conn) -> Task<void> {
        if (!co_await open_channel(conn, false)) co_return;
        // The job the shares name.
        sim::Bytes job = sv2msg::new_mining_job(7, 1, std::nullopt, Block100000::VERSION, Block100000::merkle_root());
        (void)co_await conn->send(msg::NEW_MINING_JOB, std::move(job));
        sim::Bytes prev = sv2msg::set_new_prev_hash(7, 1, Block100000::prev_hash(), Block100000::NTIME,
                                                    Block100000::NBITS);
        (void)co_await conn->send(msg::SET_NEW_PREV_HASH, std::move(prev));
        (void)co_await job_rx->recv();
        // One byte-carrying frame at 200 s resets the limit.
        co_await clock.sleep(200s);
        sim::Bytes target = sv2msg::set_target(7, difficulty1_target_le());
        (void)co_await conn->send(msg::SET_TARGET, std::move(target));
        // Taken straight after the last frame the pool sends. The test clock allows the end to be
        // compared with it exactly.
        last_pool_byte = clock.now();
        const std::vector<std::uint8_t> kinds{msg::SUBMIT_SHARES_STANDARD};
        // Shares fall at 60, 120, 180 and 240 seconds after the last pool frame, before the limit
        // of 300. The fifth coincides with the limit and the sixth comes after it, so at least
        // four must arrive.
        for (int i = 0; i < 6; ++i) {
            co_await clock.sleep(60s);
            ShareSubmission share = share_for("1");
            (void)co_await share_tx->send(std::move(share));
            // Counts only shares that reached the pool; those queued after the session has gone
            // produce no frame.
            if (co_await conn->expect_any(kinds)) ++shares_sent;
        }
        // Keep reading what the client sends until it goes.
        while (co_await conn->read_frame()) {
        }
    });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "SV2: no data from pool for 300s — flow appears half-open, failing into reconnect");
    // Shares went out every minute until the end (the last ones after it),
    // and moved no deadline.
    EXPECT_GE(shares_sent, 4u);
    // Shares dropped inside the client would be no outgoing traffic, and the test would then prove
    // nothing about the limit.
    EXPECT_FALSE(capture.contains("SV2: share for a job this connection never sent, dropping"));
    ASSERT_TRUE(last_pool_byte && ended_at);
    EXPECT_EQ(*ended_at - *last_pool_byte, 300s);
}

// ---- ends -------------------------------------------------------------------------

TEST_F(SimSv2Session, SessionEnds) {
    // The rows with an error end the session as a failure whose text starts as given. Reconnect
    // and a closed share queue are orderly ends and must return no error.
    struct Case {
        const char* name;
        int kind;  // 0 reconnect, 1 setup error, 2 open error, 3 close channel, 4 share queue closed
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"reconnect", 0, std::nullopt},
        {"SetupConnection.Error", 1, "SV2 channel: "},
        {"OpenMiningChannel.Error", 2, "SV2 channel: OpenMiningChannelError request_id=1 code=unknown-user"},
        {"CloseChannel", 3, "SV2 channel: CloseChannel channel_id=7 reason=maintenance"},
        {"share queue closed", 4, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct One : Sv2SessionFixture {
            void TestBody() override {}
        } f;
        (void)f.client_config();
        auto outcome = f.run([&](sim::Sv2PoolConn* conn) -> Task<void> {
            if (!co_await conn->serve_handshake()) co_return;
            if (c.kind == 1) {
                (void)co_await conn->serve_setup_error("unsupported-protocol");
                co_return;
            }
            (void)co_await conn->serve_setup();
            (void)co_await conn->expect(msg::OPEN_STANDARD_MINING_CHANNEL);
            if (c.kind == 2) {
                sim::Bytes refused = sv2msg::open_channel_error(1, "unknown-user");
                (void)co_await conn->send(msg::OPEN_MINING_CHANNEL_ERROR, std::move(refused));
                co_return;
            }
            // The channel is opened step by step here because some rows have to leave the script
            // at the setup or open stage.
            sim::Bytes opened = sv2msg::open_standard_success(1, 7, difficulty1_target_le(), {}, std::nullopt);
            (void)co_await conn->send(msg::OPEN_STANDARD_MINING_CHANNEL_SUCCESS, std::move(opened));
            if (c.kind == 0) {
                // The session only reports the new address as an event and ends; it does not
                // connect to it. The SetTarget that follows would raise a second DifficultyChanged
                // if it were still handled.
                sim::Bytes frame = sv2msg::reconnect("backup.example.com", 3334);
                (void)co_await conn->send(msg::RECONNECT, std::move(frame));
                // Not carried out: the session has ended.
                sim::Bytes target = sv2msg::set_target(7, difficulty1_target_le());
                (void)co_await conn->send(msg::SET_TARGET, std::move(target));
            } else if (c.kind == 3) {
                sim::Bytes closed = sv2msg::close_channel(7, "maintenance");
                (void)co_await conn->send(msg::CLOSE_CHANNEL, std::move(closed));
            } else {
                // Destroying the test's sender closes the share queue, which the session takes as
                // a request to stop.
                f.share_tx.reset();
            }
        });
        if (c.error) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_TRUE(outcome.error().starts_with(*c.error)) << outcome.error();
        } else {
            EXPECT_TRUE(outcome.has_value()) << outcome.error();
        }
        if (c.kind == 0) {
            const auto r = f.events_of<StratumEvent::ReconnectRequested>();
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].host, "backup.example.com");
            EXPECT_EQ(r[0].port, 3334);
            EXPECT_EQ(f.events_of<StratumEvent::DifficultyChanged>().size(), 1u);  // only the open's target
        }
        if (c.kind == 4) { EXPECT_TRUE(f.capture.contains("SV2: share channel closed, shutting down")); }
    }
}

// Calls session_to() directly, since there is no pool side to script when the connection is
// refused. Three layers are opened in turn: the run finished, the task gave a result, and that
// result is an error naming host and port.
TEST_F(SimSv2Session, ConnectFailuresNameTheAddress) {
    auto refused = brovand_common::sim::run_until(io, clock, session_to("127.0.0.1", 1));
    ASSERT_TRUE(refused && refused->has_value());
    ASSERT_FALSE((*refused)->has_value());
    EXPECT_TRUE((*refused)->error().starts_with("TCP connect to 127.0.0.1:1 failed: ")) << (*refused)->error();
}

// ---- share texts --------------------------------------------------------------------

TEST(Sv2ShareTexts, ParseAsTheSessionSendsThem) {
    // Text that does not parse gives 0 and no error, so a caller cannot tell it from a real zero.
    // The hex field selects the parser.
    struct Case {
        const char* text;
        bool hex;
        std::uint32_t value;
    };
    // A leading plus is accepted in both forms, while a 0x prefix is not. Values beyond 32 bits
    // give 0 and are not cut down: 1ffffffff does not become ffffffff, and 4294967296, which is
    // 2^32, is already one too many.
    const Case cases[] = {
        {"10572b0f", true, 0x10572b0f}, {"+00ABCDEF", true, 0x00abcdef}, {"0x10", true, 0},
        {"", true, 0},                  {"1ffffffff", true, 0},          {"42", false, 42},
        {"+7", false, 7},               {"abc", false, 0},               {"4294967296", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.hex ? v2::client::parse_share_hex(c.text) : v2::client::parse_share_decimal(c.text), c.value);
    }
}

// A share of difficulty d takes about d * 2^32 hashes, so one every five seconds means hash rate *
// 5 / 2^32.
TEST(Sv2RequestedDifficulty, OneShareAboutEveryFiveSeconds) {
    // With no hash rate given the formula would yield zero, so 256 is requested instead. The same
    // value appears as the max target in the standard channel test.
    EXPECT_DOUBLE_EQ(v2::client::requested_difficulty(0.0F), 256.0);
    // 5e12 / 4294967296 is about 1164.15.
    EXPECT_NEAR(v2::client::requested_difficulty(1e12F), 1164.15, 0.01);
    // The formula would give about 5.8 million, so this checks the upper limit of one million.
    EXPECT_DOUBLE_EQ(v2::client::requested_difficulty(5e15F), 1'000'000.0);
}

}  // namespace
}  // namespace brovand_stratum::test
