// Runtime services start-up, the work dispatcher wiring and the pool-state
// task.

#include <brovand/modes/default/dispatcher_wiring.hpp>
#include <brovand/modes/default/services_start.hpp>
#include <brovand/modes/default/tasks/runtime_tasks.hpp>
#include <brovand/history/history.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <vector>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
namespace bsync = brovand_common::sync;

// Checks how a power configuration and the chain slots become what the work dispatcher is given.
// The first tests call the helper functions on plain values. DispatcherRig then supplies three
// slots over FPGA engine models, build_dispatcher_params turns the alive ones into parameters, and
// the dispatcher runs with them in virtual time until its token is cancelled. The last test covers
// the power calibration defaults and the MAC address read under a temporary root.
TEST(DispatcherWiring, WallPowerEfficiencyRules) {
    struct Case {
        const char* name;
        std::optional<std::string> profile;
        std::optional<std::string> psu_model;  // override enabled with this model
        std::optional<std::uint16_t> mains_v;
        std::uint32_t limit_w;
        double expected;
    };
    // The rows fix which input wins. A non-blank override model decides first: APW3++ at 230 V
    // gives 0.85, where the mains alone would give 0.93, and a model on direct DC takes away that
    // profile's 1.0. Without a model, 120 V gives 0.88 and 200 V gives 0.93 whatever the limit. At
    // 121 V, or with no mains voltage, the limit decides: 1800 W still gives 0.88, 1801 W gives
    // 0.93.
    const Case cases[] = {
        {"direct dc", "direct_dc", std::nullopt, 230, 3000, 1.0},
        {"direct dc with known psu", "direct_dc", "APW12", std::nullopt, 1000, 0.93},
        {"direct dc with unknown psu", "direct_dc", "XYZ", std::nullopt, 1000, 0.88},
        {"override beats mains", std::nullopt, "APW3++", 230, 3000, 0.85},
        {"blank override model is no override", std::nullopt, "  ", 230, 1000, 0.93},
        {"solar battery", "solar_battery", std::nullopt, 110, 1000, 1.0},
        {"low mains", std::nullopt, std::nullopt, 120, 3000, 0.88},
        {"high mains", std::nullopt, std::nullopt, 200, 100, 0.93},
        {"121 V, 1800 W", std::nullopt, std::nullopt, 121, 1800, 0.88},
        {"121 V, 1801 W", std::nullopt, std::nullopt, 121, 1801, 0.93},
        {"no mains, 1800 W", "grid", std::nullopt, std::nullopt, 1800, 0.88},
        {"no mains, 1801 W", "grid", std::nullopt, std::nullopt, 1801, 0.93},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::PowerConfig power;
        power.source_profile = c.profile;
        if (c.psu_model) {
            // The blank model also enters here, so that row has an enabled override holding only
            // spaces. The helper has to see through it and fall back to the mains voltage, 230 V,
            // for 0.93.
            power.psu_override.emplace();
            power.psu_override->enabled = true;
            power.psu_override->model = *c.psu_model;
        }
        power.circuit_voltage_v = c.mains_v;
        power.max_watts = c.limit_w;
        EXPECT_DOUBLE_EQ(wall_power_efficiency(power), c.expected);
    }
    // A disabled override counts for nothing.
    config::PowerConfig power;
    power.psu_override.emplace();
    power.psu_override->model = "APW3";
    // With no mains voltage, 3000 W lies above the 1800 W split, so 0.93 is the plain result
    // without an override.
    power.max_watts = 3000;
    EXPECT_DOUBLE_EQ(wall_power_efficiency(power), 0.93);
}

TEST(DispatcherWiring, WallPowerCapOnlyOnGrid) {
    config::PowerConfig power;
    // An unset profile is treated like "grid". For the other two sources the result is nullopt,
    // meaning no cap, which a caller must keep apart from a cap of 0 W.
    power.max_watts = 1600;
    EXPECT_EQ(wall_power_cap(power), std::optional<std::uint32_t>(1600));
    power.source_profile = "grid";
    EXPECT_EQ(wall_power_cap(power), std::optional<std::uint32_t>(1600));
    power.source_profile = "solar_battery";
    EXPECT_EQ(wall_power_cap(power), std::nullopt);
    power.source_profile = "direct_dc";
    EXPECT_EQ(wall_power_cap(power), std::nullopt);
}

TEST(DispatcherWiring, ControllerAddressesInSlotOrderOnce) {
    // Slot 2 gets no controller address and adds nothing to the list. Slot 3 repeats 0x21, which
    // is kept only at its first place, so the result follows slot order and is not sorted: 0x21,
    // then 0x20.
    std::vector<FpgaChainSlot> slots(4);
    slots[0].pic_address = 0x21;
    slots[1].pic_address = 0x20;
    slots[3].pic_address = 0x21;
    EXPECT_EQ(controller_addresses(slots), (std::vector<std::uint8_t>{0x21, 0x20}));
}

TEST(DispatcherWiring, PreDispatchWithoutI2cServiceFailsWithTheKindsText) {
    const std::vector<std::uint8_t> addrs{0x20};
    auto dspic = pre_dispatch_heartbeat(std::nullopt, nullptr, brovand_asic::PicType::DsPic33EP, addrs);
    ASSERT_FALSE(dspic);
    EXPECT_EQ(dspic.error().message(), PRE_DISPATCH_NO_I2C_DSPIC);
    // A unit without a PIC shares the dsPIC text; of the three kinds tried, only Pic16F1704 has
    // its own.
    auto nopic = pre_dispatch_heartbeat(std::nullopt, nullptr, brovand_asic::PicType::NoPic, addrs);
    ASSERT_FALSE(nopic);
    EXPECT_EQ(nopic.error().message(), PRE_DISPATCH_NO_I2C_DSPIC);
    auto pic16 = pre_dispatch_heartbeat(std::nullopt, nullptr, brovand_asic::PicType::Pic16F1704, addrs);
    ASSERT_FALSE(pic16);
    EXPECT_EQ(pic16.error().message(), PRE_DISPATCH_NO_I2C_PIC16);
}

// Two alive chains over FPGA engine models and one slot that is not alive.
struct DispatcherRig {
    // Declared before the clock, which is built on it: members are initialised in declaration
    // order.
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    std::shared_ptr<brovand_hal::sim::FakeHwClock> hw_clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::vector<std::shared_ptr<brovand_hal::sim::FpgaChainEngine>> engines;
    std::vector<FpgaChainSlot> slots;

    DispatcherRig() {
        // Index 1 is the slot that is not alive, so the alive chains are 6 with controller 0x55
        // and 8 with 0x57. The gap in the middle shows whether a value is taken by slot index or
        // by place among the alive chains.
        for (std::uint8_t i = 0; i < 3; ++i) {
            engines.push_back(brovand_hal::sim::FpgaChainEngine::create());
            FpgaChainSlot slot;
            slot.alive = i != 1;
            slot.chain_id = static_cast<std::uint8_t>(6 + i);
            slot.chip_count = 3;
            slot.frequency_mhz = 525;
            slot.position = i;
            slot.pic_address = static_cast<std::uint8_t>(0x55 + i);
            slot.fpga = std::make_shared<brovand_hal::fpga_chain::FpgaChain>(brovand_hal::fpga_chain::FpgaChain::from_blocks(
                engines.back()->blocks(), brovand_hal::fpga_chain::FpgaChainLayout::Am1S9, i, hw_clock));
            slots.push_back(std::move(slot));
        }
    }
};

TEST(SimDispatcherWiring, ParamsTheDispatcherRunsWithUntilShutdown) {
    brovand_common::sim::CaptureSubscriber capture;
    DispatcherRig rig;
    config::BrovandConfig cfg;
    cfg.pool.worker = "bc1qworker.rig1";
    cfg.mining.stale_age_divisor = 0;
    cfg.power.max_watts = 1700;
    // The count is that of the alive chains, not of the three slots.
    const ChainRunFlags flags = make_chain_run_flags(2, rig.clock.now());
    EXPECT_EQ(flags.chain_flags.size(), 2U);

    // job_tx and share_rx stay in this scope until the test ends, so the dispatcher keeps a live
    // peer on both queues while it runs.
    auto [job_tx, job_rx] = bsync::mpsc::channel<brovand_stratum::work::StratumJob>(32);
    auto [share_tx, share_rx] = bsync::mpsc::channel<brovand_stratum::ShareSubmission>(256);
    DispatcherLinks links;
    links.jobs.emplace(std::move(job_rx));
    links.shares.emplace(std::move(share_tx));
    bsync::CancellationToken shutdown;
    work_dispatcher::WorkDispatcherParams params =
        build_dispatcher_params(cfg, rig.slots, 0x1387, flags, std::move(links), shutdown, rig.clock, rig.clock.now());

    // The slot that is not alive is dropped, so entry 1 is the third slot: chain 8, controller
    // 0x55 + 2 = 0x57.
    ASSERT_EQ(params.chains.size(), 2U);
    EXPECT_EQ(params.chains[0].chain_id, 6);
    EXPECT_EQ(params.chains[1].chain_id, 8);
    EXPECT_TRUE(params.chains[0].active);
    EXPECT_EQ(params.chains[1].pic_address, std::optional<std::uint8_t>(0x57));
    ASSERT_TRUE(params.frequencies.has_value());
    // One entry per chip: three chips at the slot's 525 MHz.
    EXPECT_EQ(params.frequencies->applied[1], (std::vector<std::uint16_t>{525, 525, 525}));
    EXPECT_EQ(params.frequencies->requested[0], (std::vector<std::uint16_t>{525, 525, 525}));
    EXPECT_EQ(params.stale_age_divisor, 1U);  // a configured 0 reaches the dispatcher as 1
    EXPECT_EQ(params.power_cap_watts, std::optional<std::uint32_t>(1700));
    // No mains voltage is configured and 1700 W is not above 1800 W, hence 0.88.
    EXPECT_DOUBLE_EQ(params.psu_efficiency, 0.88);
    EXPECT_EQ(params.hardware_pause, flags.paused);
    EXPECT_EQ(params.worker, "bc1qworker.rig1");
    EXPECT_EQ(params.board_temperature_cells.size(), 2U);

    // The lambda captures nothing. Parameters are copied into the coroutine's frame and outlive
    // its suspensions, while captures would live only as long as the lambda object.
    auto body = [](work_dispatcher::WorkDispatcherParams p, brovand_common::sim::TestClock* clock,
                   bsync::CancellationToken stop) -> brovand_common::runtime::Task<void> {
        brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
        auto handle = scope.spawn(work_dispatcher::run(std::move(p)));
        co_await clock->sleep(12s);
        EXPECT_FALSE(handle.is_finished());
        // This token is a copy of the one given to build_dispatcher_params. The join below ends
        // only if cancelling the copy reaches the dispatcher.
        stop.cancel();
        auto ended = co_await handle.join();
        EXPECT_TRUE(ended.has_value());
    };
    auto done = brovand_common::sim::run_until(rig.io, rig.clock, body(std::move(params), &rig.clock, shutdown));
    ASSERT_TRUE(done && *done);
}

// ---- services --------------------------------------------------------------------

TEST(RuntimeServices, CalibrationAndMacAddress) {
    config::PowerConfig power;
    // Without a calibration section the multiplier is the neutral 1.0, so applying it changes no
    // figure.
    const auto none = power_calibration_of(power);
    EXPECT_DOUBLE_EQ(none.multiplier, 1.0);
    EXPECT_FALSE(none.enabled);
    EXPECT_FALSE(none.reference_wall_watts.has_value());
    power.calibration.emplace();
    power.calibration->multiplier = 1.07;
    EXPECT_DOUBLE_EQ(power_calibration_of(power).multiplier, 1.07);

    brovand_common::sim::TempRoot tmp;
    // Nothing has been written under the temporary root yet: a missing address file gives the
    // all-zero address rather than an error.
    EXPECT_EQ(read_mac_address(tmp.root()), "00:00:00:00:00:00");
    tmp.attribute("/sys/class/net/eth0/address", "02:42:ac:11:00:02");
    EXPECT_EQ(read_mac_address(tmp.root()), "02:42:ac:11:00:02");
}

}  // namespace
}  // namespace brovand::daemon
