#include <brovand_hal/platform/amlogic_fan.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_hal/sim/edge_script.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>

namespace brovand_hal::platform::amlogic {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using sim::EdgeStep;
using namespace std::chrono_literals;
using Rpms = std::vector<std::pair<std::uint8_t, std::uint32_t>>;

std::string tach_value(std::uint32_t slot) {
    return fmt::format("/sys/class/gpio/gpio{}/value", FIRST_TACH_GPIO + slot);
}

TEST(AmlogicFanMath, RpmFromEdgesAndSynthesizedSpeed) {
    EXPECT_EQ(rpm_from_edges(150, 1s), 4500u);
    EXPECT_EQ(rpm_from_edges(0, 1s), 0u);
    EXPECT_EQ(rpm_from_edges(100000, 1s), 3000000u);
    EXPECT_EQ(rpm_from_edges(1, 2s), 15u);
    EXPECT_EQ(rpm_from_edges(1, 4s), 8u);  // 7.5 rounds away from zero
    EXPECT_EQ(rpm_from_edges(4294967295u, 1ms), 4294967295u);  // saturates
    EXPECT_EQ(synthesized_rpm(0), 0u);
    EXPECT_EQ(synthesized_rpm(50), 2900u);
    EXPECT_EQ(synthesized_rpm(100), 4900u);
}

// The board's PWM chip and tachometer lines under a fake sysfs, edges played
// by a script in the fake clock's time.
class SimAmlogicFans : public ::testing::Test {
protected:
    SimAmlogicFans() {
        temp.write(REAR_DUTY_PATH, "0\n");
        temp.write(FRONT_DUTY_PATH, "0\n");
        env.root = sysfs->root();
        env.clock = clock;
        env.edges = edges;
    }

    std::unique_ptr<AmlogicFanBackend> open() {
        auto backend = AmlogicFanBackend::open(env);
        EXPECT_TRUE(backend.has_value()) << backend.error().to_string();
        return backend ? std::move(*backend) : nullptr;
    }

    // `per_second` edges in each of the next `seconds` windows, a whole
    // number of milliseconds apart (the sampler's poll timeouts are whole
    // milliseconds, so a later edge could fall past its last poll).
    void spin(std::uint32_t slot, std::uint64_t per_second, std::uint64_t seconds = 1) {
        const auto every = std::chrono::milliseconds(1000 / per_second);
        for (std::uint64_t s = 0; s < seconds; ++s) {
            edges->script(tach_value(slot),
                          {EdgeStep::edges(per_second, every), EdgeStep::stall(1s - every * per_second)});
        }
    }

    void fail_tach(std::uint32_t slot) {
        sysfs->fail_writes(fmt::format("/sys/class/gpio/gpio{}/direction", FIRST_TACH_GPIO + slot), EACCES);
    }

    void duty(std::string_view text) { temp.write(REAR_DUTY_PATH, text); }

    CaptureSubscriber capture;
    TempRoot temp;
    std::shared_ptr<sim::FakeHwClock> clock = std::make_shared<sim::FakeHwClock>();
    std::shared_ptr<sim::FakeSysfs> sysfs = sim::FakeSysfs::create(temp, clock);
    std::shared_ptr<sim::ScriptedEdgeWaiter> edges = std::make_shared<sim::ScriptedEdgeWaiter>(clock);
    HwEnv env;
};

TEST_F(SimAmlogicFans, CreationArmsEveryTachLine) {
    sysfs->add_gpio(448, "1", "out");  // already exported: no export, no settle
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    EXPECT_TRUE(backend->tach_available());
    EXPECT_EQ(backend->fan_count(), 4);
    for (std::uint32_t line = 447; line <= 450; ++line) {
        SCOPED_TRACE(line);
        EXPECT_EQ(sysfs->gpio_attr(line, "direction"), "in");
        EXPECT_EQ(sysfs->gpio_attr(line, "edge"), "falling");
        EXPECT_EQ(edges->opens(fmt::format("/sys/class/gpio/gpio{}/value", line)), 1u);
        EXPECT_EQ(edges->rearms(fmt::format("/sys/class/gpio/gpio{}/value", line)), 1u);
    }
    EXPECT_EQ(clock->sleeps(), (std::vector<HwClock::Duration>{20ms, 20ms, 20ms}));
    const auto armed = capture.with_message("Amlogic fan tach: GPIO falling-edge counters armed on gpio447-450");
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].field("tach_count"), "4");
    // Creation leaves the PWM alone.
    EXPECT_EQ(temp.read(REAR_DUTY_PATH), "0\n");
    EXPECT_TRUE(sysfs->writes_under("/sys/class/pwm").empty());

    backend.reset();
    EXPECT_EQ(edges->open_sources(tach_value(0)), 0u);  // dropping closes the value files
}

TEST_F(SimAmlogicFans, SlotFailuresLeaveSlotsEmptyNeverFailCreation) {
    struct Case {
        std::uint32_t slot;
        std::string expected;
    };
    sysfs->fail_export(447, EBUSY);  // export refused and no line appears
    sysfs->add_gpio(448);
    sysfs->fail_writes("/sys/class/gpio/gpio448/edge", EINVAL);
    edges->fail_open(tach_value(2), EACCES);
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    EXPECT_TRUE(backend->tach_available());  // slot 3 is armed

    const std::vector<Case> cases = {
        {0, "fan tach gpio447 direction=in failed: No such file or directory (os error 2)"},
        {1, "fan tach gpio448 edge=falling failed (kernel may lack edge support): Invalid argument (os error 22)"},
        {2, "fan tach gpio449 open value failed: Permission denied (os error 13)"},
    };
    const auto warned = capture.with_message("Amlogic fan tach: GPIO export failed; slot will report synthesized RPM");
    ASSERT_EQ(warned.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].slot);
        EXPECT_EQ(warned[i].level, brovand_common::log::Level::Warn);
        EXPECT_EQ(warned[i].field("slot"), std::to_string(cases[i].slot));
        EXPECT_EQ(warned[i].field("gpio"), std::to_string(FIRST_TACH_GPIO + cases[i].slot));
        EXPECT_EQ(warned[i].field("error"), cases[i].expected);
    }
    const auto export_error = capture.with_message("GPIO tach export returned error (may already be exported)");
    ASSERT_EQ(export_error.size(), 1u);
    EXPECT_EQ(export_error[0].field("gpio"), "447");
    EXPECT_EQ(capture.with_message("Amlogic fan tach: GPIO falling-edge counters armed on gpio447-450")[0].field(
                  "tach_count"),
              "1");
}

TEST_F(SimAmlogicFans, MissingDutyFilesFailCreation) {
    std::filesystem::remove(temp.path(FRONT_DUTY_PATH));
    auto front = AmlogicPlatform::open_fan_backend(env);
    ASSERT_FALSE(front.has_value());
    EXPECT_EQ(front.error().to_string(),
              "fan controller error: Amlogic front fan PWM path not found: /sys/class/pwm/pwmchip0/pwm1/duty_cycle");
    std::filesystem::remove(temp.path(REAR_DUTY_PATH));
    auto rear = AmlogicPlatform::open_fan_backend(env);
    ASSERT_FALSE(rear.has_value());
    EXPECT_EQ(rear.error().to_string(),
              "fan controller error: Amlogic rear fan PWM path not found: /sys/class/pwm/pwmchip0/pwm0/duty_cycle");
    EXPECT_EQ(edges->opens(tach_value(0)), 0u);
}

TEST_F(SimAmlogicFans, PwmWritesAndReadback) {
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    backend->set_pwm(150);
    EXPECT_EQ(temp.read(REAR_DUTY_PATH), "100000");
    EXPECT_EQ(temp.read(FRONT_DUTY_PATH), "100000");
    backend->set_pwm(37);
    EXPECT_EQ(temp.read(REAR_DUTY_PATH), "37000");
    EXPECT_EQ(temp.read(FRONT_DUTY_PATH), "37000");
    EXPECT_EQ(backend->current_pwm_percent(), 37);

    struct Case {
        std::optional<std::string_view> rear;
        std::uint8_t percent;
    };
    for (const Case& c : {Case{"  50000 \n", 50}, Case{"+50000", 50}, Case{"abc", 0}, Case{"250000", 100},
                          Case{"-5", 0}, Case{std::nullopt, 0}}) {
        SCOPED_TRACE(c.rear.value_or("<missing>"));
        if (c.rear) {
            duty(*c.rear);
        } else {
            std::filesystem::remove(temp.path(REAR_DUTY_PATH));
        }
        EXPECT_EQ(backend->current_pwm_percent(), c.percent);
    }

    // A failed write is logged and the other output is still written.
    sysfs->fail_writes(REAR_DUTY_PATH, EIO);
    backend->set_pwm(60);
    EXPECT_EQ(temp.read(FRONT_DUTY_PATH), "60000");
    const auto failed = capture.with_message("Failed to write rear fan PWM");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, brovand_common::log::Level::Error);
    EXPECT_EQ(failed[0].field("path"), REAR_DUTY_PATH);
    EXPECT_FALSE(capture.contains("Failed to write front fan PWM"));
}

TEST_F(SimAmlogicFans, NoTachLinesSynthesizeFromDuty) {
    for (std::uint32_t slot = 0; slot < FAN_SLOTS; ++slot) fail_tach(slot);
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    EXPECT_FALSE(backend->tach_available());
    EXPECT_TRUE(capture.contains("Amlogic fan tach: NO GPIO tach lines exported — falling back to synthesized RPM"));
    const auto start = clock->elapsed();
    duty("50000");
    EXPECT_EQ(backend->fan_rpm(), 2900u);
    EXPECT_EQ(backend->fan_rpms(), (Rpms{{0, 2900}, {1, 2900}, {2, 2900}, {3, 2900}}));
    duty("0");
    EXPECT_EQ(backend->fan_rpm(), 0u);
    EXPECT_EQ(backend->fan_rpms(), (Rpms{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    EXPECT_EQ(clock->elapsed(), start);  // nothing sampled
}

// Every armed fan is counted over the same window: a read of all four takes
// one window, not one per fan, so its figures are never four seconds old.
TEST_F(SimAmlogicFans, MeasuredSlotsShareOneWindow) {
    fail_tach(3);
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    spin(0, 150);
    spin(1, 160);
    spin(2, 170);
    duty("60000");
    const auto start = clock->elapsed();
    EXPECT_EQ(backend->fan_rpms(), (Rpms{{0, 4500}, {1, 4800}, {2, 5100}, {3, 3300}}));
    EXPECT_EQ(clock->elapsed() - start, 1s);

    spin(0, 150);
    spin(1, 160);
    spin(2, 170);
    EXPECT_EQ(backend->fan_rpm(), 3300u);
}

// A stalled fan on an armed line reads 0: the synthesized figure would make a
// dead fan look like it spins.
TEST_F(SimAmlogicFans, StalledArmedFanReadsZero) {
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    duty("50000");
    spin(0, 150);
    spin(1, 150);
    spin(3, 150);
    // Fan 2 has no edges at all.
    EXPECT_EQ(backend->fan_rpms(), (Rpms{{0, 4500}, {1, 4500}, {2, 0}, {3, 4500}}));
    spin(0, 150);
    spin(1, 150);
    spin(3, 150);
    EXPECT_EQ(backend->fan_rpm(), 0u);
    EXPECT_TRUE(backend->tach_available());
}

TEST_F(SimAmlogicFans, SamplerEndsEarlyOnNoiseAndFailures) {
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    // More than 99999 edges in the window: stop at 100000.
    edges->script(tach_value(0), {EdgeStep::edges(200000, 1us)});
    auto start = clock->elapsed();
    EXPECT_EQ(backend->slot_rpm(0), 3000000u);
    EXPECT_EQ(clock->elapsed() - start, 100ms);
    const auto noisy = capture.with_message("fan tach exceeded MAX_EDGES_PER_WINDOW; aborting sample");
    ASSERT_EQ(noisy.size(), 1u);
    EXPECT_EQ(noisy[0].field("gpio"), "447");
    EXPECT_EQ(noisy[0].field("edges"), "100000");

    // Interrupted waits and wake-ups without an edge do not count or end it;
    // a poll failure ends it with what was counted.
    edges->script(tach_value(1), {EdgeStep::edges(10, 10ms), EdgeStep::interrupt(), EdgeStep::spurious(),
                                  EdgeStep::edges(10, 10ms), EdgeStep::fail(EBADF), EdgeStep::edges(50, 1ms)});
    start = clock->elapsed();
    EXPECT_EQ(backend->slot_rpm(1), 600u);
    EXPECT_EQ(clock->elapsed() - start, 200ms);
    const auto failed = capture.with_message("fan tach poll() failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("gpio"), "448");
    EXPECT_EQ(failed[0].field("error"), "Bad file descriptor (os error 9)");

    // Each edge re-arms the line; the window start re-arms it too.
    const auto before = edges->rearms(tach_value(2));
    edges->script(tach_value(2), {EdgeStep::edges(5, 100ms)});
    EXPECT_EQ(backend->slot_rpm(2), 150u);
    EXPECT_EQ(edges->rearms(tach_value(2)) - before, 6u);
}

// Over the shared window a noisy line stops alone at 100000 edges while the
// others count on; a failed wait ends every count with what it had.
TEST_F(SimAmlogicFans, SharedWindowStopsANoisyLineAloneAndEndsOnAFailedWait) {
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    // Exactly the edges it takes to stop the line, so its script is used up.
    edges->script(tach_value(0), {EdgeStep::edges(MAX_EDGES_PER_WINDOW + 1, 1us)});
    spin(1, 150);
    spin(2, 160);
    spin(3, 170);
    const auto start = clock->elapsed();
    EXPECT_EQ(backend->fan_rpms(), (Rpms{{0, 3000000}, {1, 4500}, {2, 4800}, {3, 5100}}));
    EXPECT_EQ(clock->elapsed() - start, 1s);
    EXPECT_EQ(capture.with_message("fan tach exceeded MAX_EDGES_PER_WINDOW; aborting sample").size(), 1u);

    for (std::uint32_t slot = 0; slot < FAN_SLOTS; ++slot) {
        edges->script(tach_value(slot), {EdgeStep::edges(10, 10ms), EdgeStep::stall(5ms)});
    }
    edges->script(tach_value(2), {EdgeStep::fail(EBADF)});
    // Slot 2's script: ten edges, a short stall, then the failure.
    EXPECT_EQ(backend->fan_rpms(), (Rpms{{0, 300}, {1, 300}, {2, 300}, {3, 300}}));
    EXPECT_EQ(capture.with_message("fan tach poll() failed").size(), FAN_SLOTS);
}

// Hands out the scripted sources wrapped so that each wait yields the CPU
// and notes which thread made it: two samplers running at once on one line
// then interleave their waits.
class YieldingEdgeWaiter final : public gpio::EdgeWaiter {
public:
    explicit YieldingEdgeWaiter(std::shared_ptr<gpio::EdgeWaiter> inner) : m_inner(std::move(inner)) {}

    std::expected<std::unique_ptr<gpio::EdgeSource>, OsError> open(std::string_view path) override {
        auto source = m_inner->open(path);
        if (!source) return std::unexpected(source.error());
        return std::make_unique<Source>(std::move(*source), this);
    }

    // Thread switches between consecutive waits.
    [[nodiscard]] std::size_t switches() const {
        std::lock_guard lock(m_mutex);
        return m_switches;
    }

private:
    class Source final : public gpio::EdgeSource {
    public:
        Source(std::unique_ptr<gpio::EdgeSource> inner, YieldingEdgeWaiter* owner)
            : m_inner(std::move(inner)), m_owner(owner) {}
        void rearm() override { m_inner->rearm(); }
        std::expected<gpio::EdgeWake, OsError> wait(std::chrono::milliseconds timeout) override {
            m_owner->note();
            std::this_thread::yield();
            return m_inner->wait(timeout);
        }

    private:
        std::unique_ptr<gpio::EdgeSource> m_inner;
        YieldingEdgeWaiter* m_owner;
    };

    void note() {
        std::lock_guard lock(m_mutex);
        const auto self = std::this_thread::get_id();
        if (m_last != std::thread::id() && m_last != self) ++m_switches;
        m_last = self;
    }

    std::shared_ptr<gpio::EdgeWaiter> m_inner;
    mutable std::mutex m_mutex;
    std::thread::id m_last;
    std::size_t m_switches = 0;
};

// Two readers of one fan take turns, each counting a whole window, instead of
// splitting the line's edges and both under-reporting.
TEST_F(SimAmlogicFans, ConcurrentReadsOfOneFanEachCountAWholeWindow) {
    auto yielding = std::make_shared<YieldingEdgeWaiter>(edges);
    env.edges = yielding;
    auto backend = open();
    ASSERT_NE(backend, nullptr);
    spin(0, 500, 2);
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    {
        std::latch ready(2);
        std::jthread a([&] {
            ready.arrive_and_wait();
            first = backend->slot_rpm(0);
        });
        std::jthread b([&] {
            ready.arrive_and_wait();
            second = backend->slot_rpm(0);
        });
    }
    EXPECT_EQ(first, 15000u);
    EXPECT_EQ(second, 15000u);
    EXPECT_EQ(yielding->switches(), 1u);  // one whole window, then the other
}

}  // namespace
}  // namespace brovand_hal::platform::amlogic
