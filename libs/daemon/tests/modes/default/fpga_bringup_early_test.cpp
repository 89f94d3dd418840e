/*
 * Checks the early FPGA bring-up sequence, first as pure rules called with plain values, then
 * phase by phase against a simulated control board, and last as a whole run. The simulated tests
 * build a Board, set its config and files, call make() to create the daemon context, and then run
 * one phase or the full coroutine. Results are read back from the context, the fake registers,
 * files under a temporary root and the captured log lines. Several tests compare log texts and
 * fields literally, so rewording a message in the bring-up code breaks them. Phase tests that skip
 * earlier phases fill in the context state by hand.
 */
#include <brovand/modes/default/fpga_bringup.hpp>

#include "../../../src/modes/default/fpga_bringup_internal.hpp"

#include <brovand/modes/default/context.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/sim/sim_pic16.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/i2c/axi_iic.hpp>
#include <brovand_hal/sim/axi_iic_model.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/led_board.hpp>
#include <brovand_hal/sim/sim_uio.hpp>
#include <brovand_hal/sim/uio_page.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand::daemon {
namespace {

namespace bu = bringup;
namespace fc = brovand_hal::fpga_chain;
namespace hsim = brovand_hal::sim;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using brovand_common::sim::TestClock;
using namespace std::chrono_literals;
using Addrs = std::vector<std::uint8_t>;

// Gives the case tables a named entry for "no model hint", which keeps it apart from a hint that
// is present but unknown, such as "no-such-miner".
std::optional<std::string> no_model() { return std::nullopt; }

// ---- pure rules ---------------------------------------------------------------------

TEST(FpgaBringUpRules, Am1S9DecisionAndI2cTransport) {
    struct Case {
        const char* target;
        const char* board;
        bool am1;
        bu::I2cTransport transport;
    };
    // The description rows are near misses on purpose: one leading space stops "Zynq am1-s9" from
    // matching, and "AM" is too short to select Amlogic where "AML" does.
    const Case cases[] = {
        {"am1-s9", "Unknown", true, bu::I2cTransport::Devmem},
        {" am1-s9-pro\n", "AML Amlogic", true, bu::I2cTransport::Devmem},  // devmem wins over AML
        {"", "Zynq am1-s9", true, bu::I2cTransport::Devmem},
        {"  \n", "Zynq am1-s9", true, bu::I2cTransport::Devmem},
        {"am2-s19", "Zynq am1-s9", false, bu::I2cTransport::Kernel},  // target decides when present
        {"", " Zynq am1-s9", false, bu::I2cTransport::Kernel},         // description is not trimmed
        {"", "AML", false, bu::I2cTransport::Amlogic},
        {"", "AM", false, bu::I2cTransport::Kernel},
        {"", "Zynq am2-s17", false, bu::I2cTransport::Kernel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + "|" + c.board);
        const bool am1 = bu::is_am1_s9(c.target, c.board);
        EXPECT_EQ(am1, c.am1);
        EXPECT_EQ(bu::choose_i2c_transport(am1, c.board), c.transport);
    }
}

// Pins the precedence for controller addresses: the t17plus hint wins over the profile, s17 defers
// to the profile, and with neither a usable hint nor a profile the table falls back to 0x55..0x57.
TEST(FpgaBringUpRules, BoardControllerTableByModelAndProfile) {
    const auto* s9 = brovand_asic::drivers::chip_spec_for(0x1387);
    const auto* s19 = brovand_asic::drivers::chip_spec_for(0x1398);
    const auto* s19xp = brovand_asic::drivers::chip_spec_for(0x1366);
    struct Case {
        const char* name;
        std::optional<std::string> model;
        const MinerProfile* profile;
        Addrs addrs;
    };
    // A null profile and a profile without controllers are different inputs. The first yields the
    // default three addresses, the second an empty list, so an empty result must not be replaced
    // with the default.
    const Case cases[] = {
        {"no model, no profile", no_model(), nullptr, {0x55, 0x56, 0x57}},
        {"no model, S9 profile", no_model(), s9, {0x55, 0x56, 0x57}},
        {"no model, S19 profile", no_model(), s19, {0x20, 0x21, 0x22}},
        {"t17plus whatever the profile", "t17plus", s19, {0x50, 0x51, 0x52}},
        {"s17 takes the profile", "s17", s19, {0x20, 0x21, 0x22}},
        {"s17 without profile", "s17", nullptr, {0x55, 0x56, 0x57}},
        {"profile with no controllers", no_model(), s19xp, {}},
        {"unknown model key", "no-such-miner", nullptr, {0x55, 0x56, 0x57}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bu::board_pic_table(c.model, c.profile), c.addrs);
    }
}

TEST(FpgaBringUpRules, SmallPhaseRules) {
    EXPECT_EQ(bu::operating_mode_description("home"), "Home (low-power heat reuse with bitcoin mining as a bonus)");
    EXPECT_EQ(bu::operating_mode_description("hacker"), "Hacker (raw register access, overclock, full control)");
    // The mode name is matched case-sensitively: "Home" is not "home" and falls through to the
    // Standard text.
    EXPECT_EQ(bu::operating_mode_description("Home"), "Standard (balanced mining with auto-tuning)");

    // The duty is held within 20 to 100: 0 is raised to 20, 55 passes unchanged and 255 is cut to
    // 100.
    EXPECT_EQ(bu::cold_boot_fan_duty(0), 20);
    EXPECT_EQ(bu::cold_boot_fan_duty(55), 55);
    EXPECT_EQ(bu::cold_boot_fan_duty(255), 100);

    const auto* s19 = brovand_asic::drivers::chip_spec_for(0x1398);
    // Without a profile, positions count up from chain 6, so position 2 gives 8, and a position
    // outside the three slots, such as 5, falls back to 6. With the 0x1398 profile the id comes
    // from its own list [1, 2, 3], so position 1 gives 2.
    EXPECT_EQ(bu::chain_id_for_position(nullptr, 0), 6);
    EXPECT_EQ(bu::chain_id_for_position(nullptr, 2), 8);
    EXPECT_EQ(bu::chain_id_for_position(nullptr, 5), 6);
    EXPECT_EQ(bu::chain_id_for_position(s19, 1), 2);
}

TEST(FpgaBringUpRules, HotStartArithmetic) {
    // The expected values fit 100 MHz / (8 * (divisor + 1)), truncated. For 0x6C that is 100000000
    // / 872 = 114678, and for 3 it is 100000000 / 32 = 3125000. With 0xFFFFFFFF the increment
    // needs more than 32 bits; otherwise it would wrap to zero and divide by it.
    EXPECT_EQ(bu::baud_of_divisor(0x6C), 114678u);
    EXPECT_EQ(bu::baud_of_divisor(3), 3125000u);
    EXPECT_EQ(bu::baud_of_divisor(0xFFFFFFFF), 0u);  // no wrap, no fault

    struct Case {
        std::uint8_t midstate;
        std::uint16_t mhz;
        std::uint32_t work_time;
    };
    // The midstate field is an exponent: 2 multiplies the work time by four, and the truncation
    // comes after that, so 72593.7 * 4 gives 290374 and not 4 * 72593 = 290372. At 65535 MHz the
    // same formula gives 720.
    const Case cases[] = {
        {0, 650, 72593},  // 524288 * 0.9 / 650e6 * 1e8, truncated
        {2, 650, 290374},
        {0, 0, 0xFFFFFFFF},  // division by zero saturates
        {0, 65535, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.midstate) << "@" << c.mhz);
        EXPECT_EQ(bu::sanitized_work_time(c.midstate, c.mhz), c.work_time);
    }

    // Without a model the count follows the chip id, and an id outside the table (0x1234) gets the
    // same 63 as 0x1387. A model hint takes precedence over the id: t17 gives 30 even with 0x1398,
    // which alone would give 114.
    EXPECT_EQ(bu::assumed_chips_per_chain(no_model(), 0x1387), 63);
    EXPECT_EQ(bu::assumed_chips_per_chain(no_model(), 0x1398), 114);
    EXPECT_EQ(bu::assumed_chips_per_chain(no_model(), 0x1372), 90);
    EXPECT_EQ(bu::assumed_chips_per_chain(no_model(), 0x1234), 63);
    EXPECT_EQ(bu::assumed_chips_per_chain(std::string("t17"), 0x1398), 30);
}

// ---- simulated control board ---------------------------------------------------------

// An am1 control board: PIC16 controllers on one I2C bus reached both through
// the kernel adapter (bus 0) and through the AXI IIC controller at
// 0x41600000, the two GPIO pages, the fan block, LEDs and marker files.
struct Board {
    // Declared first so that the variable is already unset when the other members are built and is
    // restored after they are gone. A value inherited from the shell that runs the tests therefore
    // can't change the outcome.
    EnvOverride eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    // Member order matters from here on. The clock is built from io, and the buses and the AXI
    // model from hw and bus, so those must come earlier. Destruction runs in reverse, which ends
    // the context while the clock, io and temporary root it works with still exist.
    TempRoot tmp;
    boost::asio::io_context io;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    // Separate from the TestClock above: hw stands in for the short hardware delays and records
    // them as sleeps, while clock drives the timers of the coroutines.
    std::shared_ptr<hsim::FakeHwClock> hw = std::make_shared<hsim::FakeHwClock>();
    std::shared_ptr<hsim::SimI2cBus> bus = std::make_shared<hsim::SimI2cBus>(hw);
    std::shared_ptr<hsim::SimI2cAdapter> adapter = std::make_shared<hsim::SimI2cAdapter>(hw);
    std::shared_ptr<hsim::FakePhysMem> mem = std::make_shared<hsim::FakePhysMem>();
    std::shared_ptr<hsim::AxiIicModel> axi = std::make_shared<hsim::AxiIicModel>(bus, hw);
    std::shared_ptr<hsim::MemoryRegisters> gpio_in = std::make_shared<hsim::MemoryRegisters>();
    std::shared_ptr<hsim::MemoryRegisters> gpio_out = std::make_shared<hsim::MemoryRegisters>();
    std::vector<std::shared_ptr<brovand_asic::sim::SimPic16>> pics;
    config::BrovandConfig config;
    std::shared_ptr<DaemonContext> ctx;
    CaptureSubscriber logs;

    Board() {
        // The adapter and the AXI model share this one bus object. A PIC attached to it answers on
        // either path, so tests can switch the transport without rebuilding the controllers.
        adapter->add_bus(0, bus);
        mem->place(brovand_hal::i2c::AXI_IIC_BASE, 4096, axi);
        mem->place(GPIO_INPUT_BASE, 4096, gpio_in);
        mem->place(GPIO_OUTPUT_BASE, 4096, gpio_out);
        // The directory exists but the unbind file inside it does not. Tests can therefore take
        // the presence of that file as proof that the code wrote to it.
        tmp.mkdir("/sys/bus/platform/drivers/xiic-i2c");
        tmp.mkdir("/etc/brovaos");
        // The PICs are attached in address order, so pics[0] is 0x55 and pics[2] is 0x57, matching
        // board positions 0 to 2.
        for (const std::uint8_t addr : {0x55, 0x56, 0x57}) {
            auto pic = std::make_shared<brovand_asic::sim::SimPic16>(0x03, 0x05, true);
            bus->attach(addr, pic);
            pics.push_back(pic);
        }
    }

    // Writes the board target that the bring-up reads. Tests that skip this call run with no
    // target file at all, which is a different input from an unknown target.
    void target(std::string_view text) const { tmp.write("/etc/brovaos/board_target", text); }

    // Creates the context from the current config, with each hardware access redirected to the
    // fakes. Call it after setting config and before running a phase. A test that needs another
    // root or a UIO fake replaces that seam on the context afterwards, before the phase that uses
    // it.
    DaemonContext& make() {
        DaemonSeams seams;
        seams.hw.root = tmp.root();
        seams.hw.clock = hw;
        seams.hw.i2c = adapter;
        seams.hw.mem = mem;
        seams.clock = clock;
        ctx = DaemonContext::create(config, "test", brovand_common::sync::CancellationToken{}, std::move(seams));
        return *ctx;
    }

    // Keeps just the messages logged under the bring-up's own target, in the order they were
    // logged. Lines from other layers, such as the reset line with target "brovand_hal::i2c",
    // don't show up here and have to be looked up through logs.
    [[nodiscard]] std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : logs.events())
            if (e.target == bu::TARGET) out.push_back(e.message);
        return out;
    }
    // Sums over the three controllers, so one full round in which each PIC answers adds 3.
    [[nodiscard]] int heartbeats() const {
        int n = 0;
        for (const auto& p : pics) n += p->heartbeats();
        return n;
    }
};

// Captured events whose message contains `needle`.
std::vector<brovand_common::sim::CapturedEvent> matching(const CaptureSubscriber& logs, std::string_view needle) {
    std::vector<brovand_common::sim::CapturedEvent> out;
    for (auto& e : logs.events())
        if (e.message.find(needle) != std::string::npos) out.push_back(e);
    return out;
}

// Compares whole lines, unlike matching() above, which accepts a substring.
bool has_line(const std::vector<std::string>& lines, std::string_view text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Covers both sources of the refused identity. In the first row the hint t17 decides although the
// target file says am1-s9; in the second there is no hint, so the error names the board target.
TEST(SimFpgaBringUpEarly, GatedBoardIsRefusedBeforeAnyDeviceIsTouched) {
    struct Case {
        std::optional<std::string> model;
        const char* target;
        std::string_view error;
    };
    const Case cases[] = {
        // The x17 PIC16 models never reach their controllers at 0x50..0x52.
        {"t17", "am1-s9",
         "TD-003 destructive-write gate refused hardware init for Antminer T17 from config-model (Experimental "
         "feature / In development; exact promotion gates incomplete)"},
        {no_model(), "am2-s17pro", "from board-target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Board board;
        board.target(c.target);
        board.config.mining.model = c.model;
        board.make();
        auto result = brovand_common::sim::run_until(board.io, *board.clock, bring_up_fpga_chains(board.ctx));
        // The wrapper has to be checked first: it tells whether the coroutine finished at all. The
        // bring-up's own success or refusal sits one level deeper, in the outcome read on the
        // following lines.
        ASSERT_TRUE(result && result->has_value());
        const BringUpOutcome& outcome = **result;
        ASSERT_FALSE(outcome.has_value());
        EXPECT_NE(outcome.error().message().find(c.error), std::string::npos) << outcome.error().message();
        // Each of these checks covers another way to reach hardware: I2C transfers, mapped
        // physical memory, the driver unbind and the I2C service. The empty message list adds that
        // not even the first phase banner was logged before the refusal.
        EXPECT_EQ(board.bus->transfers(), 0u);
        EXPECT_TRUE(board.mem->mapped().empty());
        EXPECT_FALSE(std::filesystem::exists(board.tmp.path("/sys/bus/platform/drivers/xiic-i2c/unbind")));
        EXPECT_FALSE(board.ctx->i2c_service.has_value());
        EXPECT_TRUE(board.messages().empty());
    }
}

// Separates two decisions that are easy to mix up. The transport depends on the board, so all
// three S9 rows use devmem and unbind the kernel driver. Bus recovery is narrower: it runs for the
// S9 row with neither a model hint nor a take-over, and the other rows log that it was skipped.
TEST(SimFpgaBringUpEarly, I2cPathFollowsBoardModelHintAndTakeOver) {
    struct Case {
        const char* name;
        const char* target;
        std::optional<std::string> model;
        bool passthrough;
        bool recovery;
        bool devmem;
        int phase0_ok;  // kernel path: the EEPROM denylist covers 0x55..0x57
    };
    const Case cases[] = {
        {"S9 cold", "am1-s9", no_model(), false, true, true, 3},
        {"S9 take-over", "am1-s9", no_model(), true, false, true, 3},
        {"S9 with a model hint", "am1-s9", "s9", false, false, true, 3},
        {"am2 board", "am2-s19", no_model(), false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.target(c.target);
        board.config.mining.model = c.model;
        board.config.mining.passthrough = c.passthrough;
        board.make();
        bu::EarlyState state;
        // Must succeed before the rest makes sense: this call fills state.i2c, which Phase 0
        // dereferences below, and stores the service in the context.
        ASSERT_TRUE(bu::start_i2c_path(*board.ctx, state).has_value());
        const auto lines = board.messages();

        EXPECT_EQ(state.use_devmem_i2c, c.devmem);
        EXPECT_EQ(has_line(lines, "--- I2C Bus Recovery (unbind → SOFTR → 9 SCL clocks → heartbeats → rebind → "
                                  "timing) ---"),
                  c.recovery);
        EXPECT_EQ(has_line(lines, "Skipping I2C bus recovery — preserving live hardware/I2C state for passthrough "
                                  "handoff"),
                  !c.recovery);
        EXPECT_EQ(has_line(lines, "AM1/S9 detected — unbinding kernel I2C driver for devmem AXI IIC path"), c.devmem);
        EXPECT_EQ(std::filesystem::exists(board.tmp.path("/sys/bus/platform/drivers/xiic-i2c/unbind")), c.devmem);
        EXPECT_EQ(board.logs.with_message("Unbound kernel xiic-i2c driver — all I2C via devmem now").size(),
                  c.devmem ? 1u : 0u);
        const auto spawned = board.logs.with_message("v0.16.0: I2C service spawned with platform-aware transport");
        ASSERT_EQ(spawned.size(), 1u);
        EXPECT_EQ(spawned[0].field("use_devmem_i2c"), c.devmem ? "true" : "false");
        ASSERT_TRUE(board.ctx->i2c_service.has_value());

        // The service reaches the controllers the way the transport says.
        board.axi->clear_log();
        bu::phase0_emergency_heartbeats(*board.ctx, *state.i2c);
        // The needle leaves out "via devmem", so the similar summary line from bus recovery
        // doesn't match and the count stays 1 in the row where both ran.
        const auto summary = matching(board.logs, "Emergency heartbeats to ");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0].field("success_count"), std::to_string(c.phase0_ok));
        EXPECT_EQ(summary[0].field("pic_addrs"), "[0x55, 0x56, 0x57]");
        // Proves the route and not just the result: with devmem the heartbeats appear as writes to
        // the AXI model, while on the kernel path that model stays untouched.
        EXPECT_EQ(board.axi->writes().empty(), !c.devmem);
    }
}

// Runs recovery alone, without the service or Phase 0. One answering PIC is enough for the
// "complete" message; the other closing text appears when none answers, here because /dev/mem
// can't be opened.
TEST(SimFpgaBringUpEarly, BusRecoveryClearsAStuckControllerAndFeedsThePics) {
    struct Case {
        const char* name;
        bool stuck;
        int mem_errno;
        std::vector<std::uint8_t> silent;
        std::string heartbeat_count;
        const char* last_line;
    };
    // Cut off before the PIC count, so the same prefix fits the row with three answers and the row
    // with one. The count itself is checked through the success_count field.
    const char* complete3 = "I2C bus recovery complete — controller reset, timing restored, ";
    const char* none =
        "I2C bus recovery: controller reset OK but 0 PICs responding — PICs may be hard-stuck from killed "
        "mid-transaction. A power cycle will fix this. Mining will start on any PICs that come alive during init.";
    const Case cases[] = {
        {"stuck bus", true, 0, {}, "3", complete3},
        {"two PICs silent", false, 0, {0x55, 0x57}, "1", complete3},
        {"no /dev/mem", false, EACCES, {}, "0", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.target("am1-s9");
        // The faults are set up before make() and the recovery call, so the very first access
        // already meets them.
        if (c.stuck) board.axi->stuck_busy(true, true);
        if (c.mem_errno != 0) board.mem->fail_open(c.mem_errno);
        for (const std::uint8_t addr : c.silent) board.bus->nack_address(addr, true);
        board.make();
        auto axi = bu::axi_iic_of(*board.ctx);
        bu::run_i2c_bus_recovery(*board.ctx, *axi);

        const auto reset = matching(board.logs, "AXI IIC controller reset — SR: ");
        if (c.mem_errno == 0) {
            ASSERT_EQ(reset.size(), 1u);
            EXPECT_EQ(reset[0].target, "brovand_hal::i2c");
            EXPECT_EQ(reset[0].field("bus_busy"), "false");
            // A lower bound, since recovery may reset the controller more than once; what counts
            // is that the bus reads as not busy afterwards.
            EXPECT_GE(board.axi->soft_resets(), 1);
        } else {
            EXPECT_TRUE(reset.empty());
            const auto failed = matching(board.logs, "AXI IIC reset failed: ");
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_NE(failed[0].body.find("/dev/mem"), std::string::npos) << failed[0].body;
        }
        // The summary is logged in the failing case too, with a count of 0: a failed controller
        // reset does not cut the recovery sequence short.
        const auto sent = matching(board.logs, "Emergency heartbeats via devmem to ");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].field("success_count"), c.heartbeat_count);
        EXPECT_TRUE(board.messages().back().starts_with(c.last_line)) << board.messages().back();
        // Holds in each row, including the one without /dev/mem, because the unbind goes through
        // sysfs and does not depend on the register mapping.
        EXPECT_EQ(board.tmp.read("/sys/bus/platform/drivers/xiic-i2c/unbind"), "41600000.i2c");
        // Fixed sleeps only: 50 + 10 + 1 + 1 + 10 ms, nine clocks, 10 ms per PIC.
        if (c.mem_errno != 0) { EXPECT_GE(board.hw->slept(), 50ms + 10ms + 9 * 500us + 3 * 10ms); }
    }
}

// A known hint sets chip id and profile before any chip has been asked, here 0x1398 from "s19pro",
// and logs the profile's chain ids and PIC addresses. These are the same addresses the controller
// table test expects for that profile.
TEST(SimFpgaBringUpEarly, ModelHintLatchesTheChipAndLoadsItsProfile) {
    {
        Board board;
        board.config.mining.model = "s19pro";
        board.make();
        bu::apply_model_hint(*board.ctx);
        EXPECT_EQ(board.ctx->chip_id, 0x1398);
        EXPECT_EQ(board.ctx->chip_spec, brovand_asic::drivers::chip_spec_for(0x1398));
        const auto loaded = board.logs.with_message("MinerProfile loaded from config model hint");
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded[0].field("config_model"), "s19pro");
        EXPECT_EQ(loaded[0].field("chip_id"), "0x1398");
        EXPECT_EQ(loaded[0].field("chain_ids"), "[1, 2, 3]");
        EXPECT_EQ(loaded[0].field("pic_addrs"), "[0x20, 0x21, 0x22]");
    }
    {
        Board board;
        board.config.mining.model = "no-such-miner";
        board.make();
        bu::apply_model_hint(*board.ctx);
        // An unknown hint leaves the id at 0, meaning that no chip is latched yet, so a later
        // phase can still settle it. Neither of the two messages below is logged.
        EXPECT_EQ(board.ctx->chip_id, 0);
        EXPECT_FALSE(board.logs.contains("MinerProfile loaded from config model hint"));
        EXPECT_FALSE(board.logs.contains("Config model set but no matching MinerProfile found"));
    }
}

// Each input is optional for the phase: a missing version file is reported as "unknown", and a
// missing sensor gives an informational line instead of an error.
TEST(SimFpgaBringUpEarly, IdentificationLines) {
    struct Case {
        const char* name;
        std::optional<std::string> version_file;
        bool xadc;
        bool watchdog;
        std::string version;
    };
    const Case cases[] = {
        {"all present", "2.4.1\n", true, true, "2.4.1"},
        {"nothing present", std::nullopt, false, false, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        if (c.version_file) board.tmp.write("/etc/brovaos-version", *c.version_file);
        // The temperature needs all three files: (2600 - 2219) * 123.040771484 / 1000 = 46.88,
        // logged with one decimal as 46.9.
        if (c.xadc) {
            board.tmp.write("/sys/bus/iio/devices/iio:device0/in_temp0_raw", "2600\n");
            board.tmp.write("/sys/bus/iio/devices/iio:device0/in_temp0_offset", "-2219\n");
            board.tmp.write("/sys/bus/iio/devices/iio:device0/in_temp0_scale", "123.040771484\n");
        }
        board.config.watchdog.enabled = c.watchdog;
        board.config.mode.active = "home";
        board.make();
        bu::EarlyState state;
        bu::phase1_identify(*board.ctx, state);

        EXPECT_EQ(state.mode_description, "Home (low-power heat reuse with bitcoin mining as a bonus)");
        const auto version = board.logs.with_message("BROVAos firmware version (from /etc/brovaos-version)");
        ASSERT_EQ(version.size(), 1u);
        EXPECT_EQ(version[0].field("version"), c.version);
        const auto die = board.logs.with_message(
            "Zynq SoC die temperature — this is the control board temp, not the ASIC chip temp (that comes from I2C "
            "sensors on each hash board)");
        EXPECT_EQ(die.size(), c.xadc ? 1u : 0u);
        if (c.xadc) { EXPECT_EQ(die[0].field("die_temp_c"), "46.9"); }
        EXPECT_EQ(board.logs.contains("XADC temperature sensor not available — this is normal on non-Zynq boards"),
                  !c.xadc);
        // Enabling the watchdog produces just this notice here. Arming it in this phase would
        // start its countdown while hardware init is still running.
        EXPECT_EQ(board.logs.contains("Watchdog enabled — deferred: armed after hardware init completes (avoids the "
                                      "DTB 10s timeout rebooting mid-init)"),
                  c.watchdog);
        EXPECT_EQ(board.logs.contains("Watchdog disabled in config — no auto-reboot protection"), !c.watchdog);
    }
}

// The phase works in two steps: it first commands the quiet duty of 10, then raises it on a cold
// boot. A take-over skips the second step, which is why its row ends at 10 even though fan_max_pwm
// is 80. The cold boot row has a limit of 0, which the duty rule lifts to 20.
TEST(SimFpgaBringUpEarly, FansQuietFirstThenColdBootDuty) {
    struct Case {
        const char* name;
        bool fan_block;
        bool passthrough;
        std::uint8_t fan_max;
        std::uint32_t final_pwm;
    };
    const Case cases[] = {
        {"cold boot", true, false, 0, 20},
        {"take-over stays quiet", true, true, 80, 10},
        {"no fan block", false, false, 80, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        // Optional because constructing FanBlocks is what puts the fan hardware under the
        // temporary root. Left empty, the phase finds no block, leaves the controller null and
        // logs the failure line.
        std::optional<hsim::FanBlocks> fans;
        if (c.fan_block) {
            fans.emplace(board.tmp, hsim::FanBlocks::Layout{});
            fans->set_tach(0, 40);
            fans->set_tach(1, 55);
        }
        board.config.mining.passthrough = c.passthrough;
        board.config.thermal.fan_max_pwm = c.fan_max;
        board.make();
        bu::phase2_fans(*board.ctx);

        EXPECT_EQ(board.ctx->fan_controller != nullptr, c.fan_block);
        if (fans) { EXPECT_EQ(fans->pwm0(), c.final_pwm); }
        const auto home = matching(board.logs, "Fans commanded to home boot PWM 10/100 (10% duty)");
        ASSERT_EQ(home.size(), c.fan_block ? 1u : 0u);
        // The 3300 is the tach value 55 times 60, so the log reports the second, faster fan and
        // not the first one, which would give 2400.
        if (c.fan_block) { EXPECT_EQ(home[0].field("rpm"), "3300"); }
        EXPECT_EQ(matching(board.logs, "Cold boot: fans set to PWM ").size(),
                  c.fan_block && !c.passthrough ? 1u : 0u);
        EXPECT_EQ(board.logs.with_message(
                          "Fan controller init FAILED — running without fan speed control! If hash boards are "
                          "powered, fans will run at their hardware default. Check /sys/class/uio/*/name for "
                          "fan-control; AM2 must not fall back to a guessed UIO number.")
                      .size(),
                  c.fan_block ? 0u : 1u);
    }
}

// The controller, the LED sender and the lit LED stand or fall together: if either opening
// /dev/mem or mapping the output page fails, none of them is set up. The error text must name the
// step that failed, so the two failures stay distinguishable in the log.
TEST(SimFpgaBringUpEarly, GpioControllerLedsAndEngineOrTheSysfsFallback) {
    struct Case {
        const char* name;
        int open_errno;
        std::optional<std::uint64_t> map_fails;
        std::string error_names;
    };
    const Case cases[] = {
        {"mapped", 0, std::nullopt, ""},
        {"no /dev/mem", EACCES, std::nullopt, "/dev/mem"},
        {"output page", 0, GPIO_OUTPUT_BASE, "gpio-output @ 0x41210000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        auto leds = hsim::LedBoard::create(board.tmp, board.clock);
        if (c.open_errno != 0) board.mem->fail_open(c.open_errno);
        if (c.map_fails) board.mem->fail_map(*c.map_fails, ENOMEM);
        board.gpio_out->poke(0, 0x1234);
        board.make();
        // Points the context at the LED board's root after make(), because the phase looks up the
        // LED files through this seam. It has to happen before the phase runs.
        board.ctx->seams.hw.root = leds->root();
        bu::phase2b_gpio(*board.ctx, board.io.get_executor());

        const bool ok = c.error_names.empty();
        EXPECT_EQ(board.ctx->gpio_controller != nullptr, ok);
        EXPECT_EQ(board.ctx->led_sender.has_value(), ok);
        // Checked straight after the phase, without running io: the first LED is already on when
        // the phase returns.
        EXPECT_EQ(leds->is_on(0), ok);
        if (ok) {
            EXPECT_EQ(leds->file(1, "trigger"), "none");
            const auto active =
                board.logs.with_message("GPIO controller initialized via /dev/mem — direct AXI register access active");
            ASSERT_EQ(active.size(), 1u);
            EXPECT_EQ(active[0].field("output_reg"), "0x00001234");
            // 0x1234 already contains bit 0x200, so the register must still read 0x1234
            // afterwards. A plain store of the argument would wipe the other bits and fail the
            // check.
            board.ctx->gpio_controller->set_output_bits(0x200);
            EXPECT_EQ(board.gpio_out->peek(0), 0x1234u | 0x200u);
        } else {
            const auto warn =
                board.logs.with_message("GPIO controller init failed — falling back to sysfs GPIO (less reliable)");
            ASSERT_EQ(warn.size(), 1u);
            EXPECT_NE(warn[0].field("error")->find(c.error_names), std::string::npos) << *warn[0].field("error");
        }
        // Done by hand because leds was declared after board and is therefore destroyed first.
        // Without this line the LED engine would outlive the files it drives.
        board.ctx.reset();  // cancels the engine's scope
    }
}

// A slot counts as occupied when its value, apart from the line feed, is exactly "1". A line that
// is not exported counts as occupied as well and adds one warning for each slot, so an unreadable
// line doesn't hide a board.
TEST(SimFpgaBringUpEarly, PlugDetectReadsAndTheSafeDefault) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> values;  // none: not exported
        std::vector<std::uint32_t> positions;
        std::size_t warns;
    };
    const Case cases[] = {
        {"line feed is fine", {"1\n", "0", "1"}, {0, 2}, 0},
        {"empty and 01 are absent", {"", "01", "1"}, {2}, 0},
        {"not exported counts present", {std::nullopt, std::nullopt, std::nullopt}, {0, 1, 2}, 3},
        {"no board", {"0", "0", "0"}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        for (std::uint32_t p = 0; p < 3; ++p) {
            // Position p reads GPIO 902 + p. An entry without a value writes no file, which is how
            // "not exported" differs from an exported but empty line.
            if (c.values[p]) board.tmp.write("/sys/class/gpio/gpio" + std::to_string(902 + p) + "/value", *c.values[p]);
        }
        board.make();
        const bool any = bu::phase3_detect_boards(*board.ctx);
        // The return value and the position list must agree: the phase reports true exactly when
        // at least one position was recorded.
        EXPECT_EQ(any, !c.positions.empty());
        EXPECT_EQ(board.ctx->chain_positions, c.positions);
        EXPECT_EQ(board.logs.with_message("PLUGO GPIO not exported in sysfs — assuming board is present (safe default)")
                      .size(),
                  c.warns);
        EXPECT_EQ(board.logs.contains("No hash boards detected in any slot — brovand will run in API-only mode "
                                      "(dashboard and REST API still available, just no mining)"),
                  c.positions.empty());
        const auto found = matching(board.logs, "hash board(s) — enabling power via GPIO");
        if (!c.positions.empty()) {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].field("boards"), std::to_string(c.positions.size()));
        }
    }
}

// In a take-over the reset lines are released through sysfs and followed by a 500 ms wait. The
// register is set as well just when there is a GPIO controller and no model hint. On a cold boot
// the phase touches nothing and takes no time.
TEST(SimFpgaBringUpEarly, ResetReleaseOnlyInATakeOver) {
    struct Case {
        const char* name;
        bool passthrough;
        std::optional<std::string> model;
        bool gpio_controller;
        std::uint32_t mirror_bits;
        std::chrono::milliseconds waited;
    };
    const Case cases[] = {
        {"take-over mirrors the register", true, no_model(), true, 0x200 | 0x800, 500ms},
        {"take-over with a model: sysfs only", true, "s9", true, 0, 500ms},
        {"take-over without controller", true, no_model(), false, 0, 500ms},
        {"cold boot leaves the lines", false, no_model(), true, 0, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        hsim::gpio_export_file(board.tmp);
        // Both lines start as inputs reading 0, so "1" and "out" afterwards can come from the
        // phase alone.
        for (const std::uint32_t gpio : {893u, 895u}) hsim::export_gpio(board.tmp, gpio, "0", "in");
        board.config.mining.passthrough = c.passthrough;
        board.config.mining.model = c.model;
        board.make();
        // Stands in for the board detection of Phase 3, whose result this phase reads.
        board.ctx->chain_positions = {0, 2};
        if (c.gpio_controller) {
            bu::phase2b_gpio(*board.ctx, board.io.get_executor());
            ASSERT_NE(board.ctx->gpio_controller, nullptr);
        }
        const auto start = board.clock->now();
        auto done = brovand_common::sim::run_until(board.io, *board.clock, bu::phase3b_reset_release(board.ctx));
        ASSERT_TRUE(done && done->has_value());
        // Measured on the test clock, so the comparison can be exact instead of a range.
        EXPECT_EQ(board.clock->now() - start, c.waited);
        EXPECT_EQ(board.gpio_out->peek(0), c.mirror_bits);
        for (const std::uint32_t gpio : {893u, 895u}) {
            EXPECT_EQ(hsim::gpio_attr(board.tmp, gpio, "value"), c.passthrough ? "1" : "0");
            EXPECT_EQ(hsim::gpio_attr(board.tmp, gpio, "direction"), c.passthrough ? "out" : "in");
        }
        EXPECT_EQ(matching(board.logs, "RESET released on chain ").size(),
                  c.passthrough ? 2u : 0u);
        board.ctx.reset();
    }
}

// One failed chain does not fail the phase: it still returns true, and the failed position just
// has no slot. The slot index is therefore not the board position.
TEST(SimFpgaBringUpEarly, ChainsOpenPerBoardWithTheirControllers) {
    Board board;
    // Boards at positions 0 and 2; chain 8's version is unexpected; a board
    // at position 1 whose UIO devices are missing gets no slot.
    for (std::uint8_t u = 1; u <= 4; ++u) hsim::UioPage page(board.tmp, u, "chain");
    for (std::uint8_t u = 9; u <= 12; ++u) hsim::UioPage page(board.tmp, u, "chain");
    hsim::UioPage(board.tmp, 1, "chain").write(fc::VERSION, 0x00901002);
    hsim::UioPage(board.tmp, 9, "chain").write(fc::VERSION, 0x00901003);
    board.make();
    board.ctx->chain_positions = {0, 1, 2};
    ASSERT_TRUE(bu::phase4_open_chains(*board.ctx));

    ASSERT_EQ(board.ctx->chains.size(), 2u);
    const FpgaChainSlot& a = board.ctx->chains[0];
    const FpgaChainSlot& b = board.ctx->chains[1];
    EXPECT_EQ(a.chain_id, 6);
    EXPECT_EQ(a.pic_address, std::optional<std::uint8_t>(0x55));
    EXPECT_EQ(a.pic_type, PicType::Pic16F1704);
    EXPECT_EQ(b.chain_id, 8);
    // The slot with index 1 holds position 2. Its chain id 8 and PIC 0x57 follow from the
    // position; deriving them from the index would give 7 and 0x56 and address another board.
    EXPECT_EQ(b.position, 2u);
    EXPECT_EQ(b.pic_address, std::optional<std::uint8_t>(0x57));
    EXPECT_EQ(b.midstate_cnt, 2);
    // Opening the register blocks says nothing about the chips, so the slot is not yet marked
    // alive.
    EXPECT_FALSE(b.alive);

    const auto failed = matching(board.logs, "open FAILED — this chain won't mine");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("chain_id"), "7");
    EXPECT_EQ(failed[0].field("uio_base"), "5");
    const auto operational = matching(board.logs, "operational — version 0x");
    ASSERT_EQ(operational.size(), 2u);
    EXPECT_EQ(operational[0].field("status"), "OK (s9io v1.0.2)");
    // An unexpected version is reported but does not reject the chain; slot b above was opened all
    // the same.
    EXPECT_EQ(operational[1].field("status"), "UNEXPECTED");
    const auto mismatch = board.logs.with_message("FPGA version mismatch — expected s9io v1.0.2");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0].field("actual"), "0x00901003");
    EXPECT_EQ(mismatch[0].field("expected"), "0x00901002");
}

// Runs Phase 4 and Phase 4b one after the other on the same context, with chains opened through a
// UIO fake. It shows that a chain counted as cold without a model hint still gets its FIFO and
// WORK_TIME registers prepared.
TEST(SimFpgaBringUpEarly, S9ColdBootOpensChainsByNumberAndResetsThemAllCold) {
    Board board;
    auto uio = std::make_shared<hsim::SimUio>();
    std::vector<std::shared_ptr<hsim::FpgaChainEngine>> engines;
    for (const std::uint8_t first : {1, 5, 9}) {
        auto engine = hsim::FpgaChainEngine::create();
        engine->poke(fc::Block::Common, fc::VERSION, 0x00901002);
        engine->poke(fc::Block::Common, fc::CTRL_REG, fc::CTRL_ENABLE);
        engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
        uio->place_chain(first, engine);
        engines.push_back(std::move(engine));
    }
    // Device 6 is the second of the four that belong to position 1. A single block that can't be
    // opened costs the whole chain, so two slots are left.
    uio->fail_open(6, EIO);  // chain 7's command block
    board.make();
    // The UIO seam is read when the chains are opened, so setting it between make() and Phase 4 is
    // early enough.
    board.ctx->seams.hw.uio = uio;
    board.ctx->chain_positions = {0, 1, 2};
    ASSERT_TRUE(bu::phase4_open_chains(*board.ctx));
    ASSERT_EQ(board.ctx->chains.size(), 2u);
    EXPECT_EQ(board.ctx->chains[1].chain_id, 8);

    bu::EarlyState state;
    bu::phase4b_hot_start(*board.ctx, state);
    // No take-over: every chain cold, yet each went through the register
    // work of the hot path (disabled at idle baud is only skipped there).
    EXPECT_TRUE(state.hot_chains.empty());
    EXPECT_EQ(state.cold_chains, (std::vector<std::size_t>{0, 1}));
    // These are engine indices, which follow the board positions. Engine 2 belongs to slot 1,
    // because position 1 dropped out.
    for (const std::size_t i : {0u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(engines[i]->peek(fc::Block::WorkTx, fc::WORK_TX_IRQ_THR), 0x738u);
        // CTRL holds just the enable bit, so the midstate field is 0 and the value is the unscaled
        // 72593.
        EXPECT_EQ(engines[i]->peek(fc::Block::Common, fc::WORK_TIME), 72593u);  // stale 0 at 650 MHz
    }
    // The chain that failed to open must not have been written to at all, not even through the
    // blocks that did open.
    EXPECT_TRUE(engines[1]->writes().empty());
    EXPECT_EQ(board.ctx->chip_id, 0x1387);
    EXPECT_TRUE(board.logs.contains("=== HOT START: 0 chain(s) assumed alive (no enumeration, no baud change) ==="));
    EXPECT_TRUE(matching(board.logs, "need cold boot ===").empty());
}

// The temporary root has no UIO devices, so the one detected position can't be opened. The false
// return tells the caller that there is nothing to continue with, unlike the partial failure
// above.
TEST(SimFpgaBringUpEarly, NoChainOpensEndsWithoutSlots) {
    Board board;
    board.make();
    board.ctx->chain_positions = {0};
    EXPECT_FALSE(bu::phase4_open_chains(*board.ctx));
    EXPECT_TRUE(board.logs.contains("No FPGA chains could be opened — no mining possible"));
}

// ---- Phase 4b over simulated engines ------------------------------------------------

struct HotRig : Board {
    std::vector<std::shared_ptr<hsim::FpgaChainEngine>> engines;

    // Adds n chains that look alive and calls make() itself, so config has to be set before this
    // call. The slots are built directly from register blocks, which skips the UIO opening of
    // Phase 4.
    void chains(std::size_t n) {
        make();
        for (std::size_t i = 0; i < n; ++i) {
            auto engine = hsim::FpgaChainEngine::create();
            // These defaults describe a running chain: enabled with midstate field 1 (CTRL 0xA),
            // the fast divisor 3, and a WORK_TIME that is neither 0 nor all ones and so counts as
            // valid. Tests then overwrite the one register they are about.
            engine->poke(fc::Block::Common, fc::CTRL_REG, fc::CTRL_ENABLE | (1u << fc::CTRL_MIDSTATE_CNT_SHIFT));
            engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_3_125M);
            engine->poke(fc::Block::Common, fc::WORK_TIME, 0x40507);
            FpgaChainSlot slot;
            slot.chain_id = static_cast<std::uint8_t>(6 + i);
            slot.position = static_cast<std::uint32_t>(i);
            // The chain gets the board's hw clock, so the delays of its FIFO resets show up in
            // hw->sleeps().
            slot.fpga = std::make_shared<fc::FpgaChain>(
                fc::FpgaChain::from_blocks(engine->blocks(), fc::FpgaChainLayout::Am1S9, slot.chain_id, hw));
            ctx->chains.push_back(std::move(slot));
            // Has to come last, since it moves the engine pointer away after its blocks were
            // handed to the slot.
            engines.push_back(std::move(engine));
        }
    }
};

// Without a take-over both chains are cold, whatever their registers say. In a take-over a chain
// is cold if it is disabled and also at idle baud; one of the two signs alone leaves it hot. Chain
// 1 keeps its defaults throughout, which shows that the decision is made for each chain
// separately.
TEST(SimFpgaBringUpEarly, HotStartSplitsChainsByModeAndInheritedState) {
    struct Case {
        const char* name;
        bool passthrough;
        std::optional<std::string> model;
        std::uint32_t ctrl;     // of chain 0
        std::uint32_t divisor;  // of chain 0
        std::vector<std::size_t> hot;
        std::vector<std::size_t> cold;
    };
    const std::uint32_t enabled = fc::CTRL_ENABLE | (1u << fc::CTRL_MIDSTATE_CNT_SHIFT);
    const Case cases[] = {
        {"cold boot, no model", false, no_model(), enabled, 3, {}, {0, 1}},
        {"cold boot with a model", false, "s19pro", enabled, 3, {}, {0, 1}},
        {"take-over, both alive", true, no_model(), enabled, 3, {0, 1}, {}},
        {"take-over, enabled at idle baud", true, no_model(), enabled, 0x6C, {0, 1}, {}},
        {"take-over, disabled at idle baud", true, no_model(), 0x2, 0x6C, {1}, {}},
        {"take-over, disabled at high baud", true, no_model(), 0x2, 3, {0, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HotRig rig;
        rig.config.mining.passthrough = c.passthrough;
        rig.config.mining.model = c.model;
        rig.chains(2);
        // Needs the context that chains() has just created, and must run before Phase 4b, which
        // takes chip id and chip count from the latched profile.
        if (c.model) bu::apply_model_hint(*rig.ctx);
        rig.engines[0]->poke(fc::Block::Common, fc::CTRL_REG, c.ctrl);
        rig.engines[0]->poke(fc::Block::Common, fc::BAUD_REG, c.divisor);
        // Clears the record of the setup, so writes() covers the phase alone.
        for (auto& e : rig.engines) e->clear_log();
        bu::EarlyState state;
        bu::phase4b_hot_start(*rig.ctx, state);

        EXPECT_EQ(state.hot_chains, c.hot);
        EXPECT_EQ(state.cold_chains, c.cold);
        const std::uint16_t chip = c.model ? 0x1398 : 0x1387;
        for (const FpgaChainSlot& s : rig.ctx->chains) {
            EXPECT_EQ(s.chip_id, chip);
            EXPECT_EQ(s.chip_count, c.model ? 114 : 63);
        }
        // The midstate field is taken over from CTRL even when the chain ends up cold: both 0xA
        // and 0x2 have 1 in bits 1 and 2.
        EXPECT_EQ(rig.ctx->chains[0].midstate_cnt, (c.ctrl >> 1) & 3);
        EXPECT_EQ(rig.ctx->chip_id, chip);
        EXPECT_EQ(rig.ctx->chip_spec, brovand_asic::drivers::chip_spec_for(chip));
        // A model-driven cold boot writes no register.
        if (c.model && !c.passthrough) {
            for (auto& e : rig.engines) EXPECT_TRUE(e->writes().empty());
            EXPECT_EQ(rig.logs.with_message("AM2 FULL COLD BOOT: pushing chain to cold boot path (BREAK + init_chain)")
                          .size(),
                      2u);
        }
        // Disabled but at the fast baud rate counts as inherited live state, so the phase sets the
        // enable bit and keeps the rest: 0x02 becomes 0x0A with the midstate field unchanged.
        if (c.ctrl == 0x2 && c.divisor == 3) {
            EXPECT_EQ(rig.engines[0]->peek(fc::Block::Common, fc::CTRL_REG), 0xAu);
            const auto re = rig.logs.with_message("Hot start: re-enabled FPGA chain (legacy runtime left ENABLE cleared)");
            ASSERT_EQ(re.size(), 1u);
            EXPECT_EQ(re[0].field("old_ctrl"), "0x02");
            EXPECT_EQ(re[0].field("new_ctrl"), "0x0A");
        }
        const auto alive = matching(rig.logs, "chain(s) assumed alive (no enumeration, no baud change) ===");
        ASSERT_EQ(alive.size(), 1u);
        // The heartbeats belong to the hot path, so the line must be missing when no chain is hot.
        EXPECT_EQ(rig.logs.contains("Hot start: sending PIC16 heartbeats via kernel I2C to preserve the live handoff "
                                    "state."),
                  !c.hot.empty());
    }
}

// Follows one hot chain through the phase. By default both FIFOs are reset; with skip_fifo_reset
// they are left alone and leftover nonces are read out instead. Independently of that, WORK_TIME
// is rewritten when it holds one of the two stale values.
TEST(SimFpgaBringUpEarly, HotPathRegistersFifosAndWorkTime) {
    struct Case {
        const char* name;
        bool skip_fifo_reset;
        std::size_t nonces;
        bool never_empty;
        std::uint32_t work_time;
        std::uint16_t mhz;
        std::optional<std::uint32_t> new_work_time;
        std::string residual;
    };
    // Stale means 0 or all ones; even an odd value like 1 is kept. With midstate field 1 at 650
    // MHz the new value is 72593.7 * 2 = 145187. At 0 MHz the division saturates to 0xFFFFFFFF,
    // and the write still takes place.
    const Case cases[] = {
        {"FIFO reset, stale 0", false, 0, false, 0, 650, 145187, ""},
        {"stale all ones", false, 0, false, 0xFFFFFFFF, 650, 145187, ""},
        {"WORK_TIME 1 kept", false, 0, false, 1, 650, std::nullopt, ""},
        {"stale at 0 MHz saturates", false, 0, false, 0, 0, 0xFFFFFFFF, ""},
        {"drain two residual nonces", true, 2, false, 0x40507, 650, std::nullopt, "2"},
        {"drain stops at 100", true, 0, true, 0x40507, 650, std::nullopt, "100"},
        {"nothing to drain", true, 0, false, 0x40507, 650, std::nullopt, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HotRig rig;
        rig.config.mining.passthrough = true;
        rig.config.mining.skip_fifo_reset = c.skip_fifo_reset;
        rig.config.mining.frequency_mhz = c.mhz;
        rig.chains(1);
        auto& engine = *rig.engines[0];
        engine.poke(fc::Block::Common, fc::WORK_TIME, c.work_time);
        for (std::size_t i = 0; i < c.nonces; ++i) engine.push_nonce(0x1000 + i, 0x80);
        engine.set_never_empty(c.never_empty);
        engine.clear_log();
        // Forgets earlier delays, so the exact comparison of sleeps below covers this phase alone.
        rig.hw->clear_sleeps();
        bu::EarlyState state;
        bu::phase4b_hot_start(*rig.ctx, state);
        ASSERT_EQ(state.hot_chains, (std::vector<std::size_t>{0}));

        const auto writes = engine.writes();
        // Counts the writes to one register. Reading the register back would not show a reset that
        // was written and then released, nor a rewrite with the same value.
        auto wrote = [&](fc::Block block, std::uint32_t offset) {
            return std::count_if(writes.begin(), writes.end(),
                                 [&](const auto& w) { return w.block == block && w.offset == offset; });
        };
        if (c.skip_fifo_reset) {
            EXPECT_EQ(wrote(fc::Block::WorkTx, fc::WORK_TX_IRQ_THR), 0);
            EXPECT_EQ(wrote(fc::Block::WorkRx, fc::WORK_RX_CTRL_REG), 0);
            const auto summary =
                matching(rig.logs, "skip_fifo_reset: found ");
            ASSERT_EQ(summary.size(), 1u);
            EXPECT_EQ(summary[0].field("residual_count"), c.residual);
            // Leftover nonces are taken as proof that the chips are still working, so the wording
            // depends on whether any were found. An empty FIFO proves nothing, hence "may NOT be".
            EXPECT_NE(summary[0].body.find(c.residual == "0" ? "may NOT be" : "IS"), std::string::npos);
        } else {
            EXPECT_EQ(engine.peek(fc::Block::WorkTx, fc::WORK_TX_IRQ_THR), 0x738u);
            // Each FIFO sees two control writes and the phase sleeps 2 ms twice, so a missing
            // write or a shortened pause fails here.
            EXPECT_EQ(wrote(fc::Block::WorkTx, fc::WORK_TX_CTRL_REG), 2);
            EXPECT_EQ(wrote(fc::Block::WorkRx, fc::WORK_RX_CTRL_REG), 2);
            EXPECT_EQ(rig.hw->sleeps(), (std::vector<brovand_hal::HwClock::Duration>{2ms, 2ms}));
        }
        EXPECT_EQ(wrote(fc::Block::Common, fc::WORK_TIME), c.new_work_time ? 1 : 0);
        if (c.new_work_time) { EXPECT_EQ(engine.peek(fc::Block::Common, fc::WORK_TIME), *c.new_work_time); }
        const auto inherited =
            matching(rig.logs, "Inherited live FPGA state — CTRL=0x");
        ASSERT_EQ(inherited.size(), 1u);
        EXPECT_EQ(inherited[0].field("baud"), "0x03 (3125000 Hz)");
        EXPECT_EQ(inherited[0].field("ctrl"), "0x0000000A");
        const auto done = matching(rig.logs, "chips (ChipID 0x");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].field("assumed_chip_id"), "0x1387");
        EXPECT_FALSE(rig.logs.contains("Passthrough: SKIP UART relay write (SIGKILL preserves bosminer's relay state)"));
    }
}

// ---- the frame --------------------------------------------------------------------------

TEST(SimFpgaBringUpEarly, NoBoardEndsEmptyAfterPhaseThreeKeepingFansGpioAndLeds) {
    Board board;
    board.target("am1-s9");
    hsim::FanBlocks fans(board.tmp, hsim::FanBlocks::Layout{});
    for (std::uint32_t p = 0; p < 3; ++p) board.tmp.write("/sys/class/gpio/gpio" + std::to_string(902 + p) + "/value", "0");
    board.make();
    auto result = brovand_common::sim::run_until(board.io, *board.clock, bring_up_fpga_chains(board.ctx));
    ASSERT_TRUE(result && result->has_value());
    EXPECT_TRUE((*result)->has_value());

    EXPECT_TRUE(board.ctx->chains.empty());
    EXPECT_NE(board.ctx->fan_controller, nullptr);
    EXPECT_NE(board.ctx->gpio_controller, nullptr);
    EXPECT_TRUE(board.ctx->led_sender.has_value());
    EXPECT_TRUE(board.ctx->i2c_service.has_value());
    EXPECT_TRUE(board.ctx->bringup_threads.empty());

    std::vector<std::string> banners;
    // Reduces the log to the step headings, so the comparison pins the order of the steps and
    // shows that nothing after Phase 3 was started. A new message with one of these prefixes would
    // have to be added to the list.
    for (const std::string& line : board.messages())
        if (line.starts_with("---") || line.starts_with("v0.16.0") || line.starts_with("AM1/S9")) banners.push_back(line);
    EXPECT_EQ(banners, (std::vector<std::string>{
                           "--- I2C Bus Recovery (unbind → SOFTR → 9 SCL clocks → heartbeats → rebind → timing) ---",
                           "AM1/S9 detected — unbinding kernel I2C driver for devmem AXI IIC path",
                           "v0.16.0: I2C service spawned with platform-aware transport",
                           "--- Phase 0: Emergency PIC Heartbeats (hot start safety) ---",
                           "--- Phase 1: System Identification ---",
                           "--- Phase 2: Fan Initialization (Quiet Home Mode) ---",
                           "--- Phase 2b: GPIO Controller Init (AXI Register Access) ---",
                           "--- Phase 3: Hash Board Detection ---",
                       }));
    // Recovery and Phase 0 each fed the three PICs.
    EXPECT_EQ(board.heartbeats(), 6);
    // Ends the LED engine and the I2C service before the fan blocks, declared after board, are
    // destroyed.
    board.ctx.reset();
}

// Cancels the bring-up halfway. The limit of 300 ms falls inside the 500 ms settle wait of the
// reset release, so the phases before it are complete and those after it must not have begun.
TEST(SimFpgaBringUpEarly, TimeLimitDuringTheTakeOverSettleStopsTheSequenceThere) {
    Board board;
    board.target("am1-s9");
    hsim::gpio_export_file(board.tmp);
    // All three slots report a board, since the run has to get past Phase 3 to reach the wait. The
    // reset lines start at 0, so a 1 at the end shows that the release was carried out before the
    // limit struck.
    for (std::uint32_t p = 0; p < 3; ++p) {
        hsim::export_gpio(board.tmp, 902 + p, "1", "in");
        hsim::export_gpio(board.tmp, 893 + p, "0", "in");
    }
    // Without a take-over the reset phase would not wait, and the limit would not strike at this
    // point.
    board.config.mining.passthrough = true;
    board.make();
    auto limited = brovand_common::clock::timeout(*board.clock, 300ms, bring_up_fpga_chains(board.ctx));
    auto result = brovand_common::sim::run_until(board.io, *board.clock, std::move(limited));
    ASSERT_TRUE(result && result->has_value());
    EXPECT_FALSE((*result)->has_value());  // the limit, not the bring-up, ended it

    // Resets released and the settle begun; nothing after it ran.
    for (std::uint32_t p = 0; p < 3; ++p) EXPECT_EQ(hsim::gpio_attr(board.tmp, 893 + p, "value"), "1");
    // The last message is the announcement of the wait, which shows where the sequence stopped.
    EXPECT_EQ(board.messages().back(), "Waiting 500ms for hash board state to settle...");
    EXPECT_TRUE(board.ctx->chains.empty());
    // What the finished phases stored stays for the teardown.
    EXPECT_TRUE(board.ctx->i2c_service.has_value());
    EXPECT_NE(board.ctx->gpio_controller, nullptr);
    EXPECT_EQ(board.ctx->chain_positions, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_TRUE(board.ctx->bringup_threads.empty());
    board.ctx.reset();
}

}  // namespace
}  // namespace brovand::daemon
