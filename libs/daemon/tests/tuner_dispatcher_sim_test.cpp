// The autotuner driving the real work dispatcher: one chain of eight BM1398
// chips whose results come at the silicon model's rates (errors as results
// for long-retired work), behind a paced FPGA engine, with a main-chain block
// as the pool's job. The suite's name starts with Sim so that it runs with
// the simulator tests.

#include "work_dispatcher_sim_unit.hpp"

#include <brovand_asic/drivers/bm1398.hpp>
#include <brovand_asic/sim/silicon_model.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/run.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <bit>

namespace {

using namespace wd_unit;
using brovand_common::runtime::Task;
namespace tuner = brovand_autotuner::tuner;
using namespace std::chrono_literals;

constexpr std::uint8_t CHAIN_ID = 1;
constexpr std::uint8_t CHIPS = 8;
constexpr std::uint16_t BM1398 = 0x1398;
constexpr std::uint16_t VOLTAGE_MV = 13200;
constexpr std::uint16_t NOMINAL_MHZ = 525;
// A low ticket difficulty, so that a ten-second window brings each chip the
// few dozen results a decision needs.
constexpr std::uint32_t TICKET_DIFFICULTY = 16;
// Kept in step with the difficulty above: 2^4 = 16. Both values also go into pow_scale_bits for
// the dispatcher.
constexpr unsigned TICKET_ZERO_BITS = 4;

// Owns both ends of the simulation: the chips and engine on one side, the test's channel ends on
// the other. Callbacks and the dispatcher's parameters hold its address, so it must stay put and
// outlive the run; the io_context member already rules out copying or moving it.
struct TunerDispatcherUnit {
    // Builds from the chips outwards: silicon model, chain model on the engine, paced FIFO, then
    // the FpgaChain through which the dispatcher sees the engine's register blocks. The seed goes
    // to the silicon configuration.
    explicit TunerDispatcherUnit(std::uint64_t seed) {
        auto silicon_cfg = brovand_asic::sim::SiliconModelConfig::s19pro(seed);
        silicon_cfg.chains = 1;
        silicon_cfg.chips_per_chain = CHIPS;
        silicon_cfg.initial_temp_c = 55.0;
        silicon = std::make_shared<brovand_asic::sim::SiliconModel>(silicon_cfg);

        auto model_cfg = brovand_asic::sim::ChainModelConfig::family(BM1398, CHIPS);
        model_cfg.zero_bits = TICKET_ZERO_BITS;
        brovand_asic::sim::StatisticalChips st;
        st.silicon = silicon;
        // Turns the PLL word written to a chip back into MHz, so the error rates follow the
        // frequency that was really set. This closes the tuner's loop through the registers.
        st.pll_mhz = [](std::uint32_t word) { return brovand_asic::drivers::bm1398::frequency_for_pll_register(word); };
        st.initial_mhz = NOMINAL_MHZ;
        // The model reads seconds from the virtual clock, so results accrue as simulated time
        // passes and not with the speed of the host.
        st.now_s = [this] { return std::chrono::duration<double>(clock.now().time_since_epoch()).count(); };
        st.difficulty = TICKET_DIFFICULTY;
        // Must match midstate_bits of the dispatch chain in params(): two bits mean four midstate
        // slots per work item.
        st.midstate_bits = 2;
        model_cfg.statistical = st;

        engine = brovand_hal::sim::FpgaChainEngine::create();
        engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
        // Counted in units of 10 ns: 5,000,000 is 50 ms, the time the engine spends on one item.
        engine->poke(fc::Block::Common, fc::WORK_TIME, 5'000'000);
        model = brovand_asic::sim::ChainModel::attach(engine, model_cfg);
        brovand_hal::sim::PacedTx paced;
        paced.clock = hw_clock;
        paced.depth_items = 4;
        // Taken from the model's own configuration, so that the FIFO splits the word stream at the
        // same item size as the model reads.
        paced.item_words = static_cast<std::uint32_t>(model_cfg.work_item_words);
        // The engine will keep this callback and the model was attached to that engine, so a
        // strong pointer here could make the two keep each other alive.
        std::weak_ptr<brovand_asic::sim::ChainModel> weak = model;
        paced.on_item = [weak](std::span<const std::uint32_t> item) {
            if (const auto m = weak.lock()) (void)m->process_item(item);
        };
        engine->set_paced_tx(std::move(paced));
        // The chain works on the engine's register blocks and on the same hardware clock as the
        // paced FIFO, so the dispatcher and the FIFO agree on time.
        fpga = std::make_shared<const fc::FpgaChain>(
            fc::FpgaChain::from_blocks(engine->blocks(), fc::FpgaChainLayout::Am1S9, 0, hw_clock));
    }

    // Creates the channels and keeps the test's end of each in the unit, so it has to be called
    // before drive() uses them. A second call would replace those ends and cut off the first
    // dispatcher.
    [[nodiscard]] wd::WorkDispatcherParams params() {
        wd::WorkDispatcherParams p;
        // The chain number must be the one given to the tuner in drive(), since statistics and
        // commands refer to chains by it.
        wd::DispatchChain c(CHAIN_ID, fpga);
        c.chip_id = BM1398;
        c.chip_count = CHIPS;
        c.midstate_bits = 2;
        c.frequency_mhz = NOMINAL_MHZ;
        c.active = true;
        p.chains.push_back(std::move(c));
        p.chip_id = BM1398;
        p.worker = "sim.worker";
        auto [jtx, jrx] = mpsc::channel<brovand_stratum::work::StratumJob>(16);
        job_tx.emplace(std::move(jtx));
        p.jobs.emplace(std::move(jrx));
        auto [stx, srx] = mpsc::channel<brovand_stratum::ShareSubmission>(1024);
        share_rx.emplace(std::move(srx));
        p.shares.emplace(std::move(stx));
        auto [ctx, crx] = mpsc::channel<brovand_api_types::dispatcher::DispatcherCommand>(16);
        command_tx.emplace(std::move(ctx));
        p.commands.emplace(std::move(crx));
        auto [atx, arx] = mpsc::channel<wd::ChainStatsSnapshot>(64);
        stats_rx.emplace(std::move(arx));
        p.autotuner_stats.emplace(std::move(atx));
        // No board sensor here: the control board's die temperature stands in.
        die_temp->store(std::bit_cast<std::uint32_t>(55.0F));
        // The atomic holds the bit pattern of a float, not a whole number of degrees; hence the
        // bit_cast in the store above.
        p.die_temp_fallback = die_temp;
        p.shutdown = shutdown;
        p.daemon_start = clock.now();
        // The dispatcher and the statistical chips must be told the same difficulty, or the
        // hashrate worked out from the results would not fit the rate at which they are produced.
        p.nonce_difficulty = TICKET_DIFFICULTY;
        p.pow_scale_bits = brovand_asic::sim::pow_scale_bits(TICKET_DIFFICULTY, TICKET_ZERO_BITS);
        // One snapshot per virtual second feeds the tuner's measuring windows, about ten in a
        // ten-second window.
        p.autotuner_snapshot_secs = 1;
        p.skip_board_temperature = true;
        p.clock = &clock;
        return p;
    }

    boost::asio::io_context io;
    // Declared after io and before hw_clock because each is constructed from the one before it.
    brovand_common::sim::TestClock clock{io};
    std::shared_ptr<FollowingHwClock> hw_clock = std::make_shared<FollowingHwClock>(clock);
    std::shared_ptr<brovand_asic::sim::SiliconModel> silicon;
    std::shared_ptr<brovand_hal::sim::FpgaChainEngine> engine;
    std::shared_ptr<brovand_asic::sim::ChainModel> model;
    std::shared_ptr<const fc::FpgaChain> fpga;
    std::shared_ptr<std::atomic<std::uint32_t>> die_temp = std::make_shared<std::atomic<std::uint32_t>>(0);
    brovand_common::sync::CancellationToken shutdown;
    std::optional<mpsc::Sender<brovand_stratum::work::StratumJob>> job_tx;
    std::optional<mpsc::Receiver<brovand_stratum::ShareSubmission>> share_rx;
    std::optional<mpsc::Sender<brovand_api_types::dispatcher::DispatcherCommand>> command_tx;
    std::optional<mpsc::Receiver<wd::ChainStatsSnapshot>> stats_rx;
};

// The phases that end the wait in drive(). Failed counts too, so a failed tuning stops the loop at
// once and shows up in the test's phase check, not as an exhausted budget.
bool outcome(tuner::TunerPhase phase) {
    return phase == tuner::TunerPhase::Tuned || phase == tuner::TunerPhase::PartiallyTuned ||
           phase == tuner::TunerPhase::Failed;
}

// The pool's side: the job once, then the shares taken off so the send never
// waits; the tuning run is stopped once it has published its outcome.
Task<void> drive(TunerDispatcherUnit* unit, tuner::AutoTuner* auto_tuner, wd::WorkDispatcherParams params) {
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    // The dispatcher starts first, so that its ends of the channels are being served when the job
    // and the tuner's commands arrive.
    auto dispatcher = scope.spawn(wd::run(std::move(params)));
    const auto blocks = known_blocks();
    EXPECT_FALSE(blocks.empty());
    (void)unit->job_tx->try_send(stratum_job(blocks.front(), "tune", true, 0));
    brovand_common::sync::CancellationToken cancel;
    std::vector<tuner::TuningChainInfo> chains{
        {std::nullopt, std::nullopt, std::nullopt, VOLTAGE_MV, BM1398, CHAIN_ID, CHIPS}};
    // The tuner takes over the statistics receiver and gets the command sender: snapshots flow
    // from dispatcher to tuner, frequency commands flow back. The receiver is moved out, so the
    // unit's copy is spent after this.
    auto run = scope.spawn(tuner::run_full_tuning(*auto_tuner, std::move(chains), std::move(*unit->stats_rx),
                                                  *unit->command_tx, cancel));
    // Polls the phase that the tuning run updates in the shared AutoTuner. If no outcome comes,
    // the budget of run_until ends the test.
    while (!outcome(auto_tuner->phase)) {
        while (unit->share_rx->try_recv()) {
        }
        // Gives the other tasks their turn and lets virtual time move on; the inner loop alone
        // would never yield.
        co_await unit->clock.sleep(1s);
    }
    // The tuner is stopped and joined while the dispatcher still runs, so commands it sends on its
    // way out still have a receiver. The dispatcher goes down after that.
    cancel.cancel();
    (void)co_await run.join();
    unit->shutdown.cancel();
    (void)co_await dispatcher.join();
}

TEST(SimTunerDispatcher, RunOverTheWorkDispatcherReachesTunedAndSavesItsProfile) {
    brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Info);
    brovand_common::sim::TempRoot temp;
    TunerDispatcherUnit unit(11);
    auto auto_tuner = tuner::build_tuner_context({}, NOMINAL_MHZ, "BM1398", "dspic", nullptr);
    // The deleter does nothing because the clock is a member of unit. This holds since unit is
    // declared before auto_tuner and so is destroyed after it.
    auto_tuner.clock = std::shared_ptr<brovand_common::clock::Clock>(&unit.clock, [](auto*) {});
    auto_tuner.root = temp.root();
    auto_tuner.configured_settings.target_mode = brovand_autotuner::config::TargetMode::Hashrate;
    const auto start = unit.clock.now();
    brovand_common::sim::Budget budget;
    // A wider limit than the 60 minutes checked below: a slow run then fails on its duration,
    // while one that hangs fails on the budget.
    budget.virtual_time = 90min;
    budget.handlers = 400'000'000;
    const auto r = brovand_common::sim::run_until(unit.io, unit.clock, drive(&unit, &auto_tuner, unit.params()), budget);
    ASSERT_TRUE(r.has_value()) << "the run did not end within its budget";
    EXPECT_LT(unit.clock.now() - start, 60min);
    EXPECT_EQ(auto_tuner.phase, tuner::TunerPhase::Tuned);
    ASSERT_EQ(auto_tuner.profiles.count(CHAIN_ID), 1U);
    const auto& p = auto_tuner.profiles.at(CHAIN_ID);
    EXPECT_EQ(p.chips.size(), CHIPS);
    for (const auto& chip : p.chips) {
        SCOPED_TRACE(int{chip.chip_index});
        // The first argument is the silicon model's chain index, 0 for its single chain, not
        // CHAIN_ID, which is 1. The tuned frequency may not exceed the point where this chip
        // reaches a 10% error rate.
        EXPECT_LE(chip.operating_mhz, unit.silicon->frequency_at_error(0, chip.chip_index, 0.10));
        EXPECT_GT(chip.operating_mhz, 0);
        // The dispatcher put the tuned frequency on the chip itself.
        const auto plls = unit.model->pll_history(chip.chip_index);
        // The last PLL write is what the chip is left running at. Comparing it with the profile
        // shows that the saved value and the hardware agree, not merely that some write took
        // place.
        ASSERT_FALSE(plls.empty());
        EXPECT_EQ(brovand_asic::drivers::bm1398::frequency_for_pll_register(plls.back()), chip.operating_mhz);
    }
    // The profile's file name carries the chain number, here 1.
    EXPECT_TRUE(temp.exists("/data/brova/autotune-chain1.json"));
    EXPECT_TRUE(temp.exists("/data/brova/state.toml"));
    // Exactly one such event: the completion must be neither missing nor reported twice.
    EXPECT_EQ(capture.with_message("Auto-tuning complete — 8 chips across 1 chain(s) optimized. Entering background "
                                   "monitoring.")
                  .size(),
              1U);
}

}  // namespace
