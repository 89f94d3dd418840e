#include <brovand_hal/i2c/axi_iic.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/bounded_log.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/sim/i2c_models.hpp>

#include "i2c_test_board.hpp"

namespace brovand_hal::i2c {
namespace {

using brovand_common::sim::CaptureSubscriber;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace R = axi_iic_reg;

// NACKs the address phase of the listed write transfers (1-based).
class NackNthWrites final : public sim::I2cTarget {
public:
    explicit NackNthWrites(std::set<int> nacked) : m_nacked(std::move(nacked)) {}
    bool start(bool read) override {
        if (read) return true;
        ++m_count;
        if (m_nacked.contains(m_count)) return false;
        m_in = true;
        m_writes.emplace_back();
        return true;
    }
    bool write_byte(std::uint8_t b) override {
        if (m_in) m_writes.back().push_back(b);
        return true;
    }
    std::uint8_t read_byte() override { return 0; }
    void stop() override { m_in = false; }
    std::vector<Bytes> m_writes;

private:
    std::set<int> m_nacked;
    int m_count = 0;
    bool m_in = false;
};

struct Devmem : test::I2cTestBoard {
    std::shared_ptr<sim::AckStub> pic = std::make_shared<sim::AckStub>();
    std::shared_ptr<AxiIicDevmem> axi = make_axi();
    Devmem() { bus0->attach(0x20, pic); }

    [[nodiscard]] std::size_t wire_to(std::uint16_t addr) const {
        std::size_t n = 0;
        for (const auto& r : bus0->wire()) n += r.addr == addr ? 1 : 0;
        return n;
    }
};

TEST(SimAxiIicTest, FirstTransactionMapsAndInitialisesOnce) {
    Devmem d;
    CaptureSubscriber logs;
    ASSERT_TRUE(d.axi->write(0x20, Bytes{0x55, 0xAA, 0x16}));
    ASSERT_TRUE(d.axi->write(0x20, Bytes{0x01}));
    EXPECT_EQ(d.pic->writes(), (std::vector<Bytes>{{0x55, 0xAA, 0x16}, {0x01}}));
    EXPECT_EQ(logs.with_message("devmem I2C: persistent mmap established at 0x41600000").size(), 1U);
    EXPECT_EQ(logs.with_message("devmem I2C: one-time AXI IIC init — THIGH/TLOW=1498, TBUF=499, TSUSTA=570").size(),
              1U);
    EXPECT_EQ(d.mem->live_mappings(), 1);
    EXPECT_TRUE(d.axi->is_mapped());

    const auto writes = d.axi_model->writes();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> init;
    for (std::size_t i = 0; i < 12; ++i) init.emplace_back(writes[i].offset, writes[i].value);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {R::GIE, 0},        {R::CR, 0},          {R::SOFTR, 0xA},    {R::THIGH, 1498},
        {R::TLOW, 1498},    {R::TBUF, 499},      {R::THDSTA, 430},   {R::TSUSTA, 570},
        {R::TSUSTO, 499},   {R::TSUDAT, 55},     {R::THDDAT, 1},     {R::IER, 0x1F},
    };
    EXPECT_EQ(init, expected);
    const auto sleeps = d.clock->sleeps();
    ASSERT_GE(sleeps.size(), 3U);
    EXPECT_EQ((std::vector<HwClock::Duration>(sleeps.begin(), sleeps.begin() + 3)),
              (std::vector<HwClock::Duration>{10ms, 5ms, 1ms}));

    // A read first logs the read variant of the init line.
    Devmem r;
    CaptureSubscriber rlogs;
    r.pic->queue_read({0x42});
    Bytes buf(1);
    ASSERT_TRUE(r.axi->read(0x20, buf));
    EXPECT_EQ(buf[0], 0x42);
    EXPECT_TRUE(rlogs.contains("devmem I2C read: one-time AXI IIC init — THIGH/TLOW=1498, TBUF=499"));
}

TEST(SimAxiIicTest, SizeLimitsAndEmptyTransfers) {
    Devmem d;
    Bytes big(16);
    auto r = d.axi->read(0x20, big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "I2C error on bus 0 addr 0x20: devmem read too large: 16 bytes (max 15)");
    Bytes none;
    EXPECT_TRUE(d.axi->read(0x20, none));
    EXPECT_TRUE(d.axi->write(0x20, none));
    EXPECT_TRUE(d.mem->mapped().empty());
    EXPECT_TRUE(d.bus0->wire().empty());

    Bytes fifteen(15);
    ASSERT_TRUE(d.axi->read(0x20, fifteen));
    EXPECT_EQ(d.bus0->transfers(), 1U);
}

TEST(SimAxiIicTest, NackIsRetriedOnceAfterTheSclPulses) {
    Devmem d;
    CaptureSubscriber logs;
    auto w = d.axi->write(0x30, Bytes{1, 2});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().text().starts_with("devmem write: NACK (ISR=0x02 SR=0xC0 TX_EMPTY=true polls=1 us="))
        << w.error().text();
    EXPECT_EQ(d.axi->completed_writes(), 2U);
    EXPECT_EQ(d.axi->nacked_writes(), 2U);
    EXPECT_EQ(d.wire_to(0x30), 2U);
    EXPECT_EQ(d.wire_to(0x03), 9U);  // the recovery's dummy reads
    std::size_t nack_lines = 0;
    for (const auto& e : logs.events()) {
        if (e.message.starts_with("DIAG_I2C_WRITE: addr=0x30 n=")) {
            ++nack_lines;
            EXPECT_EQ(e.level, brovand_common::log::Level::Warn);
            EXPECT_TRUE(e.message.ends_with(" bytes=2"));
        }
    }
    EXPECT_EQ(nack_lines, 2U);
    EXPECT_FALSE(logs.with_message("DIAG_I2C_WRITE: addr=0x30 n=0 NACK ISR=0x02 SR=0xC0 TX_EMPTY=true THIGH=1498 "
                                   "TLOW=1498 polls=1 us=2 bytes=2")
                     .empty());
    // The controller is left enabled with the error bit cleared.
    EXPECT_EQ(d.axi_model->reg(R::CR), 1U);

    Bytes buf(2);
    auto r = d.axi->read(0x31, buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "devmem read: NACK (ISR=0x02)");
}

TEST(SimAxiIicTest, StallClassification) {
    struct Case {
        std::uint32_t sr;
        std::optional<AxiIicStall> stall;
    };
    const Case cases[] = {
        {0x00, AxiIicStall::ControllerDown}, {0x04, AxiIicStall::BusBusyHung}, {0xC4, AxiIicStall::BusBusyHung},
        {0x40, AxiIicStall::TxFifoStalled},  {0xC0, std::nullopt},            {0x80, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sr);
        EXPECT_EQ(classify_axi_iic_stall(c.sr), c.stall);
    }
}

TEST(SimAxiIicTest, FullResetNeedsAMappingAndReportsBothStates) {
    Devmem d;
    CaptureSubscriber logs;
    d.axi->full_reset();
    EXPECT_TRUE(logs.events().empty());
    EXPECT_TRUE(d.axi_model->writes().empty());

    ASSERT_TRUE(d.axi->map_persistent());
    d.axi_model->stuck_busy(true);
    logs.clear();
    d.axi->full_reset();
    const auto ev =
        logs.with_message("AXI IIC full controller reset (devmem) — CR=0 -> SOFTR -> timing restore -> CR=EN");
    ASSERT_EQ(ev.size(), 1U);
    EXPECT_EQ(ev[0].field("sr_before"), "0xC4");
    EXPECT_EQ(ev[0].field("sr_after"), "0xC0");
    EXPECT_EQ(ev[0].field("stuck_before"), "Some(BusBusyHung)");
    EXPECT_EQ(ev[0].field("stuck_after"), "None");
    EXPECT_EQ(d.axi_model->reg(R::IER), 0x1FU);
}

TEST(SimAxiIicTest, StuckBusBusy) {
    {
        Devmem d;
        d.axi_model->stuck_busy(true, /*clears_on_reset=*/false);
        CaptureSubscriber logs;
        auto w = d.axi->write(0x20, Bytes{1});
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().text(), "devmem write: bus stuck busy (SR=0xC4)");
        EXPECT_TRUE(logs.contains("bus_recovery: SOFTR to clear stuck bus-busy (SR was 0xC4) — timing restored"));
        EXPECT_TRUE(d.pic->writes().empty());
        Bytes buf(1);
        auto r = d.axi->read(0x20, buf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "devmem read: bus stuck busy (SR=0xC4)");
    }
    {
        // A soft reset clears it: the retry goes through.
        Devmem d;
        d.axi_model->stuck_busy(true, true);
        ASSERT_TRUE(d.axi->write(0x20, Bytes{7}));
        EXPECT_EQ(d.pic->writes(), (std::vector<Bytes>{{7}}));
    }
}

TEST(SimAxiIicTest, StartThatNeverComes) {
    Devmem d;
    // The first attempt, the nine dummy reads and the retry.
    d.axi_model->no_start(11);
    auto w = d.axi->write(0x20, Bytes{1});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "devmem write: START not generated");
    EXPECT_TRUE(d.pic->writes().empty());

    Devmem r;
    r.axi_model->no_start(11);
    Bytes buf(1);
    auto rr = r.axi->read(0x20, buf);
    ASSERT_FALSE(rr);
    EXPECT_EQ(rr.error().text(), "devmem read: START not generated");
}

TEST(SimAxiIicTest, TransferThatNeverEndsTimesOutAndTheRetryRecovers) {
    Devmem d;
    d.axi_model->hang(1);
    CaptureSubscriber logs;
    ASSERT_TRUE(d.axi->write(0x20, Bytes{1, 2}));
    EXPECT_TRUE(logs.contains(
        "DIAG_I2C_TIMEOUT: addr=0x20 SR=0xC4 ISR=0x00 CR=0x01 THIGH=1498 TLOW=1498 GIE=0x00000000 started=true "
        "bytes=2"));
    EXPECT_TRUE(logs.contains("bus_recovery: SOFTR to clear stuck bus-busy (SR was 0xC4) — timing restored"));
    EXPECT_EQ(d.pic->writes().size(), 2U);

    // When the retry hangs as well, the timeout reaches the caller.
    Devmem t;
    t.axi_model->hang(2);
    auto w = t.axi->write(0x20, Bytes{1});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "devmem I2C write timeout (SR=0xC4 ISR=0x00 started=true)");
}

TEST(SimAxiIicTest, WriteDiagnosticsThinOutAfterTwenty) {
    Devmem d;
    CaptureSubscriber logs;
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(d.axi->write(0x20, Bytes{1}));
    std::vector<int> logged;
    for (const auto& e : logs.events()) {
        if (!e.message.starts_with("DIAG_I2C_WRITE: addr=0x20 n=")) continue;
        logged.push_back(std::stoi(e.message.substr(std::string("DIAG_I2C_WRITE: addr=0x20 n=").size())));
        EXPECT_EQ(e.level, brovand_common::log::Level::Info);
    }
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    expected.push_back(50);
    expected.push_back(100);
    EXPECT_EQ(logged, expected);
}

TEST(SimAxiIicTest, MappingFailuresAreReturnedWithoutRecovery) {
    Devmem d;
    d.mem->fail_map(AXI_IIC_BASE, EACCES);
    auto w = d.axi->write(0x20, Bytes{1});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "mmap failed for axi-iic @ 0x41600000: EACCES: Permission denied");
    EXPECT_FALSE(d.axi->is_mapped());
    EXPECT_EQ(d.mem->mapped().size(), 1U);

    d.mem->fail_map(AXI_IIC_BASE, 0);
    d.mem->fail_open(EACCES);
    auto c = d.axi->clear_tx_error();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), HalError::Kind::DeviceOpen);
}

TEST(SimAxiIicTest, UnbindWritesTheDriverFileOnce) {
    Devmem d;
    const auto dir = d.tmp.root().resolve("/sys/bus/platform/drivers/xiic-i2c");
    std::filesystem::create_directories(dir);
    CaptureSubscriber logs;
    d.axi->unbind_xiic_driver();
    std::ifstream in(dir / "unbind");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "41600000.i2c");
    d.axi->unbind_xiic_driver();
    EXPECT_EQ(logs.with_message("Unbound kernel xiic-i2c driver — all I2C via devmem now").size(), 1U);

    // A missing driver directory is ignored.
    Devmem e;
    e.axi->unbind_xiic_driver();
}

// ---- I2cBus in devmem mode ------------------------------------------------------

TEST(SimDevmemBusTest, WriteRefusesMoreThanFifteenBytesWithoutTouchingTheBus) {
    Devmem d;
    I2cBus bus = I2cBus::devmem(d.env, d.axi);
    EXPECT_EQ(bus.bus(), 0);
    ASSERT_TRUE(bus.set_slave_address(0x20));
    auto w = bus.write(Bytes(16, 0xAB));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "I2C error on bus 0 addr 0x20: devmem write too large: 16 bytes (max 15)");
    EXPECT_TRUE(d.mem->mapped().empty());

    auto ok = bus.write(Bytes(15, 0xAB));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 15U);
    EXPECT_EQ(d.pic->writes(), (std::vector<Bytes>{Bytes(15, 0xAB)}));
}

TEST(SimDevmemBusTest, ByteByByteSplitsFromSixteenBytesAndReportsTheFirstFailure) {
    Devmem d;
    I2cBus bus = I2cBus::devmem(d.env, d.axi);
    ASSERT_TRUE(bus.set_slave_address(0x20));
    ASSERT_TRUE(bus.write_byte_by_byte(Bytes(15, 1)));
    EXPECT_EQ(d.pic->writes().size(), 1U);

    d.pic->clear();
    d.clock->clear_sleeps();
    ASSERT_TRUE(bus.write_byte_by_byte(Bytes(16, 2)));
    EXPECT_EQ(d.pic->writes(), std::vector<Bytes>(16, Bytes{2}));
    std::size_t gaps = 0;
    for (const auto s : d.clock->sleeps()) gaps += s == 1ms ? 1 : 0;
    EXPECT_EQ(gaps, 16U);

    // The third byte fails even after its retry: every byte still goes out,
    // and the caller learns of the failure.
    auto flaky = std::make_shared<NackNthWrites>(std::set<int>{3, 4});
    d.bus0->attach(0x21, flaky);
    ASSERT_TRUE(bus.set_slave_address(0x21));
    Bytes frame(16);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
    auto r = bus.write_byte_by_byte(frame);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("devmem write: NACK")) << r.error().text();
    ASSERT_EQ(flaky->m_writes.size(), 15U);
    EXPECT_EQ(flaky->m_writes[1], Bytes{1});
    EXPECT_EQ(flaky->m_writes[2], Bytes{3});
}

TEST(SimDevmemBusTest, WriteReadPausesBetweenTheHalves) {
    Devmem d;
    d.pic->queue_read({0x12, 0x34});
    I2cBus bus = I2cBus::devmem(d.env, d.axi);
    ASSERT_TRUE(bus.set_slave_address(0x20));
    ASSERT_TRUE(d.axi->map_persistent());
    d.clock->clear_sleeps();
    // Initialise first so only the pause is left to see.
    ASSERT_TRUE(d.axi->write(0x20, Bytes{0}));
    d.clock->clear_sleeps();
    Bytes buf(2);
    ASSERT_TRUE(bus.write_read(Bytes{0x05}, buf));
    EXPECT_EQ(buf, (Bytes{0x12, 0x34}));
    EXPECT_EQ(d.clock->sleeps(), (std::vector<HwClock::Duration>{1ms}));
}

TEST(SimDevmemLadderTest, EscalationStepsAndTheirTexts) {
    Devmem d;
    ASSERT_TRUE(d.axi->write(0x20, Bytes{0}));  // past the one-time init
    std::optional<I2cBus> slot;
    HwClock::Instant last = d.clock->now();
    const HwClock::Instant initial = last;
    std::uint32_t resets = 0;
    const Bytes denylist{0x50};
    CaptureSubscriber logs;

    constexpr std::string_view PULSE = "I2C bus recovery: SCL clock pulses";
    constexpr std::string_view FULL =
        "I2C bus recovery: full AXI IIC controller reset (SCL pulses insufficient — controller wedged)";
    struct Step {
        std::uint32_t n;
        std::string message;  // empty: silent
        bool soft_reset;
    };
    const std::vector<Step> steps = {
        {1, std::string(PULSE), false},
        {2, std::string(FULL), true},  // bus-busy seen: full reset at once
        {3, std::string(PULSE), false},
        {4, std::string(FULL), true},
        {11, std::string(FULL), true},
        {12,
         "I2C bus: 12 consecutive recoveries — giving up escalation; PIC likely dead, bus wedged, or 12V absent. "
         "Per-PIC back-off now governs reprobe cadence.",
         true},
        {13, "", true},
        {49, "", true},
        {50,
         "I2C bus: 50 consecutive recoveries — giving up escalation; PIC likely dead, bus wedged, or 12V absent. "
         "Per-PIC back-off now governs reprobe cadence.",
         true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.n);
        resets = s.n - 1;
        if (s.n == 2) d.axi_model->stuck_busy(true);
        logs.clear();
        const int resets_before = d.axi_model->soft_resets();
        I2cBus::recover(d.env, 0, true, false, slot, last, resets, denylist, d.axi);
        EXPECT_EQ(resets, s.n);
        EXPECT_EQ(d.axi_model->soft_resets() > resets_before, s.soft_reset);
        const auto events = logs.events();
        std::vector<std::string> ladder;
        for (const auto& e : events) {
            if (e.message.starts_with("I2C bus")) ladder.push_back(e.message);
        }
        if (s.message.empty()) {
            EXPECT_TRUE(ladder.empty());
        } else {
            ASSERT_EQ(ladder, std::vector<std::string>{s.message});
            const auto ev = logs.with_message(s.message);
            EXPECT_EQ(ev[0].field("consecutive_resets"), std::to_string(s.n));
        }
        ASSERT_TRUE(slot);
        EXPECT_TRUE(slot->is_devmem());
    }
    // The ladder's rebuilt bus carries the denylist.
    ASSERT_TRUE(slot->set_slave_address(0x50));
    EXPECT_FALSE(slot->write(Bytes{0}));
    // No rate limit in devmem mode: the instant is untouched.
    EXPECT_EQ(last, initial);
}

// The controller model of a long-running unit (brovand-sim) records only its
// newest register writes; a test keeps every one.
TEST(SimAxiIicTest, ALongRunningUnitsControllerKeepsItsNewestWrites) {
    for (const bool long_run : {false, true}) {
        SCOPED_TRACE(long_run);
        const brovand_common::sim::ScopedLongRun run(long_run, 8);
        test::I2cTestBoard board;
        std::size_t most = 0;
        for (std::uint32_t i = 0; i < 1000; ++i) {
            board.axi_model->write32(0x104, i);
            most = std::max(most, board.axi_model->writes().size());
        }
        EXPECT_EQ(most, long_run ? 15u : 1000u);
        EXPECT_EQ(board.axi_model->writes().back().value, 999u);
    }
}

}  // namespace
}  // namespace brovand_hal::i2c
