// The dispatcher task run whole over simulated boards: real SHA-256 chips
// behind paced FPGA engines, main-chain blocks as jobs, and (for the
// end-to-end case) the V1 client submitting to a loopback pool that rebuilds
// and checks every share.

#include "work_dispatcher_sim_unit.hpp"

#include <brovand_asic/drivers/registry.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sync/oneshot.hpp>
#include <brovand_stratum/router_config.hpp>
#include <brovand_stratum/v1/client.hpp>
#include <brovand_stratum/v1/connection.hpp>

#include <brovand_api/miner_state.hpp>
#include <brovand_common/sync/watch.hpp>

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace wd_unit;
using brovand_common::runtime::Task;
using brovand_common::sim::CapturedEvent;
using brovand_common::sim::CaptureSubscriber;
namespace cmd = brovand_api_types::dispatcher::command;
namespace dispatcher = brovand_api_types::dispatcher;
namespace oneshot = brovand_common::sync::oneshot;
using std::chrono::milliseconds;
using std::chrono::seconds;

using Script = std::function<Task<void>()>;

// Runs the dispatcher while `script` plays the outside world, then cancels
// the shutdown token and waits for the task to end.
Task<void> drive(SimUnit* unit, wd::WorkDispatcherParams params, Script script) {
    // The dispatcher runs in this scope beside the script, on the executor of the simulated run,
    // so both advance on the same virtual clock.
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    auto handle = scope.spawn(wd::run(std::move(params)));
    // The outside world acts between the loop's 5 ms ticks.
    co_await unit->clock.sleep(std::chrono::milliseconds(2));
    // The script is a parameter held in this coroutine's frame, so the captures of a lambda
    // coroutine stay alive until it has finished.
    co_await script();
    unit->shutdown.cancel();
    // Waiting for the end matters beyond tidiness: the session summary is logged at shutdown, and
    // summary() reads it after the run.
    auto ended = co_await handle.join();
    EXPECT_TRUE(ended.has_value()) << "dispatcher task failed";
}

// Blocks until the simulated run is over. The failure check returns from this helper alone, so a
// test goes on with its own checks after a run that did not end.
void run_unit(SimUnit& unit, wd::WorkDispatcherParams params, Script script, Duration budget = std::chrono::minutes(3)) {
    brovand_common::sim::Budget b;
    b.virtual_time = budget;
    // Virtual time stands still while handlers keep each other busy, so the time budget alone
    // would not stop such a loop. The cap on handlers does.
    b.handlers = 100'000'000;
    const auto r = brovand_common::sim::run_until(unit.io, unit.clock, drive(&unit, std::move(params), std::move(script)),
                                                  b);
    ASSERT_TRUE(r.has_value()) << "run did not end within its budget";
}

// A counter of the session summary logged at shutdown.
std::uint64_t summary(const CaptureSubscriber& logs, std::string_view name) {
    // Takes the field from the first summary line that has it. The match is on "stopped", so the
    // "stopping" line logged at shutdown is passed over. A missing field fails the test and reads
    // as 0.
    for (const CapturedEvent& e : logs.events()) {
        if (e.message.rfind("Work dispatcher stopped", 0) != 0) continue;
        if (const auto v = e.field(name)) return std::stoull(*v);
    }
    ADD_FAILURE() << "no session summary with " << name;
    return 0;
}

std::size_t count(const CaptureSubscriber& logs, std::string_view message) { return logs.with_message(message).size(); }

// For messages whose tail varies, such as those with a chain or a duration in them. An rfind
// limited to position 0 is a plain starts-with test.
std::size_t count_prefix(const CaptureSubscriber& logs, std::string_view prefix) {
    std::size_t n = 0;
    for (const CapturedEvent& e : logs.events()) n += e.message.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Returns a reference into the caller's list, which must outlive it and must not be empty: an
// unknown name fails the test but still hands back the first block.
const KnownBlock& block(const std::vector<KnownBlock>& blocks, std::string_view name) {
    for (const KnownBlock& b : blocks)
        if (b.name == name) return b;
    ADD_FAILURE() << "no block " << name;
    return blocks.front();
}

// Sixteen version bits, 13 to 28, may be rolled. A job sent with mask 0 does not allow rolling.
constexpr std::uint32_t MASK = 0x1fffe000;

// A unit of `chains` boards whose chips are aimed at the genesis block.
UnitConfig genesis_unit(const std::vector<KnownBlock>& blocks, std::size_t chains = UnitConfig{}.chains) {
    UnitConfig config;
    config.chains = chains;
    // With a single block to aim at, these runs expect one share, and a second one points to a
    // nonce that should have been dropped.
    config.blocks = {block(blocks, "genesis")};
    return config;
}

// The genesis block as a clean, version-rolling job "g".
void send_genesis(SimUnit& unit, const std::vector<KnownBlock>& blocks) {
    (void)unit.job_tx->try_send(stratum_job(block(blocks, "genesis"), "g", true, MASK));
}
constexpr std::string_view ROLLING_WARNING =
    "Disabling host version rolling for this job: chip family cannot safely submit rolled-version shares on the "
    "current FPGA path";

TEST(SimDispatcherBlocks, DataFileBlocksHashToTheirPublishedHashes) {
    const auto blocks = known_blocks();
    ASSERT_EQ(blocks.size(), 4u);
    for (const KnownBlock& b : blocks) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(b.header_hash(), b.hash);
        // The served job's first work rebuilds exactly this header.
        auto job = stratum_job(b, b.name, true, 0);
        // From a zero counter the first work gets extranonce2 "00000000", the value the pool test
        // later expects in its submits.
        brovand_stratum::work::WorkCounter counter{0, 0};
        const auto work = brovand_stratum::work::build_work(counter, job);
        EXPECT_EQ(work.extranonce2, "00000000");
        // The merkle root follows 4 bytes of version and 32 bytes of previous hash in the header,
        // so it starts at byte 36.
        EXPECT_TRUE(std::equal(work.merkle_root.begin(), work.merkle_root.end(), b.header.begin() + 36));
    }
}

// ---- end to end through the V1 client and the loopback pool ----------------------------

struct PoolCase {
    std::uint16_t chip_id;
    std::uint8_t chip_count;
    // Whether the dispatcher is expected to give up host version rolling for this family and log
    // ROLLING_WARNING, once for the whole run.
    bool rolling_warning;
};

// The script of the pool test. It connects the client to the pool, runs the client's session in
// the background and then acts as the pool, offering one block at a time and waiting for its share
// before the next.
Task<void> serve_pool(SimUnit* unit, brovand_stratum::sim::V1PoolSim* pool,
                      brovand_stratum::v1::client::StratumV1Client* client, std::vector<KnownBlock> blocks,
                      std::vector<brovand_stratum::sim::SubmitRecord>* records) {
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    // Accepting must already be under way while the client connects, since both ends run on this
    // one thread. It is joined once the connect has returned.
    auto accept = scope.spawn(pool->accept());
    const Duration limit = seconds(10);
    const std::string host = "127.0.0.1";
    auto connected = co_await brovand_stratum::v1::connection::StratumConnection::connect(unit->clock, host,
                                                                                          pool->port(), false, limit);
    if (!connected) {
        ADD_FAILURE() << "connect failed";
        co_return;
    }
    auto accepted = co_await accept.join();
    if (!accepted || !*accepted) {
        ADD_FAILURE() << "accept failed";
        co_return;
    }
    std::unique_ptr<brovand_stratum::sim::V1PoolConn> conn = std::move(*accepted);
    brovand_stratum::v1::client::SessionParams params;
    params.target.url = pool->url();
    params.target.worker = client->config.worker;
    // The session has to run beside this coroutine, because the handshake and the submits below
    // are its side of the conversation.
    auto session = scope.spawn(client->run_session(std::move(*connected), std::move(params)));

    brovand_stratum::sim::HandshakeScript script;
    // Extranonce1 is hashed into the coinbase. Another value would change the merkle root, and the
    // block's known nonce would no longer solve the header.
    script.extranonce1 = "00000000";
    script.extranonce2_size = 4;
    (void)co_await conn->serve_handshake(script, false);
    (void)co_await conn->set_difficulty(1.0);
    for (const KnownBlock& b : blocks) {
        co_await unit->clock.sleep(milliseconds(2));
        auto job = sim_job(b, b.name, true);
        (void)co_await conn->notify(std::move(job));
        // Each block's own nonce comes back as its share.
        auto record = co_await conn->serve_submit();
        // The client closed the connection without a share. Breaking out still closes the session
        // below, and the caller then sees too few records.
        if (!record) {
            ADD_FAILURE() << "client closed before the share of " << b.name;
            break;
        }
        records->push_back(std::move(*record));
        // Easy nonces of the block's later work go by meanwhile.
        co_await unit->clock.sleep(milliseconds(300));
    }
    // Closing the pool's side lets the session end, so the join that follows can return. Then the
    // dispatcher is shut down by drive().
    conn->close();
    (void)co_await session.join();
}

class SimDispatcherPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(SimDispatcherPool, PoolAcceptsEveryShareAndEveryGenuineNonceBecomesOne) {
    const PoolCase c = GetParam();
    CaptureSubscriber logs{brovand_common::log::Level::Info};
    const auto blocks = known_blocks();
    UnitConfig config;
    config.chip_id = c.chip_id;
    config.chip_count = c.chip_count;
    config.blocks = blocks;
    SimUnit unit(config);
    // Taken first, as the client below moves the job sender and the share receiver out of the
    // unit.
    auto params = unit.params();
    auto pool = std::move(*brovand_stratum::sim::V1PoolSim::start(unit.io.get_executor()));

    brovand_stratum::router::StratumRouterConfig pool_config;
    pool_config.url = pool->url();
    pool_config.worker = "sim.worker";
    pool_config.password = brovand_common::SecretString("x");
    pool_config.version_rolling = true;
    pool_config.version_rolling_mask = MASK;
    // At 300 s this lies beyond the run's three minutes of virtual time, so the timeout plays no
    // part in the test.
    pool_config.no_notify_failover_secs = 300;
    // No one reads these events. The channel is deep enough not to hold up the client, and the
    // receiver is kept until the end so that the channel stays open.
    auto [status_tx, status_rx] = mpsc::channel<brovand_stratum::StratumEvent>(4096);
    // The client takes the outside ends of the dispatcher: jobs from the pool go in through job_tx
    // and shares come out of share_rx. The test must not use either afterwards.
    brovand_stratum::v1::client::StratumV1Client client(pool_config, unit.clock, std::move(*unit.job_tx),
                                                        std::move(*unit.share_rx), std::move(status_tx));

    std::vector<brovand_stratum::sim::SubmitRecord> records;
    run_unit(unit, std::move(params),
             [&]() -> Task<void> { return serve_pool(&unit, pool.get(), &client, blocks, &records); });

    // The loop indexes both lists by i, so a missing record has to stop the test here.
    ASSERT_EQ(records.size(), blocks.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(blocks[i].name);
        EXPECT_TRUE(records[i].valid) << records[i].reason;
        EXPECT_EQ(records[i].job_id, blocks[i].name);
        EXPECT_EQ(records[i].extranonce2, "00000000");
        EXPECT_EQ(records[i].nonce, hex32(blocks[i].nonce()));
        EXPECT_EQ(records[i].hash_be, blocks[i].hash);
        // Rolled midstate 0 is the job's own version; other families send none.
        EXPECT_EQ(records[i].version_bits.has_value(), c.chip_id != 0x1366);
    }
    // Every submit the pool saw was valid, one per difficulty-1 nonce found.
    EXPECT_EQ(pool->submits().size(), records.size());
    // Three counts must agree: genuine nonces produced by the chips, shares the dispatcher
    // submitted and submits the pool saw. A lost or an extra share would break one of them.
    EXPECT_EQ(unit.genuine_found(), records.size());
    EXPECT_EQ(summary(logs, "shares_submitted"), records.size());
    // The chips' easy nonces were checked locally and kept from the pool.
    std::size_t found = 0;
    for (std::size_t i = 0; i < unit.models.size(); ++i) found += unit.found(i).size();
    // More than four finds per block means that the chips also returned plenty of easy nonces.
    // Without them, the clean list of submits would say little about local checking.
    EXPECT_GT(found, records.size() * 4);
    EXPECT_GT(summary(logs, "discarded"), 0u);
    EXPECT_EQ(count(logs, ROLLING_WARNING), c.rolling_warning ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, SimDispatcherPool,
                         ::testing::Values(PoolCase{0x1398, 240, false}, PoolCase{0x1397, 240, false},
                                           PoolCase{0x1366, 240, true}),
                         [](const ::testing::TestParamInfo<PoolCase>& p) {
                             // Builds the name from the four hex digits, 0x1398 becoming "BM1398".
                             // It works because each digit of these ids is below 10: a digit such
                             // as 0xA would print as "10".
                             return "BM" + std::to_string(p.param.chip_id / 0x1000) +
                                    std::to_string((p.param.chip_id >> 8) & 0xF) +
                                    std::to_string((p.param.chip_id >> 4) & 0xF) + std::to_string(p.param.chip_id & 0xF);
                         });

// ---- job and nonce faults on the share channel ------------------------------------------

// The first work of a job goes to the first chain with room; its nonce is
// the block's.
std::optional<brovand_asic::sim::FoundNonce> block_nonce(const SimUnit& unit, std::size_t chain, const KnownBlock& b) {
    // The chip's first word is the nonce itself, so a found entry whose w0 equals the block's
    // nonce is the genuine one. The returned pair can be pushed again to replay it.
    for (const auto& f : unit.found(chain))
        if (f.w0 == b.nonce()) return f;
    return std::nullopt;
}

// The runs' logs (info and above) and the main-chain blocks their chips are
// aimed at.
class SimDispatcherRun : public ::testing::Test {
protected:
    // Declared in the fixture so that capturing starts before the test body builds its unit, and
    // lasts until the summary has been read.
    CaptureSubscriber logs{brovand_common::log::Level::Info};
    const std::vector<KnownBlock> blocks = known_blocks();
};

TEST_F(SimDispatcherRun, CleanJobFlushesTxThenRxAndHeldOrReplayedNoncesNeverBecomeShares) {
    UnitConfig config;
    config.blocks = blocks;
    SimUnit unit(config);
    auto params = unit.params();
    const KnownBlock& genesis = block(blocks, "genesis");
    const KnownBlock& b1 = block(blocks, "b1");
    std::vector<brovand_stratum::ShareSubmission> shares;
    std::vector<std::vector<brovand_hal::sim::FpgaChainEngine::Access>> after_clean;

    run_unit(unit, std::move(params), [&]() -> Task<void> {
        (void)unit.job_tx->try_send(stratum_job(genesis, "g", true, MASK));
        // Off the 5 ms tick grid, so the job below is the only input ready.
        co_await unit.clock.sleep(milliseconds(502));
        // Kept with both words, so it can be played back later exactly as the chip sent it.
        const auto held = block_nonce(unit, 0, genesis);
        EXPECT_TRUE(held.has_value());
        for (auto& s : unit.take_shares()) shares.push_back(std::move(s));
        for (const auto& e : unit.engines) {
            // The log must begin with the clean job, or the first reset or work write found below
            // could belong to the old block.
            e->clear_log();
            // A response still waiting when the new block arrives.
            e->push_nonce(0xDEAD0000u, 0);
        }

        // A new block: everything of the old one goes.
        (void)unit.job_tx->try_send(stratum_job(b1, "b1", true, MASK));
        // Long enough for the flush and the first work of the new block, and the logs are copied
        // before the replays add further accesses.
        co_await unit.clock.sleep(milliseconds(20));
        for (const auto& e : unit.engines) after_clean.push_back(e->log());
        // A chip that held the old block's nonce past the clean job.
        if (held) unit.engines[2]->push_nonce(held->w0, held->w1);
        co_await unit.clock.sleep(milliseconds(200));
        // Looked up on chain 0, where the first work of the new job went. It is the nonce replayed
        // twice below.
        const auto fresh = block_nonce(unit, 0, b1);
        EXPECT_TRUE(fresh.has_value());
        // The same nonce again at once: a duplicate.
        if (fresh) unit.engines[0]->push_nonce(fresh->w0, fresh->w1);
        co_await unit.clock.sleep(milliseconds(50));
        // And once more, a stale-window's worth of dispatches later
        // (64 generations; four chains take 80 items a second).
        co_await unit.clock.sleep(milliseconds(1500));
        // By now about 120 further items have gone out, 1.5 s at 80 a second, well past the 64
        // generations. The work this nonce answered has been replaced, so it counts as overwritten
        // and not as a duplicate.
        if (fresh) unit.engines[0]->push_nonce(fresh->w0, fresh->w1);
        co_await unit.clock.sleep(milliseconds(50));
        for (auto& s : unit.take_shares()) shares.push_back(std::move(s));
    });

    // One share per block, each the block's own nonce.
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[0].job_id, "g");
    EXPECT_EQ(shares[0].nonce, hex32(genesis.nonce()));
    EXPECT_EQ(shares[1].job_id, "b1");
    EXPECT_EQ(shares[1].nonce, hex32(b1.nonce()));
    // Both jobs were clean, so both flushed, the first one too although no older work was there.
    EXPECT_EQ(summary(logs, "clean_job_flushes"), 2u);
    // The three replays are told apart by what they meet: a slot emptied by the clean job, a nonce
    // already seen for live work, and a slot since taken by newer work.
    EXPECT_EQ(summary(logs, "stale_empty_slot_nonces"), 1u);
    EXPECT_EQ(summary(logs, "dedup_discarded"), 1u);
    EXPECT_EQ(summary(logs, "stale_overwrite_nonces"), 1u);
    EXPECT_EQ(summary(logs, "shares_submitted"), 2u);

    // On every chain the transmit FIFO was reset before the receive FIFO was
    // emptied, and both before the new block's first work item.
    for (std::size_t i = 0; i < after_clean.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& log = after_clean[i];
        // Index of the first matching access in the chain's log. Unset means that it did not
        // happen, which the assertion after the loop catches.
        std::optional<std::size_t> tx_reset, rx_flush, first_work;
        for (std::size_t k = 0; k < log.size(); ++k) {
            const auto& a = log[k];
            if (a.write && a.block == fc::Block::WorkTx && a.offset == fc::WORK_TX_CTRL_REG && !tx_reset) tx_reset = k;
            // The receive side can be emptied by a control write or by reading words out of the
            // FIFO, so either one counts as its flush.
            if (a.block == fc::Block::WorkRx && !rx_flush &&
                ((a.write && a.offset == fc::WORK_RX_CTRL_REG) || (!a.write && a.offset == fc::WORK_RX_FIFO)))
                rx_flush = k;
            if (a.write && a.block == fc::Block::WorkTx && a.offset == fc::WORK_TX_FIFO && !first_work) first_work = k;
        }
        ASSERT_TRUE(tx_reset && rx_flush && first_work);
        // The order matters: if the receive FIFO were emptied first, old work still queued for
        // transmit could reach the chips and put new answers for the old block into it.
        EXPECT_LT(*tx_reset, *rx_flush);
        // Work written before the flushes would be thrown away with the old items, or its answers
        // lost with the old responses.
        EXPECT_LT(*rx_flush, *first_work);
    }
}

TEST_F(SimDispatcherRun, GarbageNonceWordsAreCountedWithoutShares) {
    UnitConfig config = genesis_unit(blocks, 2);
    SimUnit unit(config);
    auto params = unit.params();
    std::size_t shares = 0;
    run_unit(unit, std::move(params), [&]() -> Task<void> {
        send_genesis(unit, blocks);
        co_await unit.clock.sleep(milliseconds(300));
        // Words no work was ever sent under, and an all-ones pair.
        for (std::uint32_t k = 0; k < 8; ++k) unit.engines[1]->push_nonce(0x12345678u + k, 0x00FF0000u | k);
        // An idle or broken bus often reads as all ones, so this pair must be treated as one more
        // unknown nonce.
        unit.engines[1]->push_nonce(0xFFFFFFFF, 0xFFFFFFFF);
        co_await unit.clock.sleep(milliseconds(300));
        shares = unit.take_shares().size();
    });
    // The one share is the genesis block's own. The garbage added none.
    EXPECT_EQ(shares, 1u);
    EXPECT_EQ(summary(logs, "shares_submitted"), 1u);
    // Eight made-up pairs and the all-ones pair are nine. It is a lower bound, as other stale
    // nonces may be counted as well.
    EXPECT_GE(summary(logs, "stale_nonces"), 9u);
}

// ---- job policy ------------------------------------------------------------------------

TEST_F(SimDispatcherRun, Bm1387BoardRefusesMaskFreeJobsAndMinesOnceAMaskArrives) {
    UnitConfig config = genesis_unit(blocks, 2);
    // This family needs a version mask for its four-midstate mode, so jobs without one cannot be
    // mined and have to be refused.
    config.chip_id = 0x1387;
    config.chip_count = 63;
    SimUnit unit(config);
    auto params = unit.params();
    std::size_t words_while_refused = 0;
    std::vector<brovand_stratum::ShareSubmission> shares;
    run_unit(unit, std::move(params), [&]() -> Task<void> {
        const KnownBlock& g = block(blocks, "genesis");
        (void)unit.job_tx->try_send(stratum_job(g, "no-mask-1", true, 0));
        // Time for many dispatch ticks, during which a job wrongly accepted would have put words
        // into the transmit FIFO.
        co_await unit.clock.sleep(milliseconds(200));
        (void)unit.job_tx->try_send(stratum_job(g, "no-mask-2", false, 0));
        co_await unit.clock.sleep(milliseconds(200));
        // Summed over both refused jobs and before the masked one is sent, since that one does
        // write work.
        for (const auto& e : unit.engines) words_while_refused += e->work_words().size();
        (void)unit.job_tx->try_send(stratum_job(g, "masked", true, MASK));
        co_await unit.clock.sleep(milliseconds(300));
        shares = unit.take_shares();
    });
    EXPECT_EQ(words_while_refused, 0u);
    // Warned once, flushed for each refused job (and the clean ones).
    EXPECT_EQ(count(logs, "Refusing BM1387 non-AsicBoost job: runtime is pinned to four-midstate/MMEN mode and "
                          "requires a negotiated BIP310 version mask"),
              1u);
    // Two chains with four flushes each: both refused jobs flush, and so do the two clean ones,
    // "no-mask-1" and "masked". The first job therefore flushes twice.
    EXPECT_EQ(count(logs, "Flushed stale work from WORK_TX_FIFO"), 2u * 4u);
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].job_id, "masked");
    EXPECT_EQ(shares[0].nonce, hex32(block(blocks, "genesis").nonce()));
    // For this family the share carries the difficulty of its checked header, unlike the
    // chip-rolled families, which go out without one.
    EXPECT_TRUE(shares[0].achieved_difficulty.has_value());
}

// ---- FIFO faults --------------------------------------------------------------------------

TEST_F(SimDispatcherRun, HeldTxFullPassesTheChainOverUntilItDrains) {
    UnitConfig config = genesis_unit(blocks, 3);
    SimUnit unit(config);
    auto params = unit.params();
    std::vector<brovand_stratum::ShareSubmission> shares;
    std::size_t held_words = 0;
    std::size_t drained_items = 0;
    run_unit(unit, std::move(params), [&]() -> Task<void> {
        // Set before the job arrives, so that chain 0 reports a full transmit FIFO from the first
        // dispatch on.
        unit.engines[0]->set_work_tx_full(true);
        send_genesis(unit, blocks);
        co_await unit.clock.sleep(milliseconds(400));
        // Read while the flag is still set. Any word here would have been written into a FIFO that
        // reported itself full.
        held_words = unit.engines[0]->work_words().size();
        shares = unit.take_shares();
        unit.engines[0]->set_work_tx_full(false);
        co_await unit.clock.sleep(milliseconds(400));
        // Shows that the chain is taken up again once there is room, without a new job.
        drained_items = unit.engines[0]->taken_items().size();
    });
    EXPECT_EQ(held_words, 0u);
    // The job's first work went to the next chain with room.
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_TRUE(block_nonce(unit, 1, block(blocks, "genesis")).has_value());
    EXPECT_GT(drained_items, 4u);
}

TEST_F(SimDispatcherRun, ReceiveStatusStuckAtZeroLeavesTheChainAfterTheDrainBound) {
    UnitConfig config = genesis_unit(blocks, 2);
    SimUnit unit(config);
    auto params = unit.params();
    // A wedged engine: RX_EMPTY never shows, the FIFO reads 0.
    unit.engines[0]->set_never_empty(true);
    std::vector<brovand_stratum::ShareSubmission> shares;
    std::size_t fifo_reads = 0;
    std::size_t next_chain_polls = 0;
    run_unit(unit, std::move(params), [&]() -> Task<void> {
        // On the 5 ms grid: the job arrives together with the dispatch and
        // poll ticks, and none of them may be lost to the draw.
        co_await unit.clock.sleep(milliseconds(3));
        send_genesis(unit, blocks);
        co_await unit.clock.sleep(milliseconds(100));
        // Clearing here leaves just the reads of the short window that follows, so they can be
        // held against the bound per pass.
        for (const auto& e : unit.engines) e->clear_log();
        // Four nonce-poll ticks in this window.
        co_await unit.clock.sleep(milliseconds(20));
        fifo_reads = unit.engines[0]->reads_of(fc::Block::WorkRx, fc::WORK_RX_FIFO);
        next_chain_polls = unit.engines[1]->reads_of(fc::Block::WorkRx, fc::WORK_RX_STAT_REG);
        co_await unit.clock.sleep(milliseconds(300));
        shares = unit.take_shares();
    });
    // Bounded per pass: the loop went on, the other chain was polled.
    EXPECT_GT(fifo_reads, 0u);
    // The bound is five passes of at most 1001 two-word nonces, 10010 words. The window spans four
    // polls, and the fifth pass is allowance for its edge.
    EXPECT_LE(fifo_reads, 5u * 2u * 1001u);
    // A nonce is two words. Leaving the drain halfway through a pair would make the next pass read
    // second words as first ones.
    EXPECT_EQ(fifo_reads % 2, 0u);
    // A drain without a bound would stay on chain 0 and this chain would not have been polled.
    EXPECT_GT(next_chain_polls, 0u);
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(count(logs, "Work dispatcher stopping"), 1u);
}

// ---- supervision ----------------------------------------------------------------------------

TEST_F(SimDispatcherRun, SilentChainsRaiseTheStallAlarmOnceAndResumeClearsIt) {
    UnitConfig config = genesis_unit(blocks, 2);
    // A small range and slow items keep the number of real hashes low, as this run covers more
    // than a minute and a half of virtual time.
    config.nonce_range = 256;
    config.work_time = 20'000'000;  // 200 ms an item: few hashes over a long run
    SimUnit unit(config);
    auto params = unit.params();
    // Starts at an impossible count, so that a script which did not get as far as the reading
    // fails the check for 0.
    std::size_t stall_after_one_silent = 99;
    std::size_t stall_at_29s = 99;
    std::size_t diag_lines = 0;
    run_unit(unit, std::move(params), [&]() -> Task<void> {
        co_await unit.clock.sleep(milliseconds(3));
        send_genesis(unit, blocks);
        co_await unit.clock.sleep(seconds(1));
        // One chain silent: nonces still flow from the other.
        unit.silence(1, true);
        co_await unit.clock.sleep(seconds(40));
        // One chain was quiet for 40 s, longer than the whole board needs to raise the alarm
        // below. The detector therefore looks at nonces from the board as a whole.
        stall_after_one_silent = count_prefix(logs, "NONCE STALL");
        // The whole board silent: no nonce comes back, then the alarm.
        unit.silence_all(true);
        co_await unit.clock.sleep(seconds(25));
        // Read 25 s after the board went quiet, still too early for the alarm. The further 20 s
        // then bring it.
        stall_at_29s = count_prefix(logs, "NONCE STALL");
        co_await unit.clock.sleep(seconds(20));
        diag_lines = count_prefix(logs, "  DIAG ch");
        unit.silence_all(false);
        // Leaves room for two of the 5 s supervision passes, so that the returning nonces are
        // noticed and the stall is cleared before shutdown.
        co_await unit.clock.sleep(seconds(11));
    });
    EXPECT_EQ(stall_after_one_silent, 0u);
    EXPECT_EQ(stall_at_29s, 0u);
    // The board stayed silent after the alarm was raised, but the alarm is not repeated.
    EXPECT_EQ(count_prefix(logs, "NONCE STALL"), 1u);
    // One diagnostic line for each of the two chains goes with the alarm.
    EXPECT_EQ(diag_lines, 2u);
    EXPECT_EQ(count(logs, "Nonce stall detector cleared; local nonce flow observed, share proof pending"), 1u);
    // This alarm belongs to boards that have not answered since the start. Here nonces came in
    // before the silence.
    EXPECT_EQ(count_prefix(logs, "ZERO NONCE ALARM"), 0u);
}

TEST_F(SimDispatcherRun, NeverAnsweringBoardWarnsEveryTickAndAlarmsOnceAtSixtySeconds) {
    UnitConfig config;
    config.chains = 2;
    config.work_time = 20'000'000;
    SimUnit unit(config);
    // Silenced before the run starts, so not one nonce comes back. That separates this case from a
    // stall, which needs an earlier flow of nonces.
    unit.silence_all(true);
    auto params = unit.params();
    std::size_t alarms_at_59s = 99;
    std::size_t warnings_at_59s = 0;
    run_unit(unit, std::move(params), [&]() -> Task<void> {
        send_genesis(unit, blocks);
        // Just short of the sixty-second pass, so the warnings so far are counted and the alarm is
        // still to come.
        co_await unit.clock.sleep(milliseconds(59'500));
        alarms_at_59s = count_prefix(logs, "ZERO NONCE ALARM");
        warnings_at_59s = count_prefix(logs, "NO NONCES after");
        co_await unit.clock.sleep(seconds(16));
    });
    EXPECT_EQ(alarms_at_59s, 0u);
    // With a pass every 5 s there are eleven by now. Ten leaves one for a pass that does not warn.
    EXPECT_GE(warnings_at_59s, 10u);
    EXPECT_EQ(count_prefix(logs, "ZERO NONCE ALARM"), 1u);
    // The 16 s after the reading hold at least three more passes, so the warnings go on after the
    // alarm, which itself comes once.
    EXPECT_GE(count_prefix(logs, "NO NONCES after"), warnings_at_59s + 3);
    EXPECT_EQ(count_prefix(logs, "NONCE STALL"), 0u);
}

// The runtime state the API serves, one entry per chain of the unit.
brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime_state_of(const SimUnit& unit,
                                                                                wd::WorkDispatcherParams& params) {
    // The dispatcher updates chain entries that exist, so they are made beforehand with the ids of
    // its own chains.
    brovand_api::MinerState initial;
    for (const auto& c : unit.dispatch_chains()) {
        brovand_api::ChainState chain;
        chain.id = c.chain_id;
        initial.chains.push_back(std::move(chain));
    }
    auto [tx, rx] = brovand_common::sync::watch::channel(std::move(initial));
    // Goes into params and must be done before these are moved into the run. The caller keeps the
    // other end to read what was published.
    params.runtime_state.emplace(std::move(tx));
    // The move is spelled out because a name from a structured binding is not moved implicitly on
    // return.
    return std::move(rx);
}

TEST_F(SimDispatcherRun, OneSilentChainShowsZeroHashrateWhileTheOthersHash) {
    UnitConfig config = genesis_unit(blocks);
    SimUnit unit(config);
    auto params = unit.params();
    auto state_rx = runtime_state_of(unit, params);
    // Silent from the start, so its window holds no nonces at all and the figure must be exactly
    // zero, not merely small.
    unit.silence(2, true);
    brovand_api::MinerState state;
    run_unit(unit, std::move(params), [&]() -> Task<void> {
        send_genesis(unit, blocks);
        // Two supervision passes.
        co_await unit.clock.sleep(milliseconds(10'100));
        // Copies the state during the run, as the shutdown that follows could publish another one.
        state = *state_rx.borrow();
    });
    ASSERT_EQ(state.chains.size(), 4u);
    for (std::size_t i = 0; i < state.chains.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 2)
            EXPECT_EQ(state.chains[i].hashrate_ghs, 0.0);
        else
            EXPECT_GT(state.chains[i].hashrate_ghs, 0.0);
    }
    // The board's total is carried by the other three chains.
    EXPECT_GT(state.hashrate_5s_ghs, 0.0);
    // One quiet chain is no stall.
    EXPECT_EQ(count_prefix(logs, "NONCE STALL"), 0u);
    EXPECT_EQ(count_prefix(logs, "ZERO NONCE ALARM"), 0u);
}

// A meter's fresh reading is the wall figure and rides on every window the
// autotuner gets; once the meter has nothing (a failed read) the model is
// the figure again and the windows carry no measurement.
TEST_F(SimDispatcherRun, MeterReadingIsTheWallFigureAndGoesWithTheAutotunerWindowsWhileFresh) {
    UnitConfig config = genesis_unit(blocks);
    SimUnit unit(config);
    auto params = unit.params();
    // The test plays the meter through the sending end and reads the published power through the
    // receiving end of the next channel. Starting empty means that no reading exists yet.
    auto meter = brovand_common::sync::watch::channel(std::optional<wd::WallMeterReading>{});
    params.wall_meter.emplace(std::move(meter.second));
    auto power = brovand_common::sync::watch::channel(brovand_api::LivePowerState{});
    params.wall_power.emplace(std::move(power.first));
    auto stats = mpsc::channel<wd::ChainStatsSnapshot>(64);
    params.autotuner_stats.emplace(std::move(stats.first));
    params.autotuner_snapshot_secs = 1;
    // Empties the channel on each call, so a call whose result is ignored discards the windows
    // gathered so far.
    const auto windows_measured = [&stats]() {
        std::vector<std::optional<double>> out;
        while (auto w = stats.second.try_recv()) out.push_back(w->measured_power_w);
        return out;
    };
    brovand_api::LivePowerState metered;
    brovand_api::LivePowerState modelled;
    std::vector<std::optional<double>> while_metered;
    std::vector<std::optional<double>> after;
    run_unit(unit, std::move(params), [&]() -> Task<void> {
        send_genesis(unit, blocks);
        (void)meter.first.send_replace(wd::WallMeterReading{1300.0, "ina226", unit.clock.now()});
        co_await unit.clock.sleep(milliseconds(10'100));
        // Two passes have run, so this figure was published after the reading arrived. The stats
        // windows come every second and are gathered separately.
        metered = *power.second.borrow();
        while_metered = windows_measured();
        (void)meter.first.send_replace(std::nullopt);
        co_await unit.clock.sleep(milliseconds(5'000));
        modelled = *power.second.borrow();
        (void)windows_measured();
        // The windows of the changeover were just discarded. What arrives in these 2 s was built
        // entirely after the meter went empty.
        co_await unit.clock.sleep(milliseconds(2'000));
        after = windows_measured();
    });
    EXPECT_DOUBLE_EQ(metered.watts, 1300.0);
    EXPECT_EQ(metered.source, "ina226");
    // An empty list would let the loop below pass without checking a window.
    ASSERT_FALSE(while_metered.empty());
    for (const auto& w : while_metered) EXPECT_EQ(w, std::optional<double>(1300.0));
    EXPECT_EQ(modelled.source, "estimated");
    EXPECT_GT(modelled.watts, 0.0);
    EXPECT_NE(modelled.watts, 1300.0);
    // The floor the cap can reach is judged as the cap judges: a meter
    // reading under the model leaves it to the model.
    ASSERT_GT(modelled.watts, 1300.0);
    ASSERT_TRUE(metered.floor_wall_watts && modelled.floor_wall_watts);
    // The meter read 1300 W, less than the model's figure, so the floor has to be the same with
    // and without it.
    EXPECT_DOUBLE_EQ(*metered.floor_wall_watts, *modelled.floor_wall_watts);
    ASSERT_FALSE(after.empty());
    for (const auto& w : after) EXPECT_EQ(w, std::nullopt);
}

// Once no work comes back, the power reading is refreshed with no
// efficiency: the last one, figured while the boards hashed, does not stand.
// After a stretch without hashrate (the start, work back) none is shown
// either until the average has six whole windows: the first began before the
// chips hashed and is left out, and an average still warming up lags their
// ramp, so the figure read several times the real one.
TEST_F(SimDispatcherRun, PowerReadingLosesItsEfficiencyWhenTheHashrateReachesZero) {
    UnitConfig config = genesis_unit(blocks);
    SimUnit unit(config);
    auto params = unit.params();
    auto power = brovand_common::sync::watch::channel(brovand_api::LivePowerState{});
    params.wall_power.emplace(std::move(power.first));
    // The readings after each 5 s window, from the start.
    std::vector<brovand_api::LivePowerState> start;
    brovand_api::LivePowerState silent;
    std::vector<brovand_api::LivePowerState> back;
    run_unit(unit, std::move(params), [&]() -> Task<void> {
        send_genesis(unit, blocks);
        // Shifts the readings off the 5 s passes, so that each one is taken shortly after a pass
        // and not at the same instant.
        co_await unit.clock.sleep(milliseconds(100));
        for (int i = 0; i < 7; ++i) {
            co_await unit.clock.sleep(seconds(5));
            start.push_back(*power.second.borrow());
        }
        unit.silence_all(true);
        // Long enough for the short hashrate average to run empty. The power figure is still
        // published, which the check for watts above zero confirms.
        co_await unit.clock.sleep(seconds(15));
        silent = *power.second.borrow();
        unit.silence_all(false);
        // Every window from the one the chips answered in again.
        for (int i = 0; i < 7; ++i) {
            co_await unit.clock.sleep(seconds(5));
            back.push_back(*power.second.borrow());
        }
    });
    ASSERT_EQ(start.size(), 7U);
    ASSERT_EQ(back.size(), 7U);
    // Reading i follows window i + 1. The first window does not count, so six whole ones are
    // complete with the seventh window, at index 6, and indices 0 to 5 must show none.
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(start[i].watts, 0.0);
        EXPECT_EQ(start[i].efficiency_jth, std::nullopt);
        EXPECT_EQ(back[i].efficiency_jth, std::nullopt);
    }
    ASSERT_TRUE(start[6].efficiency_jth.has_value());
    EXPECT_GT(*start[6].efficiency_jth, 0.0);
    EXPECT_EQ(silent.efficiency_jth, std::nullopt);
    EXPECT_GT(silent.watts, 0.0);
    ASSERT_TRUE(back[6].efficiency_jth.has_value());
    // After the silence the figure has to settle near its first value. An average still containing
    // silent time would give an efficiency far higher in joules per terahash.
    EXPECT_NEAR(*back[6].efficiency_jth, *start[6].efficiency_jth, *start[6].efficiency_jth * 0.2);
}

TEST_F(SimDispatcherRun, Bm1387BoardTemperatureFillsTheCellsAndGoesMissingWhenStale) {
    UnitConfig config;
    config.chip_id = 0x1387;
    config.chains = 2;
    SimUnit unit(config);
    // Register 0x01 holds 61 and register 0x00 holds 40. The board's temperature is the first of
    // these when it is present.
    const brovand_asic::sim::RelaySensor tmp451{0x98, {{0xFE, 0x55}, {0xFF, 0x20}, {0x01, 61}, {0x00, 40}}, 2};
    brovand_asic::sim::RelaySensor local_only = tmp451;
    // With 0 in this register the reading falls back to register 0x00, so the second board should
    // report 40 and not 0.
    local_only.registers[0x01] = 0;
    unit.models[0]->set_sensor(tmp451);
    unit.models[1]->set_sensor(local_only);
    auto params = unit.params();
    // Board temperature reading has to be switched on for this test, and the relay sensors set
    // above answer it.
    params.skip_board_temperature = false;
    for (std::size_t i = 0; i < 2; ++i) {
        // Each chain has a cell for the value and one for the time of its sample. A float is
        // stored as its bit pattern, since the cell is a 32-bit integer.
        params.board_temperature_cells.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
        params.board_temperature_times.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
    }
    // Copies of the shared pointers, because params is moved into the run while the script still
    // has to read the cells.
    const auto cells = params.board_temperature_cells;
    const auto times = params.board_temperature_times;
    auto state_rx = runtime_state_of(unit, params);
    std::vector<std::optional<float>> read;
    std::vector<std::optional<float>> stale;
    std::vector<float> cell_values;
    std::vector<std::uint32_t> stamps;
    run_unit(unit, std::move(params), [&]() -> Task<void> {
        // One chain a pass: both read after two passes.
        co_await unit.clock.sleep(milliseconds(10'100));
        for (const auto& c : state_rx.borrow()->chains) read.push_back(c.temp_c);
        for (std::size_t i = 0; i < 2; ++i) {
            cell_values.push_back(std::bit_cast<float>(cells[i]->load()));
            stamps.push_back(times[i]->load());
        }
        // The sensors go away: the last good samples age out.
        unit.models[0]->set_sensor(std::nullopt);
        unit.models[1]->set_sensor(std::nullopt);
        // Longer than the age at which a sample stops counting. The chain state is read again
        // after that, not the cells.
        co_await unit.clock.sleep(seconds(35));
        for (const auto& c : state_rx.borrow()->chains) stale.push_back(c.temp_c);
    });
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], 61.0f);
    EXPECT_EQ(read[1], 40.0f);
    EXPECT_EQ(cell_values, (std::vector<float>{61.0f, 40.0f}));
    for (const std::uint32_t stamp : stamps) {
        // One chain is read per pass, at about 5 s and 10 s after the start, so both stamps lie in
        // this range. A stamp of 0 would be a cell that was not written.
        EXPECT_GE(stamp, 5u);
        EXPECT_LE(stamp, 10u);
    }
    // An aged-out sample is no reading, not a 0 °C board.
    ASSERT_EQ(stale.size(), 2u);
    EXPECT_EQ(stale[0], std::nullopt);
    EXPECT_EQ(stale[1], std::nullopt);
}

// ---- commands -------------------------------------------------------------------------------

TEST_F(SimDispatcherRun, FrequencyReadBackMismatchIsAckedWithTheNoteAndRecorded) {
    UnitConfig config;
    config.chains = 1;
    SimUnit unit(config);
    auto params = unit.params();
    const auto driver = brovand_asic::drivers::DriverRegistry::with_production_drivers().get(0x1398);
    ASSERT_NE(driver, nullptr);
    // The chip's PLL reads back as 575 MHz whatever it was told.
    unit.models[0]->set_pll_readback(driver->pll_config(575).register_word);
    std::optional<dispatcher::AckResult<std::uint16_t>> ack;
    std::optional<dispatcher::AckResult<std::uint16_t>> again;
    std::size_t commands_before = 0;
    std::size_t commands_after = 0;
    std::uint16_t read_back = 0;
    run_unit(unit, std::move(params), [&]() -> Task<void> {
        // The acknowledgement comes back through a one-time channel whose sender travels with the
        // command. It holds either the frequency or a text.
        auto [tx, rx] = oneshot::channel<dispatcher::AckResult<std::uint16_t>>();
        (void)unit.command_tx->try_send(cmd::SetChipFreq{1, 3, 600, std::move(tx)});
        co_await unit.clock.sleep(milliseconds(50));
        if (auto v = rx.try_recv()) ack = std::move(*v);
        // A mismatch is reported as text, and the frequency the chip really has is parsed out of
        // it. The 10 is the length of "read back ".
        if (ack && std::holds_alternative<std::string>(*ack)) {
            const std::string& note = std::get<std::string>(*ack);
            const auto at = note.find("read back ");
            if (at != std::string::npos) read_back = static_cast<std::uint16_t>(std::stoul(note.substr(at + 10)));
        }
        // The recorded value is the one read back: asking for it sends nothing.
        commands_before = unit.engines[0]->commands().size();
        auto [tx2, rx2] = oneshot::channel<dispatcher::AckResult<std::uint16_t>>();
        (void)unit.command_tx->try_send(cmd::SetChipFreq{1, 3, read_back, std::move(tx2)});
        co_await unit.clock.sleep(milliseconds(50));
        if (auto v = rx2.try_recv()) again = std::move(*v);
        commands_after = unit.engines[0]->commands().size();
    });
    ASSERT_TRUE(ack.has_value());
    ASSERT_TRUE(std::holds_alternative<std::string>(*ack));
    const std::string& note = std::get<std::string>(*ack);
    EXPECT_NE(note.find("freq readback mismatch on chip 0x03: requested 600 MHz"), std::string::npos) << note;
    // A range around 575, since the figure is worked out from the PLL word and need not be a round
    // number.
    EXPECT_GE(read_back, 560);
    EXPECT_LE(read_back, 590);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(std::holds_alternative<std::uint16_t>(*again));
    // Asking for the recorded frequency succeeds with a plain value. Had the requested 600 been
    // recorded instead, this request would have been sent to the chip.
    EXPECT_EQ(std::get<std::uint16_t>(*again), read_back);
    EXPECT_EQ(commands_after, commands_before);
}

struct VoltageCase {
    const char* name;
    // What the fake worker does with the request.
    enum class Reply { Applied, VerifiedNone, Error, After3s, Never, Dropped } reply;
    // Selects which command is sent, VerifyVoltage or SetVoltage. Both go to the same worker
    // channel but have different reply types and timeout texts.
    bool verify;
    // The ack: a value, or an error text containing this.
    std::optional<std::string> error;
};

TEST_F(SimDispatcherRun, VoltageWorkerRepliesReachTheAckAndABarrierIsAckedFirst) {
    using R = VoltageCase::Reply;
    const VoltageCase cases[] = {
        {"applied", R::Applied, false, std::nullopt},
        {"verified none", R::VerifiedNone, true, std::nullopt},
        {"error", R::Error, false, "pic nack"},
        {"after 3 s", R::After3s, false, "runtime voltage apply timed out after 2s"},
        {"never", R::Never, true, "runtime voltage verification timed out after 2s"},
        {"dropped", R::Dropped, false, "runtime voltage reply channel dropped before acknowledgement"},
    };
    for (const VoltageCase& c : cases) {
        SCOPED_TRACE(c.name);
        UnitConfig config;
        config.chains = 1;
        // A new unit for each case, so a request still waiting or a reply kept back cannot reach
        // into the next one.
        SimUnit unit(config);
        auto params = unit.params();
        params.chains[0].pic_address = 0x20;
        params.chains[0].pic_type = brovand_asic::PicType::Pic16F1704;
        // The test keeps the receiving end and answers in place of the voltage worker.
        auto [vtx, vrx] = mpsc::channel<wd::RuntimeVoltageRequest>(4);
        params.voltage_requests.emplace(std::move(vtx));
        std::string ack_text;
        bool ack_ok = false;
        // A default instant stands for "no ack seen". The checks after the run rely on the clock
        // having moved on by the time an ack arrives.
        brovand_common::clock::Instant voltage_ack_at{};
        brovand_common::clock::Instant barrier_ack_at{};
        run_unit(unit, std::move(params), [&]() -> Task<void> {
            auto [set_tx, set_rx] = oneshot::channel<dispatcher::AckResult<std::uint16_t>>();
            auto [ver_tx, ver_rx] = oneshot::channel<dispatcher::AckResult<std::optional<std::uint16_t>>>();
            auto [bar_tx, bar_rx] = oneshot::channel<dispatcher::Done>();
            if (c.verify)
                (void)unit.command_tx->try_send(cmd::VerifyVoltage{1, 13500, std::move(ver_tx)});
            else
                (void)unit.command_tx->try_send(cmd::SetVoltage{1, 13500, std::move(set_tx)});
            (void)unit.command_tx->try_send(cmd::Barrier{std::move(bar_tx)});
            std::optional<wd::RuntimeVoltageReplySender> reply;
            std::optional<wd::RuntimeVoltageReplySender> kept;
            bool answered = false;
            const auto start = unit.clock.now();
            // Four seconds cover both the 2 s timeout and the reply at 3 s. The loop polls every
            // millisecond, so a time noted here is at most a step late.
            while (unit.clock.now() - start < seconds(4)) {
                co_await unit.clock.sleep(milliseconds(1));
                if (auto req = vrx.try_recv()) {
                    // Each kind of request carries its own reply sender. The visit takes it out
                    // whichever kind arrived, and the index check then confirms that it was the
                    // expected one.
                    std::visit([&](auto& r) { reply = std::move(r.reply); }, *req);
                    EXPECT_EQ(req->index(), c.verify ? 2u : 0u);
                }
                if (reply && !answered) {
                    const bool late = unit.clock.now() - start >= seconds(3);
                    switch (c.reply) {
                        case R::Applied: (void)reply->send(wd::voltage_reply::Applied{13500}); answered = true; break;
                        case R::VerifiedNone: (void)reply->send(wd::voltage_reply::Verified{}); answered = true; break;
                        case R::Error: (void)reply->send(std::unexpected(std::string("pic nack"))); answered = true; break;
                        case R::After3s:
                            // This reply comes a second after the dispatcher gave up. The
                            // acknowledgement has been sent by then, and the late success must not
                            // replace the timeout text.
                            if (late) {
                                (void)reply->send(wd::voltage_reply::Applied{13500});
                                answered = true;
                            }
                            break;
                        // Keeps the sender alive, so the channel stays open and just the timeout
                        // can end the wait. Letting it go would turn this into the dropped case.
                        case R::Never: kept = std::move(reply); answered = true; break;
                        // Destroying the sender closes the channel without an answer, which the
                        // dispatcher reports at once and with its own text.
                        case R::Dropped: reply.reset(); answered = true; break;
                    }
                }
                // The barrier was queued behind the voltage command. An ack for it while the
                // worker is still busy shows that the dispatcher does not wait for the voltage
                // before taking the next command.
                if (bar_rx.try_recv()) barrier_ack_at = unit.clock.now();
                // Just one of the two receivers can deliver in a given case, as only the command
                // chosen above got its sender.
                if (auto v = set_rx.try_recv()) {
                    voltage_ack_at = unit.clock.now();
                    ack_ok = std::holds_alternative<std::uint16_t>(*v);
                    if (!ack_ok) ack_text = std::get<std::string>(*v);
                }
                if (auto v = ver_rx.try_recv()) {
                    voltage_ack_at = unit.clock.now();
                    ack_ok = std::holds_alternative<std::optional<std::uint16_t>>(*v);
                    if (!ack_ok) ack_text = std::get<std::string>(*v);
                }
            }
        });
        // Without these two checks a missing barrier ack would have time zero and would pass the
        // order test below.
        ASSERT_NE(barrier_ack_at, brovand_common::clock::Instant{});
        ASSERT_NE(voltage_ack_at, brovand_common::clock::Instant{});
        EXPECT_LT(barrier_ack_at, voltage_ack_at);
        EXPECT_EQ(ack_ok, !c.error.has_value()) << ack_text;
        if (c.error) {
            EXPECT_NE(ack_text.find(*c.error), std::string::npos) << ack_text;
        }
    }
}

}  // namespace

