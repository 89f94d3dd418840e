#include <brovand_hal/i2c/service.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/sim/i2c_models.hpp>

#include "i2c_test_board.hpp"

namespace brovand_hal::i2c {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using namespace std::chrono_literals;
using Durations = std::vector<HwClock::Duration>;

const Bytes EEPROM_BLOCK{0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};

struct ServiceBoard : test::I2cTestBoard {
    // Keep the byte gaps at 1 ms whatever the host environment says.
    EnvOverride faithful = EnvOverride::unset(std::string(ENV_DSPIC_BOSMINER_FAITHFUL));
    std::shared_ptr<sim::AckStub> pic = std::make_shared<sim::AckStub>();
    std::shared_ptr<sim::AckStub> dspic = std::make_shared<sim::AckStub>();
    std::shared_ptr<sim::AckStub> psu = std::make_shared<sim::AckStub>();
    std::shared_ptr<sim::EepromModel> eeprom = std::make_shared<sim::EepromModel>();

    ServiceBoard() {
        bus0->attach(0x20, pic);
        bus0->attach(0x21, dspic);
        bus0->attach(0x10, psu);
        bus0->attach(0x50, eeprom);
    }

    I2cServiceHandle spawn(bool use_devmem = false, std::shared_ptr<AxiIicDevmem> axi = nullptr) {
        auto h = spawn_i2c_service(env, use_devmem, EEPROM_BLOCK, std::move(axi));
        EXPECT_TRUE(h.has_value());
        return std::move(*h);
    }
};

// Concatenates the byte-by-byte writes a model received.
Bytes joined(const sim::AckStub& stub) { return stub.written(); }

TEST(SimI2cServiceTest, StartsOnBusZeroWithTheDenylistAndTheDefaultTimeout) {
    ServiceBoard b;
    CaptureSubscriber logs;
    {
        auto h = b.spawn();
        ASSERT_TRUE(h.set_default_timeout());
        auto refused = h.write(0x50, Bytes{0x00, 0x01});
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().text().find("refused (write denylist"), std::string::npos);
        auto eeprom = h.read(0x50, 2);
        ASSERT_TRUE(eeprom);
        EXPECT_EQ(eeprom->size(), 2U);
    }
    EXPECT_TRUE(b.eeprom->writes().empty());
    std::vector<long> timeouts;
    for (const auto& r : b.adapter->ioctls()) {
        if (r.kind == sim::I2cIoctlRecord::Kind::Timeout) timeouts.push_back(r.value);
    }
    EXPECT_EQ(timeouts, (std::vector<long>{10, 10}));
    const auto started =
        logs.with_message("I2C service thread started — all PIC I/O serialized through this thread (timeout=100ms)");
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].field("bus"), "0");
    EXPECT_EQ(started[0].field("use_devmem"), "false");
    EXPECT_TRUE(logs.contains("I2C service using kernel fd only; AXI IIC register restore disabled by policy"));
    EXPECT_TRUE(logs.contains("I2C service thread exiting — channel closed"));
    EXPECT_EQ(b.adapter->open_nodes(), 0);
}

TEST(SimI2cServiceTest, PicDacIsClampedAndFollowedByTheEnableFrame) {
    struct Case {
        std::uint8_t dac;
        std::uint8_t sent;
        bool warned;
    };
    const Case cases[] = {{0, 6, true}, {5, 6, true}, {6, 6, false}, {7, 7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.dac));
        ServiceBoard b;
        CaptureSubscriber logs;
        auto h = b.spawn();
        b.clock->clear_sleeps();
        ASSERT_TRUE(h.pic_set_dac(0x20, c.dac));
        EXPECT_EQ(joined(*b.pic), (Bytes{0x55, 0xAA, 0x10, c.sent, 0x55, 0xAA, 0x15, 0x01}));
        EXPECT_EQ(b.clock->sleeps(), (Durations{1ms, 1ms, 1ms, 1ms, 5ms, 1ms, 1ms, 1ms, 1ms}));
        const auto warn = logs.with_message(fmt::format(
            "PIC voltage DAC value {} clamped to 6 at i2c layer (9.40V safety cap)", static_cast<int>(c.dac)));
        EXPECT_EQ(warn.size(), c.warned ? 1U : 0U);
        if (c.warned) {
            EXPECT_EQ(warn[0].field("addr"), "0x20");
            EXPECT_EQ(warn[0].field("clamped"), "6");
        }
    }
}

TEST(SimI2cServiceTest, DspicVoltageIsCappedAt14500) {
    struct Case {
        std::uint16_t mv;
        Bytes frame;
        bool warned;
    };
    const Case cases[] = {
        {14500, {0x55, 0xAA, 0x10, 0x38, 0xA4}, false},
        {15000, {0x55, 0xAA, 0x10, 0x38, 0xA4}, true},
        {1200, {0x55, 0xAA, 0x10, 0x04, 0xB0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mv);
        ServiceBoard b;
        CaptureSubscriber logs;
        auto h = b.spawn();
        ASSERT_TRUE(h.dspic_set_voltage(0x21, c.mv));
        EXPECT_EQ(joined(*b.dspic), c.frame);
        const auto warn = logs.with_message(
            fmt::format("dsPIC chain-rail voltage {} mV clamped to 14500 mV at i2c layer (<=14500 mV hard cap)", c.mv));
        EXPECT_EQ(warn.size(), c.warned ? 1U : 0U);
        if (c.warned) {
            EXPECT_EQ(warn[0].field("requested_mv"), "15000");
            EXPECT_EQ(warn[0].field("capped_mv"), "14500");
        }
    }
}

TEST(SimI2cServiceTest, RequestsOfEveryKindReachTheWireInQueueOrder) {
    ServiceBoard b;
    b.psu->queue_read({0xA1, 0xA2, 0xA3, 0xB1});
    auto h = b.spawn();
    ASSERT_TRUE(h.pic_heartbeat(0x20));
    ASSERT_TRUE(h.pic_voltage_off(0x20));
    ASSERT_TRUE(h.write(0x10, Bytes{0x01, 0x02}));
    ASSERT_TRUE(h.write_byte_by_byte(0x10, Bytes{0x03, 0x04}));
    auto rd = h.read(0x10, 3);
    ASSERT_TRUE(rd);
    EXPECT_EQ(*rd, (Bytes{0xA1, 0xA2, 0xA3}));
    auto wr = h.write_read(0x10, Bytes{0x05}, 1);
    ASSERT_TRUE(wr);
    EXPECT_EQ(*wr, Bytes{0xB1});

    std::vector<std::pair<std::uint16_t, Bytes>> wire;
    for (const auto& r : b.bus0->wire()) wire.emplace_back(r.addr, r.bytes);
    const std::vector<std::pair<std::uint16_t, Bytes>> expected = {
        {0x20, {0x55}}, {0x20, {0xAA}}, {0x20, {0x16}},
        {0x20, {0x55}}, {0x20, {0xAA}}, {0x20, {0x15}}, {0x20, {0x00}},
        {0x10, {0x01, 0x02}},
        {0x10, {0x03}}, {0x10, {0x04}},
        {0x10, {0xA1, 0xA2, 0xA3}},
        {0x10, {0x05}}, {0x10, {0xB1}},
    };
    EXPECT_EQ(wire, expected);
}

TEST(SimI2cServiceTest, ConcurrentClientsInterleaveOnlyAtRequestBoundaries) {
    ServiceBoard b;
    auto h = b.spawn();
    constexpr int PER_THREAD = 20;
    std::vector<std::thread> threads;
    for (std::uint8_t t = 0; t < 4; ++t) {
        threads.emplace_back([h, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                const std::vector<I2cStep> steps{I2cStep::Write{{0xF0, t, static_cast<std::uint8_t>(i)}},
                                                 I2cStep::DelayMs{1},
                                                 I2cStep::Write{{0xF1, t, static_cast<std::uint8_t>(i)}}};
                auto r = h.transaction(0x10, steps);
                EXPECT_TRUE(r);
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto writes = b.psu->writes();
    ASSERT_EQ(writes.size(), 4U * PER_THREAD * 2);
    std::vector<int> next(4, 0);
    for (std::size_t i = 0; i < writes.size(); i += 2) {
        ASSERT_EQ(writes[i][0], 0xF0);
        ASSERT_EQ(writes[i + 1][0], 0xF1);
        EXPECT_EQ(writes[i][1], writes[i + 1][1]);
        EXPECT_EQ(writes[i][2], writes[i + 1][2]);
        // Each client's requests keep their order.
        EXPECT_EQ(writes[i][2], next[writes[i][1]]++);
    }
}

TEST(SimI2cServiceTest, FailedPicFramesResynchroniseBeforeTheLadder) {
    ServiceBoard b;
    CaptureSubscriber logs;
    auto h = b.spawn();
    ASSERT_TRUE(h.pic_heartbeat(0x20));
    b.clock->advance(2s);  // past the ladder's one-reopen-per-second window
    b.bus0->clear_wire();
    b.clock->clear_sleeps();

    b.bus0->nack_byte(2);
    auto hb = h.pic_heartbeat(0x20);
    ASSERT_FALSE(hb);
    EXPECT_EQ(hb.error().text(), "write failed: EREMOTEIO: Remote I/O error");
    const auto wire = b.bus0->wire();
    ASSERT_EQ(wire.size(), 2U + 16U);
    for (std::size_t i = 2; i < wire.size(); ++i) EXPECT_EQ(wire[i].bytes, Bytes{0x00});
    // One gap after the sent byte, the 16 zeros with theirs, 5 ms of silence,
    // then the ladder's own pause before the reopen.
    Durations expected(17, 1ms);
    expected.push_back(5ms);
    expected.push_back(50ms);
    EXPECT_EQ(b.clock->sleeps(), expected);
    EXPECT_TRUE(logs.contains("I2C bus recovered by fd reopen only; AXI IIC register restore skipped by policy"));

    // Voltage-off: 10 ms of silence and no ladder.
    b.clock->advance(2s);
    logs.clear();
    b.clock->clear_sleeps();
    b.bus0->nack_byte(1);
    auto off = h.pic_voltage_off(0x20);
    ASSERT_FALSE(off);
    Durations off_expected(16, 1ms);
    off_expected.push_back(10ms);
    EXPECT_EQ(b.clock->sleeps(), off_expected);
    EXPECT_FALSE(logs.contains("I2C bus recovered by fd reopen only; AXI IIC register restore skipped by policy"));

    // A failed DAC frame is not followed by the enable frame.
    b.pic->clear();
    b.bus0->nack_byte(1);
    ASSERT_FALSE(h.pic_set_dac(0x20, 40));
    for (const auto& w : b.pic->writes()) EXPECT_NE(w, Bytes{0x15});
}

TEST(SimI2cServiceTest, VoltageOffAndTimeoutLeaveTheResetCounterAlone) {
    ServiceBoard b;
    CaptureSubscriber logs;
    auto h = b.spawn();
    ASSERT_TRUE(h.set_default_timeout());  // started: the ladder's clock runs from here
    auto fail_heartbeat = [&] {
        b.clock->advance(2s);
        b.bus0->nack_transfer(1);
        EXPECT_FALSE(h.pic_heartbeat(0x20));
    };
    fail_heartbeat();
    // Neither a failed voltage-off nor a timeout request touches the counter.
    b.bus0->nack_transfer(1);
    EXPECT_FALSE(h.pic_voltage_off(0x20));
    ASSERT_TRUE(h.set_default_timeout());
    fail_heartbeat();
    // A success clears it.
    ASSERT_TRUE(h.pic_heartbeat(0x20));
    fail_heartbeat();
    std::vector<std::string> counts;
    for (const auto& e :
         logs.with_message("I2C bus recovered by fd reopen only; AXI IIC register restore skipped by policy")) {
        counts.push_back(*e.field("consecutive_resets"));
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "1"}));
}

TEST(SimI2cServiceTest, FailedSelectionIsRepliedAndRecovered) {
    ServiceBoard b;
    CaptureSubscriber logs;
    auto h = b.spawn();
    ASSERT_TRUE(h.write(0x10, Bytes{0xEE}));  // 0x10 is now selected
    b.clock->advance(2s);
    b.psu->clear();
    b.pic->clear();
    b.adapter->fail_select(EBUSY);
    auto w = h.write(0x20, Bytes{0x01});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(),
              "I2C error on bus 0 addr 0x20: ioctl I2C_SLAVE_FORCE failed: Device or resource busy (os error 16)");
    // The bytes went nowhere, least of all to the previously selected device.
    EXPECT_TRUE(b.psu->writes().empty());
    EXPECT_TRUE(b.pic->writes().empty());
    EXPECT_TRUE(logs.contains("I2C bus recovered by fd reopen only; AXI IIC register restore skipped by policy"));

    struct Case {
        std::string name;
        std::function<bool()> call;
    };
    const std::vector<Case> cases = {
        {"write_byte_by_byte", [&] { return h.write_byte_by_byte(0x21, Bytes{1}).has_value(); }},
        {"read", [&] { return h.read(0x21, 1).has_value(); }},
        {"write_read", [&] { return h.write_read(0x21, Bytes{1}, 1).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.clock->advance(2s);
        b.bus0->clear_wire();
        b.adapter->fail_select(EBUSY);
        EXPECT_FALSE(c.call());
        EXPECT_TRUE(b.bus0->wire().empty());
    }
}

TEST(SimI2cServiceTest, ReadFrameCases) {
    struct Case {
        std::string name;
        Bytes reply;
        std::uint32_t header_len;
        std::uint32_t len_index;
        std::optional<Bytes> frame;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"whole frame", {0x55, 0xAA, 0x05, 1, 2, 3, 4}, 3, 2, Bytes{0x55, 0xAA, 0x05, 1, 2, 3, 4}, ""},
        {"header only", {0x55, 0xAA, 0x01}, 3, 2, Bytes{0x55, 0xAA, 0x01}, ""},
        {"negative", {0x55, 0xAA, 0x00}, 3, 2, std::nullopt, "transaction ReadFrame negative remaining length"},
        {"too long", {0x55, 0xAA, 0x50}, 3, 2, std::nullopt, "transaction ReadFrame length 82 exceeds max 64"},
        {"bad index", {0x55, 0xAA, 0x05}, 2, 2, std::nullopt, "transaction ReadFrame invalid header/len index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceBoard b;
        CaptureSubscriber logs;
        b.psu->queue_read(c.reply);
        auto h = b.spawn();
        ASSERT_TRUE(h.set_default_timeout());
        b.clock->advance(2s);
        b.clock->clear_sleeps();
        const std::vector<I2cStep> steps{I2cStep::Write{{0x55, 0xAA, 0x03, 0x02}}, I2cStep::DelayMs{50},
                                         I2cStep::ReadFrame{c.header_len, c.len_index, -1, 64}};
        auto r = h.transaction(0x10, steps);
        const bool ladder =
            logs.contains("I2C bus recovered by fd reopen only; AXI IIC register restore skipped by policy");
        if (c.frame) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, std::vector<Bytes>{*c.frame});
            EXPECT_FALSE(ladder);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), "I2C error on bus 0 addr 0x10: " + c.error);
            EXPECT_TRUE(ladder);
        }
        EXPECT_EQ(b.clock->sleeps().front(), 50ms);
    }
}

TEST(SimI2cServiceTest, TransactionStepsCollectInOrder) {
    ServiceBoard b;
    b.psu->queue_read({1, 2, 3, 4, 5, 6});
    auto h = b.spawn();
    auto none = h.transaction(0x10, {I2cStep::Write{{9}}, I2cStep::SetTimeout{20}, I2cStep::WriteByteByByte{{8, 7}}});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    b.bus0->short_read(1);
    auto frames = h.transaction(0x10, {I2cStep::Read{3}, I2cStep::WriteRead{{0x33}, 2}, I2cStep::Read{2}});
    ASSERT_TRUE(frames);
    EXPECT_EQ(*frames, (std::vector<Bytes>{{1}, {2, 3}, {4, 5}}));
    std::vector<long> timeouts;
    for (const auto& r : b.adapter->ioctls()) {
        if (r.kind == sim::I2cIoctlRecord::Kind::Timeout) timeouts.push_back(r.value);
    }
    EXPECT_EQ(timeouts.back(), 20);
}

TEST(SimI2cServiceTest, ClosedBusAnswersReopenFailedUntilTheNodeReturns) {
    ServiceBoard b;
    b.adapter->remove_node(0);
    CaptureSubscriber logs;
    auto h = b.spawn();
    auto r = h.read(0x20, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "I2C error on bus 0 addr 0x20: bus reopen failed");
    auto t = h.set_default_timeout();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().addr(), 0);
    EXPECT_TRUE(b.bus0->wire().empty());
    EXPECT_FALSE(logs.contains("I2C fd reopened; AXI IIC register restore skipped by policy"));

    b.adapter->restore_node(0);
    ASSERT_TRUE(h.pic_heartbeat(0x20));
    EXPECT_EQ(logs.with_message("I2C fd reopened; AXI IIC register restore skipped by policy").size(), 1U);
    ASSERT_TRUE(h.pic_heartbeat(0x20));
    EXPECT_EQ(logs.with_message("I2C fd reopened; AXI IIC register restore skipped by policy").size(), 1U);

    // A node that vanishes under an open descriptor: the ladder's reopen fails,
    // the next request finds the bus closed, and service resumes once the node
    // is back.
    b.clock->advance(2s);
    b.adapter->remove_node(0);
    auto gone = h.pic_heartbeat(0x20);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(logs.contains("I2C bus reopen FAILED — /dev/i2c-0 unavailable"));
    auto closed = h.pic_heartbeat(0x20);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "bus reopen failed");
    b.adapter->restore_node(0);
    EXPECT_TRUE(h.pic_heartbeat(0x20));
}

TEST(SimI2cServiceTest, TimeoutRequestErrorsCarryAddressZero) {
    ServiceBoard b;
    auto h = b.spawn();
    ASSERT_TRUE(h.set_default_timeout());
    b.adapter->fail_timeout(EINVAL);
    auto t = h.set_default_timeout();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(),
              "I2C error on bus 0 addr 0x00: ioctl I2C_TIMEOUT failed: Invalid argument (os error 22)");
}

TEST(SimI2cServiceTest, LastReleaseServesWhatIsQueuedThenEnds) {
    ServiceBoard b;
    CaptureSubscriber logs;
    // Hold the service inside its first request until the others are queued.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> in_delay{false};
    b.clock->on_sleep([&](HwClock::Instant) {
        if (in_delay.exchange(false)) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        }
    });
    auto h = std::make_optional(b.spawn());
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    in_delay = true;
    {
        auto first = *h;
        clients.emplace_back([first = std::move(first), &answered] {
            EXPECT_TRUE(first.transaction(0x10, {I2cStep::DelayMs{7}}));
            ++answered;
        });
    }
    while (in_delay.load()) std::this_thread::yield();
    for (std::uint8_t i = 0; i < 3; ++i) {
        auto copy = *h;
        clients.emplace_back([copy = std::move(copy), i, &answered] {
            EXPECT_TRUE(copy.write(0x10, Bytes{i}));
            ++answered;
        });
    }
    h.reset();  // the test's own handle goes; the clients' copies remain
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered.load(), 4);
    EXPECT_EQ(b.psu->writes().size(), 3U);
    // The last client's release joined the thread, so it has said goodbye.
    const auto events = logs.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "I2C service thread exiting — channel closed");
    EXPECT_EQ(b.adapter->open_nodes(), 0);
}

TEST(SimI2cServiceTest, DevmemServiceUsesTheControllerAtStartAndAfterRecovery) {
    ServiceBoard b;
    auto axi = b.make_axi();
    CaptureSubscriber logs;
    {
        auto h = b.spawn(true, axi);
        ASSERT_TRUE(h.pic_set_dac(0x20, 40));
        EXPECT_EQ(joined(*b.pic), (Bytes{0x55, 0xAA, 0x10, 40, 0x55, 0xAA, 0x15, 0x01}));
        EXPECT_EQ(b.adapter->opens(), 0);  // no kernel node involved
        auto refused = h.write(0x51, Bytes{0});
        ASSERT_FALSE(refused);

        b.bus0->nack_address(0x22, true);
        auto w = h.write(0x22, Bytes{1});
        ASSERT_FALSE(w);
        EXPECT_TRUE(logs.contains("I2C bus recovery: SCL clock pulses"));
        ASSERT_TRUE(h.pic_heartbeat(0x20));
    }
    const auto started =
        logs.with_message("I2C service thread started — all PIC I/O serialized through this thread (timeout=100ms)");
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].field("use_devmem"), "true");
    EXPECT_EQ(b.adapter->opens(), 0);

    // Without a controller object the devmem bus cannot be built.
    ServiceBoard nb;
    auto h = nb.spawn(true, nullptr);
    auto r = h.pic_heartbeat(0x20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bus reopen failed");
}

TEST(SimI2cServiceTest, ReplyChannelTellsADroppedRequestFromAReply) {
    auto [tx, rx] = new_reply_channel<StatusReply>();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.recv());

    ServiceBoard b;
    auto h = b.spawn();
    auto [tx2, rx2] = new_reply_channel<StatusReply>();
    { auto unused = std::move(rx2); }
    auto [tx3, rx3] = new_reply_channel<StatusReply>();
    { auto gone = std::move(tx3); }
    // The request goes out with a reply channel nobody listens to, and the
    // call is handed a receiver whose sender is gone: it reports the drop.
    auto r = h.request(0x20, I2cRequest::PicHeartbeat{0x20, std::move(tx2)}, std::move(rx3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "I2C error on bus 0 addr 0x20: I2C service reply dropped");
    ASSERT_TRUE(h.pic_heartbeat(0x20));
    EXPECT_EQ(b.pic->writes().size(), 6U);  // both heartbeats were served
}

}  // namespace
}  // namespace brovand_hal::i2c
