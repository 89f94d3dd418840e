#include <brovand_hal/i2c/bus.hpp>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/sim/i2c_models.hpp>

#include "i2c_test_board.hpp"

namespace brovand_hal::i2c {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using sim::I2cIoctlRecord;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view REFUSAL_EVENT =
    "I2C write REFUSED — address is on this bus's write denylist (EEPROM protection). Reads at this address are "
    "still allowed; only writes are blocked. If this address needs writes for a new platform feature, update the "
    "platform's I2cBus::set_write_denylist call site (do NOT remove the denylist mechanism).";

struct KernelBus : test::I2cTestBoard {
    std::shared_ptr<sim::AckStub> pic = std::make_shared<sim::AckStub>();
    KernelBus() { bus0->attach(0x20, pic); }

    I2cBus open() {
        auto b = I2cBus::open(env, 0);
        EXPECT_TRUE(b.has_value());
        return std::move(*b);
    }
    std::vector<I2cIoctlRecord::Kind> ioctl_kinds() const {
        std::vector<I2cIoctlRecord::Kind> out;
        for (const auto& r : adapter->ioctls()) out.push_back(r.kind);
        return out;
    }
};

TEST(SimI2cBusTest, OpenSetsRetriesAndNoTimeout) {
    KernelBus board;
    CaptureSubscriber logs;
    I2cBus bus = board.open();
    EXPECT_EQ(bus.bus(), 0);
    EXPECT_FALSE(bus.selected());
    const auto ioctls = board.adapter->ioctls();
    ASSERT_EQ(ioctls.size(), 2U);
    EXPECT_EQ(ioctls[1].kind, I2cIoctlRecord::Kind::Retries);
    EXPECT_EQ(ioctls[1].value, 3);
    EXPECT_TRUE(logs.contains("Opened I2C bus (timeout=default, retries=3)"));

    auto missing = I2cBus::open(board.env, 3);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "failed to open device /dev/i2c-3: No such file or directory (os error 2)");
}

TEST(SimI2cBusTest, SelectionIsCachedAndForcedUnlessSafeSwitchIsOne) {
    struct Case {
        std::optional<std::string> value;
        I2cIoctlRecord::Kind kind;
    };
    const Case cases[] = {
        {std::nullopt, I2cIoctlRecord::Kind::SlaveForce},
        {"true", I2cIoctlRecord::Kind::SlaveForce},
        {" 1 ", I2cIoctlRecord::Kind::Slave},
        {"1", I2cIoctlRecord::Kind::Slave},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        auto env = c.value ? EnvOverride(std::string(ENV_I2C_SLAVE_SAFE), *c.value)
                           : EnvOverride::unset(std::string(ENV_I2C_SLAVE_SAFE));
        KernelBus board;
        I2cBus bus = board.open();
        board.adapter->clear_log();
        ASSERT_TRUE(bus.set_slave_address(0x20));
        ASSERT_TRUE(bus.set_slave_address(0x20));
        EXPECT_EQ(board.ioctl_kinds(), std::vector{c.kind});
        EXPECT_EQ(bus.selected(), 0x20);
    }
}

TEST(SimI2cBusTest, FailedSelectionKeepsThePreviousOne) {
    auto env = EnvOverride::unset(std::string(ENV_I2C_SLAVE_SAFE));
    KernelBus board;
    I2cBus bus = board.open();
    ASSERT_TRUE(bus.set_slave_address(0x20));
    board.adapter->fail_select(EBUSY);
    auto r = bus.set_slave_address(0x21);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "I2C error on bus 0 addr 0x21: ioctl I2C_SLAVE_FORCE failed: Device or resource busy (os error 16)");
    EXPECT_EQ(bus.selected(), 0x20);
}

TEST(SimI2cBusTest, DenylistRefusesWritesWithoutBusActivityAndAllowsReads) {
    KernelBus board;
    auto eeprom = std::make_shared<sim::EepromModel>(Bytes{0xA5, 0x5A}, 256);
    board.bus0->attach(0x50, eeprom);
    I2cBus bus = board.open();
    const Bytes denied{0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};
    bus.set_write_denylist(denied);
    ASSERT_TRUE(bus.set_slave_address(0x50));
    board.bus0->clear_wire();

    CaptureSubscriber logs;
    const Bytes frame{0x00, 0x11};
    Bytes buf(2, 0);
    auto w = bus.write(frame);
    auto wb = bus.write_byte_by_byte(frame);
    auto wr = bus.write_read(frame, buf);
    ASSERT_FALSE(w);
    ASSERT_FALSE(wb);
    ASSERT_FALSE(wr);
    EXPECT_EQ(w.error().to_string(),
              "I2C error on bus 0 addr 0x50: write to 0x50 refused (write denylist; reads still allowed). "
              "EEPROM/protected address. blocked_count=1");
    EXPECT_NE(wr.error().text().find("blocked_count=3"), std::string::npos);
    EXPECT_EQ(bus.blocked_count(), 3U);
    EXPECT_TRUE(board.bus0->wire().empty());
    EXPECT_TRUE(eeprom->writes().empty());
    EXPECT_EQ(board.clock->slept(), 0ns);
    const auto refused = logs.with_message(REFUSAL_EVENT);
    ASSERT_EQ(refused.size(), 3U);
    EXPECT_EQ(refused[0].field("addr"), "0x50");
    EXPECT_EQ(refused[2].field("blocked_count"), "3");
    for (const auto& e : logs.events()) EXPECT_NE(e.target, "i2c_audit");

    auto r = bus.read(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(buf, (Bytes{0xA5, 0x5A}));

    logs.clear();
    bus.set_write_denylist(denied);
    const auto registered = logs.with_message("I2C write denylist registered");
    ASSERT_EQ(registered.size(), 1U);
    EXPECT_EQ(registered[0].field("addrs"), "[0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57]");
}

TEST(SimI2cBusTest, AuditTraceShowsAtMostFourHeadBytes) {
    struct Case {
        Bytes bytes;
        std::string head;
    };
    const Case cases[] = {
        {{0x55, 0xAA, 0x10, 0x06, 0x01, 0x02, 0x03}, "[55, AA, 10, 06]"},
        {{0x0A, 0xFF}, "[0A, FF]"},
    };
    for (const auto& c : cases) {
        KernelBus board;
        I2cBus bus = board.open();
        ASSERT_TRUE(bus.set_slave_address(0x20));
        CaptureSubscriber logs;
        auto n = bus.write(c.bytes);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, c.bytes.size());
        const auto events = logs.events();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].target, "i2c_audit");
        EXPECT_EQ(events[0].field("head"), c.head);
        EXPECT_EQ(events[0].field("len"), std::to_string(c.bytes.size()));
        EXPECT_EQ(events[0].field("addr"), "0x20");
        EXPECT_EQ(events[0].field("op"), "write");
    }
}

TEST(SimI2cBusTest, ByteByByteWritesOneTransferPerByteWithAGapAfterEach) {
    struct Case {
        std::optional<std::string> faithful;
        std::chrono::milliseconds gap;
    };
    const Case cases[] = {{std::nullopt, 1ms}, {"1", 6ms}, {"yes", 1ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faithful.value_or("<unset>"));
        auto env = c.faithful ? EnvOverride(std::string(ENV_DSPIC_BOSMINER_FAITHFUL), *c.faithful)
                              : EnvOverride::unset(std::string(ENV_DSPIC_BOSMINER_FAITHFUL));
        KernelBus board;
        I2cBus bus = board.open();
        ASSERT_TRUE(bus.set_slave_address(0x20));
        ASSERT_TRUE(bus.write_byte_by_byte(Bytes{0x55, 0xAA, 0x16}));
        EXPECT_EQ(board.pic->writes(), (std::vector<Bytes>{{0x55}, {0xAA}, {0x16}}));
        EXPECT_EQ(board.clock->sleeps(), (std::vector<HwClock::Duration>{c.gap, c.gap, c.gap}));
        board.clock->clear_sleeps();
        ASSERT_TRUE(bus.write_byte_by_byte(Bytes{}));
        EXPECT_TRUE(board.clock->sleeps().empty());
    }
}

TEST(SimI2cBusTest, TransferFailuresCarryTheErrnoForm) {
    KernelBus board;
    I2cBus bus = board.open();
    ASSERT_TRUE(bus.set_slave_address(0x20));

    board.bus0->nack_transfer(1);
    auto w = bus.write(Bytes{1, 2});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "I2C error on bus 0 addr 0x20: write failed: ENXIO: No such device or address");

    board.bus0->nack_byte(2);
    auto wb = bus.write_byte_by_byte(Bytes{1, 2, 3});
    ASSERT_FALSE(wb);
    EXPECT_EQ(wb.error().text(), "write failed: EREMOTEIO: Remote I/O error");
    EXPECT_EQ(board.pic->writes().size(), 2U);  // the third byte never went out

    board.bus0->nack_transfer(1);
    Bytes buf(2);
    auto r = bus.read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read failed: ENXIO: No such device or address");

    board.bus0->nack_transfer(1);
    auto wr = bus.write_read(Bytes{0}, buf);
    ASSERT_FALSE(wr);
    EXPECT_EQ(wr.error().text(), "I2C_RDWR ioctl failed: No such device or address (os error 6)");

    board.adapter->fail_timeout(EINVAL);
    auto t = bus.set_timeout(10);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(),
              "I2C error on bus 0 addr 0x00: ioctl I2C_TIMEOUT failed: Invalid argument (os error 22)");
}

TEST(SimI2cBusTest, WriteReadIsOneCombinedTransfer) {
    KernelBus board;
    board.pic->queue_read({0xDE, 0xAD});
    I2cBus bus = board.open();
    ASSERT_TRUE(bus.set_slave_address(0x20));
    Bytes buf(2);
    ASSERT_TRUE(bus.write_read(Bytes{0x07}, buf));
    EXPECT_EQ(buf, (Bytes{0xDE, 0xAD}));
    const auto wire = board.bus0->wire();
    ASSERT_EQ(wire.size(), 2U);
    EXPECT_FALSE(wire[0].read);
    EXPECT_TRUE(wire[1].read);
    EXPECT_EQ(board.bus0->transfers(), 1U);
}

TEST(SimI2cBusTest, TargetsAboveThe7BitRangeAreWrittenTenBitAndNeverRead) {
    KernelBus board;
    auto far = std::make_shared<sim::AckStub>();
    board.bus0->attach(0x90, far);
    I2cBus bus = board.open();
    board.adapter->clear_log();
    ASSERT_TRUE(bus.set_slave_address(0x90));
    EXPECT_TRUE(board.adapter->ioctls().empty());  // recorded, not selected in the kernel

    auto n = bus.write(Bytes{1, 2, 3});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3U);
    ASSERT_TRUE(bus.write_byte_by_byte(Bytes{4, 5}));
    EXPECT_EQ(far->writes(), (std::vector<Bytes>{{1, 2, 3}, {4}, {5}}));
    for (const auto& rec : board.bus0->wire()) EXPECT_TRUE(rec.ten_bit);

    board.bus0->clear_wire();
    Bytes buf(2);
    auto r = bus.read(buf);
    auto wr = bus.write_read(Bytes{0}, buf);
    ASSERT_FALSE(r);
    ASSERT_FALSE(wr);
    EXPECT_EQ(r.error().text(), "read from 0x90 refused: no read path above 0x77");
    EXPECT_EQ(wr.error().text(), "write_read to 0x90 refused: no read path above 0x77");
    EXPECT_TRUE(board.bus0->wire().empty());
}

TEST(SimI2cBusTest, SerialEepromReadFillsThirtyTwoBytes) {
    KernelBus board;
    Bytes serial(32);
    for (std::size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<std::uint8_t>(0x30 + i);
    auto eeprom = std::make_shared<sim::EepromModel>(serial, 256);
    board.bus0->attach(SERIAL_EEPROM_ADDR, eeprom);

    auto full = read_serial_eeprom(board.env, 0);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, serial);
    EXPECT_EQ(eeprom->writes(), (std::vector<Bytes>{{0x00}}));
    EXPECT_EQ(board.clock->sleeps(), (std::vector<HwClock::Duration>{5ms}));
    EXPECT_EQ(board.adapter->open_nodes(), 0);

    board.bus0->short_read(8);
    auto partial = read_serial_eeprom(board.env, 0);
    ASSERT_TRUE(partial);
    ASSERT_EQ(partial->size(), 32U);
    EXPECT_TRUE(std::equal(serial.begin(), serial.begin() + 8, partial->begin()));
    EXPECT_TRUE(std::all_of(partial->begin() + 8, partial->end(), [](std::uint8_t b) { return b == 0; }));

    board.bus0->detach(SERIAL_EEPROM_ADDR);
    auto absent = read_serial_eeprom(board.env, 0);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().text(), "write failed: ENXIO: No such device or address");
}

TEST(SimI2cSimulatorTest, FaultsCountFromNowAndTheWireIsStampedByTheClock) {
    KernelBus board;
    auto lm75 = std::make_shared<sim::Lm75Model>(0xE700);
    board.bus0->attach(0x48, lm75);
    I2cBus bus = board.open();
    ASSERT_TRUE(bus.set_slave_address(0x48));
    const auto t0 = board.clock->now();

    Bytes temp(2);
    ASSERT_TRUE(bus.write_read(Bytes{0x00}, temp));
    EXPECT_EQ(temp, (Bytes{0xE7, 0x00}));
    lm75->set_raw(0x1900);
    board.clock->advance(3ms);
    ASSERT_TRUE(bus.write_read(Bytes{0x00}, temp));
    EXPECT_EQ(temp, (Bytes{0x19, 0x00}));

    board.bus0->nack_transfer(2);
    EXPECT_TRUE(bus.write(Bytes{0x01}));
    EXPECT_FALSE(bus.write(Bytes{0x01}));
    EXPECT_TRUE(bus.write(Bytes{0x01}));

    const auto wire = board.bus0->wire();
    ASSERT_EQ(wire.size(), 7U);
    EXPECT_EQ(wire[0].at, t0);
    EXPECT_EQ(wire[2].at, t0 + 3ms);
    EXPECT_FALSE(wire[5].acked);
    EXPECT_TRUE(wire[5].bytes.empty());  // NACKed at the address
    EXPECT_TRUE(wire[6].acked);
}

// ---- the recovery ladder, kernel mode ------------------------------------------

struct Ladder : KernelBus {
    std::optional<I2cBus> slot;
    HwClock::Instant last_reopen = clock->now();
    std::uint32_t resets = 0;
    Bytes denylist{0x50, 0x51};

    void run(bool restore = false) {
        I2cBus::recover(env, 0, false, restore, slot, last_reopen, resets, denylist, nullptr);
    }
};

TEST(SimI2cLadderTest, KernelReopenIsRateLimitedToOnePerSecond) {
    Ladder l;
    l.slot.emplace(l.open());
    CaptureSubscriber logs;
    l.clock->advance(1s);
    l.run();
    EXPECT_EQ(l.resets, 0U);  // exactly one second: still too soon
    EXPECT_EQ(l.adapter->opens(), 1);

    l.clock->advance(1ms);
    l.run();
    EXPECT_EQ(l.resets, 1U);
    ASSERT_TRUE(l.slot);
    EXPECT_EQ(l.adapter->opens(), 2);
    EXPECT_EQ(l.adapter->open_nodes(), 1);  // the old descriptor was closed
    EXPECT_EQ(l.clock->sleeps(), (std::vector<HwClock::Duration>{50ms}));
    const auto kinds = l.ioctl_kinds();
    EXPECT_EQ(kinds.back(), I2cIoctlRecord::Kind::Timeout);
    const auto warn =
        logs.with_message("I2C bus recovered by fd reopen only; AXI IIC register restore skipped by policy");
    ASSERT_EQ(warn.size(), 1U);
    EXPECT_EQ(warn[0].field("consecutive_resets"), "1");
    EXPECT_EQ(warn[0].field("bus"), "0");

    // The rebuilt bus carries the denylist.
    ASSERT_TRUE(l.slot->set_slave_address(0x51));
    EXPECT_FALSE(l.slot->write(Bytes{0}));

    l.clock->advance(500ms);
    l.run();
    EXPECT_EQ(l.resets, 1U);
}

TEST(SimI2cLadderTest, KernelReopenFailureLeavesTheSlotEmpty) {
    Ladder l;
    l.slot.emplace(l.open());
    l.adapter->remove_node(0);
    CaptureSubscriber logs;
    l.clock->advance(2s);
    l.run();
    EXPECT_FALSE(l.slot);
    EXPECT_EQ(l.resets, 1U);
    const auto err = logs.with_message("I2C bus reopen FAILED — /dev/i2c-0 unavailable");
    ASSERT_EQ(err.size(), 1U);
    EXPECT_EQ(err[0].level, brovand_common::log::Level::Error);
}

TEST(SimI2cLadderTest, KernelEscalationTexts) {
    Ladder l;
    CaptureSubscriber logs;
    std::vector<std::uint32_t> tenth;
    std::vector<std::uint32_t> persistent;
    for (int i = 0; i < 150; ++i) {
        l.clock->advance(1100ms);
        l.run();
        for (const auto& e : logs.with_message("I2C bus: 10 consecutive resets — PIC may be dead or hash board "
                                               "disconnected")) {
            tenth.push_back(static_cast<std::uint32_t>(std::stoul(*e.field("consecutive_resets"))));
        }
        for (const auto& e : logs.with_message("I2C bus: persistent failures continue")) {
            persistent.push_back(static_cast<std::uint32_t>(std::stoul(*e.field("consecutive_resets"))));
        }
        logs.clear();
    }
    EXPECT_EQ(tenth, std::vector<std::uint32_t>{10});
    EXPECT_EQ(persistent, (std::vector<std::uint32_t>{50, 100, 150}));
}

TEST(SimI2cLadderTest, RestoreFlagRestoresControllerTimingAndQuietsAfterThree) {
    Ladder l;
    CaptureSubscriber logs;
    for (int i = 0; i < 4; ++i) {
        l.clock->advance(2s);
        l.run(true);
    }
    EXPECT_EQ(logs.with_message("I2C bus recovered — fd reopened + AXI IIC timing restored").size(), 3U);
    EXPECT_EQ(logs.with_message("AXI IIC GIE restored for kernel xiic driver — interrupts re-enabled").size(), 4U);
    EXPECT_FALSE(logs.contains("I2C bus recovered by fd reopen only; AXI IIC register restore skipped by policy"));
    EXPECT_EQ(l.axi_model->reg(axi_iic_reg::GIE), 0x80000000U);
    EXPECT_EQ(l.axi_model->reg(axi_iic_reg::THIGH), 1498U);
    EXPECT_EQ(l.mem->live_mappings(), 0);
}

TEST(SimI2cLadderTest, RestoreTimingWritesInOrderAndReportsMapFailures) {
    test::I2cTestBoard board;
    board.axi_model->write32(axi_iic_reg::GIE, 0);
    board.axi_model->write32(axi_iic_reg::IER, 0x5);
    board.axi_model->clear_log();
    CaptureSubscriber logs;
    ASSERT_TRUE(restore_axi_iic_timing(board.env));
    std::vector<std::uint32_t> offsets;
    for (const auto& w : board.axi_model->writes()) offsets.push_back(w.offset);
    using namespace axi_iic_reg;
    EXPECT_EQ(offsets, (std::vector<std::uint32_t>{GIE, IER, THIGH, TLOW, TBUF, THDSTA, TSUSTA, TSUSTO, TSUDAT,
                                                   THDDAT}));
    const auto info = logs.with_message("AXI IIC GIE restored for kernel xiic driver — interrupts re-enabled");
    ASSERT_EQ(info.size(), 1U);
    EXPECT_EQ(info[0].field("gie_before"), "0x00000000");
    EXPECT_EQ(info[0].field("ier_before"), "0x00000005");
    EXPECT_EQ(info[0].field("gie_after"), "0x80000000");

    board.mem->fail_map(AXI_IIC_BASE, EACCES);
    auto failed = restore_axi_iic_timing(board.env);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "mmap failed for axi-iic @ 0x41600000: EACCES: Permission denied");
}

}  // namespace
}  // namespace brovand_hal::i2c
