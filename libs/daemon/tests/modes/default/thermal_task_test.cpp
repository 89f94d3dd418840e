// The thermal task closed over a simulated unit in virtual time: the thermal
// plant heats the boards from the dispatcher's frequency ceilings and the
// rails the voltage worker switches, the fan registers set its airflow, and
// a fake dispatcher fills the temperature cells from it.

#include <brovand/modes/default/tasks/thermal_tasks.hpp>
#include <brovand/modes/default/tasks/webhook_sender.hpp>
#include <brovand/modes/default/thermal/protective_actions.hpp>
#include <brovand/supervision/thermal_restart.hpp>

#include <brovand_common/select.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_thermal/sim/thermal_plant.hpp>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_thermal::SleepState;
using brovand_thermal::sim::FanFault;
using brovand_thermal::sim::ThermalPlant;
namespace dsp = brovand_api_types::dispatcher;
namespace wd = brovand::work_dispatcher;
namespace bsync = brovand_common::sync;

constexpr std::uint16_t NOMINAL_MHZ = 650;
constexpr std::uint16_t NOMINAL_MV = 1300;
constexpr std::uint16_t RESTART_MV = 1250;
constexpr std::size_t CHAINS = 3;

enum class Worker : std::uint8_t { Obeys, Silent, Refuses };

struct Unit {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    brovand_common::sim::TempRoot tmp;
    brovand_hal::sim::FanBlocks fan_blocks{tmp, brovand_hal::sim::FanBlocks::Layout{}};
    std::shared_ptr<brovand_hal::fan::FanController> fans;
    ThermalPlant plant{plant_config()};
    bsync::CancellationToken shutdown;
    brovand_common::clock::Instant start = clock.now();

    std::pair<DispatcherCommandSender, bsync::mpsc::Receiver<dsp::DispatcherCommand>> commands =
        bsync::mpsc::channel<dsp::DispatcherCommand>(256);
    std::pair<wd::RuntimeVoltageSender, wd::RuntimeVoltageReceiver> voltage =
        bsync::mpsc::channel<wd::RuntimeVoltageRequest>(64);
    std::pair<brovand_hal::led::LedCommandSender, brovand_hal::led::LedCommandReceiver> leds =
        brovand_hal::led::led_command_channel();
    std::pair<AlertSender, AlertReceiver> alerts = alert_channel(ALERT_QUEUE_CAPACITY, std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &clock));
    std::pair<bsync::watch::Sender<brovand_api::MinerState>, bsync::watch::Receiver<brovand_api::MinerState>> state =
        bsync::watch::channel(seed_state());
    SharedCurtailment sleep = std::make_shared<CurtailmentCell>();
    std::vector<SharedCell32> cells = make_cells();
    std::vector<SharedCell32> stamps = make_cells();
    std::shared_ptr<std::atomic<bool>> curtailed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> emergency = std::make_shared<std::atomic<bool>>(false);

    // The fake dispatcher's ceilings, by source and chain.
    std::map<std::pair<dsp::FrequencyLimitSource, std::uint8_t>, std::uint16_t> ceilings;
    std::vector<dsp::command::SetFrequencyLimit> limit_log;
    std::array<bool, CHAINS> rail_on{true, true, true};
    std::array<std::uint16_t, CHAINS> rail_mv{NOMINAL_MV, NOMINAL_MV, NOMINAL_MV};
    Worker worker = Worker::Obeys;
    // Set: that chain's controller refuses to switch back on.
    std::array<bool, CHAINS> refuses_set{};
    // Duty of the fan registers when each Disable arrived.
    std::vector<std::uint32_t> pwm_at_disable;
    // The chains as the API showed them when each Disable arrived.
    std::vector<std::vector<brovand_api::ChainState>> shown_at_disable;
    std::vector<wd::RuntimeVoltageReplySender> unanswered;
    std::vector<brovand_hal::led::LedPattern> led_log;
    std::optional<float> led_temperature;
    std::vector<AlertEvent> alert_log;
    bool sensors_silent = false;
    // False: board sensors that stay readable with the rail off.
    bool sensors_need_rail = true;
    // Set: that board's sensor stops answering.
    std::array<bool, CHAINS> chain_silent{};
    // Set: the alerts go to a webhook sender reading this configuration file
    // under the unit's root (and not into alert_log).
    std::optional<std::string> webhook_config;
    long long die_written = -1;

    Unit() {
        auto opened = brovand_hal::fan::FanController::open_with_variant(tmp.root(), 0, false);
        EXPECT_TRUE(opened.has_value());
        fans = std::make_shared<brovand_hal::fan::FanController>(std::move(*opened));
        for (std::size_t i = 0; i < CHAINS; ++i) {
            plant.set_rail(i, true, NOMINAL_MV);
            plant.set_frequency_mhz(i, NOMINAL_MHZ);
            plant.set_hashing_chips(i, 76);
            plant.set_work_flowing(i, true);
        }
        write_die();
    }

    static brovand_thermal::sim::ThermalPlantConfig plant_config() {
        brovand_thermal::sim::ThermalPlantConfig c;
        c.chains = CHAINS;
        c.k_w_per_v2_mhz = 0.001;
        c.nominal_voltage_mv = NOMINAL_MV;
        c.nominal_frequency_mhz = NOMINAL_MHZ;
        c.nominal_chips = 76;
        return c;
    }
    static brovand_api::MinerState seed_state() {
        brovand_api::MinerState s;
        for (std::uint8_t i = 0; i < CHAINS; ++i) {
            brovand_api::ChainState c;
            c.id = i;
            c.status = "Active";
            c.hashrate_ghs = 100.0;
            c.voltage_mv = NOMINAL_MV;
            c.windows = brovand_api::HashrateWindows{100.0, 100.0, 100.0, 100.0};
            s.chains.push_back(c);
        }
        s.hashrate_ghs = 300.0;
        s.windows = brovand_api::HashrateWindows{300.0, 300.0, 300.0, 300.0};
        return s;
    }
    static std::vector<SharedCell32> make_cells() {
        std::vector<SharedCell32> v;
        for (std::size_t i = 0; i < CHAINS; ++i) v.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
        return v;
    }

    void write_die() {
        // (raw + offset) * scale / 1000
        const long long milli = std::llround(plant.die_temp_c() * 1000.0);
        if (milli == die_written) return;
        die_written = milli;
        tmp.attribute("/sys/bus/iio/devices/iio:device0/in_temp0_raw", fmt::format("{}", milli));
        tmp.attribute("/sys/bus/iio/devices/iio:device0/in_temp0_offset", "0");
        tmp.attribute("/sys/bus/iio/devices/iio:device0/in_temp0_scale", "1");
    }

    ThermalSupervisorInputs inputs() {
        ThermalSupervisorInputs in;
        in.thermal.target_temp_c = 55;
        in.thermal.hot_temp_c = 65;
        in.thermal.dangerous_temp_c = 75;
        in.thermal.hysteresis_c = 3;
        in.thermal.fan_min_pwm = 10;
        in.thermal.fan_max_pwm = 100;
        in.thermal.pid_interval_s = 5.0F;
        in.pic_type = brovand_asic::PicType::DsPic33EP;
        in.safe_restart_voltage_mv = RESTART_MV;
        in.platform_marker = "am1-s9";
        in.nominal_frequency_mhz = NOMINAL_MHZ;
        in.curtailment = sleep;
        in.dispatcher_curtailment = curtailed;
        in.runtime = state.first;
        in.fans = fans;
        in.voltage_requests = voltage.first;
        in.dispatcher_commands = commands.first;
        in.alerts = alerts.first;
        in.leds = leds.first;
        in.chain_ids = {0, 1, 2};
        in.board_temperature_cells = cells;
        in.board_temperature_times = stamps;
        in.daemon_start = start;
        in.controller_addresses = {0x20, 0x21, 0x22};
        in.chain_controllers = {{0, 0x20}, {1, 0x21}, {2, 0x22}};
        in.chip_id = 0x1387;
        in.thermal_emergency = emergency;
        in.root = tmp.root();
        in.clock = &clock;
        return in;
    }

    [[nodiscard]] std::uint16_t frequency(std::uint8_t chain) const {
        std::uint16_t f = NOMINAL_MHZ;
        for (const auto& [key, mhz] : ceilings) {
            if (key.second == chain || key.second == 255) f = std::min(f, mhz);
        }
        return f;
    }

    void drain_commands() {
        for (;;) {
            auto got = commands.second.try_recv();
            if (!got) break;
            auto* limit = std::get_if<dsp::command::SetFrequencyLimit>(&*got);
            if (limit == nullptr) continue;
            limit_log.push_back(dsp::command::SetFrequencyLimit{limit->chain_id, limit->max_freq_mhz, limit->source, {}});
            const auto key = std::make_pair(limit->source, limit->chain_id);
            if (limit->max_freq_mhz) {
                ceilings[key] = *limit->max_freq_mhz;
            } else {
                ceilings.erase(key);
            }
        }
    }

    void drain_voltage() {
        for (;;) {
            auto got = voltage.second.try_recv();
            if (!got) break;
            std::visit(
                [&](auto& r) {
                    using R = std::decay_t<decltype(r)>;
                    const std::size_t chain = r.pic_address - 0x20U;
                    wd::RuntimeVoltageReplySender reply = std::move(*r.reply);
                    if (worker == Worker::Silent) {
                        unanswered.push_back(std::move(reply));
                        return;
                    }
                    if (worker == Worker::Refuses) {
                        (void)reply.send(std::unexpected(std::string("PIC heartbeat not stable: 2 < 5 ticks")));
                        return;
                    }
                    if constexpr (std::is_same_v<R, wd::voltage_request::Disable>) {
                        pwm_at_disable.push_back(fan_blocks.pwm0());
                        shown_at_disable.push_back(state.second.borrow()->chains);
                        rail_on[chain] = false;
                        (void)reply.send(wd::RuntimeVoltageReply{wd::voltage_reply::Disabled{}});
                    } else if constexpr (std::is_same_v<R, wd::voltage_request::Set>) {
                        if (emergency->load()) {
                            (void)reply.send(std::unexpected(std::string("thermal emergency active; refusing SetVoltage")));
                            return;
                        }
                        if (refuses_set[chain]) {
                            (void)reply.send(std::unexpected(std::string("PMBus write failed")));
                            return;
                        }
                        rail_on[chain] = true;
                        rail_mv[chain] = r.millivolts;
                        (void)reply.send(wd::RuntimeVoltageReply{wd::voltage_reply::Applied{r.millivolts}});
                    }
                },
                *got);
        }
    }

    void drain_side_queues() {
        for (;;) {
            auto got = leds.second.try_recv();
            if (!got) break;
            if (auto* p = std::get_if<brovand_hal::led::SetPattern>(&*got)) led_log.push_back(p->pattern);
            if (auto* t = std::get_if<brovand_hal::led::SetTemperature>(&*got)) led_temperature = t->celsius;
        }
        while (!webhook_config) {
            auto got = alerts.second.try_recv();
            if (!got) break;
            alert_log.push_back(got->event);
        }
    }

    // One 1 s step of the unit (the plant integrates in 100 ms steps).
    void step() {
        drain_commands();
        drain_voltage();
        drain_side_queues();
        plant.set_fan_duty(static_cast<double>(fan_blocks.pwm0()));
        for (std::uint8_t i = 0; i < CHAINS; ++i) {
            plant.set_rail(i, rail_on[i], rail_mv[i]);
            plant.set_frequency_mhz(i, frequency(i));
            plant.set_work_flowing(i, !curtailed->load());
        }
        plant.advance(1s);
        const std::uint32_t rps = plant.tach_rpm() / 60;
        fan_blocks.set_tach(0, rps);
        fan_blocks.set_tach(1, rps);
        write_die();
        const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
        if (!curtailed->load() && !sensors_silent) {
            for (std::size_t i = 0; i < CHAINS; ++i) {
                if (!rail_on[i] && sensors_need_rail) continue;  // the chips' sensor goes dark with the rail
                if (chain_silent[i]) continue;
                if (auto t = plant.board_sensor_c(i)) {
                    cells[i]->store(std::bit_cast<std::uint32_t>(*t));
                    stamps[i]->store(static_cast<std::uint32_t>(std::max<long long>(now_s, 1)));
                }
            }
        }
    }

    [[nodiscard]] double hottest() const {
        double h = 0.0;
        for (std::size_t i = 0; i < CHAINS; ++i) h = std::max(h, plant.board_temp_c(i));
        return h;
    }

    // Runs the task and the unit for `span` of virtual time, calling
    // `each_second` once per virtual second.
    void run(ThermalSupervisorInputs in, brovand_common::clock::Duration span,
             const std::function<void(Unit&)>& each_second = {}) {
        auto body = [](Unit* u, ThermalSupervisorInputs inputs, brovand_common::clock::Duration d,
                       std::function<void(Unit&)> hook) -> Task<void> {
            brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
            bsync::CancellationToken stop = u->shutdown.child_token();
            auto handle = scope.spawn(thermal_supervisor_task(stop, std::move(inputs)));
            if (u->webhook_config) {
                WebhookSenderSeams seams;
                seams.root = u->tmp.root();
                seams.clock = std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &u->clock);
                (void)scope.spawn(webhook_sender_task(std::nullopt, stop, std::move(u->alerts.second), "rig-9",
                                                      *u->webhook_config, std::move(seams)));
            }
            const auto end = u->clock.now() + d;
            while (u->clock.now() < end && !handle.is_finished()) {
                co_await u->clock.sleep(1s);
                u->step();
                if (hook) hook(*u);
            }
            stop.cancel();
            // A tick in progress runs to its end: keep the unit answering.
            while (!handle.is_finished()) {
                co_await u->clock.sleep(1s);
                u->step();
            }
            co_await scope.join_all();
            u->drain_side_queues();
        };
        brovand_common::sim::Budget budget;
        budget.handlers = 50'000'000;
        budget.virtual_time = span + 1h;
        auto done = brovand_common::sim::run_until(io, clock, body(this, std::move(in), span, each_second), budget);
        ASSERT_TRUE(done && *done);
    }

    [[nodiscard]] bool all_rails(bool on) const {
        return std::all_of(rail_on.begin(), rail_on.end(), [on](bool r) { return r == on; });
    }
    [[nodiscard]] std::size_t alerts_of(std::string_view kind) const {
        return static_cast<std::size_t>(
            std::count_if(alert_log.begin(), alert_log.end(), [&](const AlertEvent& a) { return alert_kind_name(a) == kind; }));
    }
    [[nodiscard]] bool led_seen(brovand_hal::led::LedPattern p) const {
        return std::find(led_log.begin(), led_log.end(), p) != led_log.end();
    }
    [[nodiscard]] SleepState sleep_state() const { return sleep->try_lock().value()->state; }
    void request(bool sleep_request) {
        auto guard = sleep->try_lock();
        ASSERT_TRUE(guard.has_value());
        if (sleep_request) {
            (void)brovand_thermal::apply_sleep_request(**guard);
        } else {
            (void)brovand_thermal::apply_wake_request(**guard);
        }
    }
};

// An emergency's alert names the reading it stands on: the hottest the
// controller was given, on the chain that reads it.
TEST(ThermalEmergency, AlertNamesTheHottestReadingAndItsChain) {
    struct Case {
        const char* name;
        std::vector<float> input;
        std::vector<std::optional<float>> board;
        std::optional<float> counted_die;  // the die's reading where the input holds it
        std::vector<std::uint8_t> chain_ids;
        alert::EmergencyShutdown told;
    };
    const Case cases[] = {
        // An S9 with one board sensor: the die, above it, tripped; the first
        // chain that reads the die is named.
        {"die above the one board sensor", {72.0F, 80.0F}, {72.0F, std::nullopt, std::nullopt}, 80.0F, {6, 7, 8},
         {80.0F, 7}},
        {"a hot board", {60.0F, 78.0F, 70.0F}, {60.0F, 78.0F, 70.0F}, std::nullopt, {6, 7, 8}, {78.0F, 7}},
        {"the last board", {60.0F, 61.0F, 79.5F}, {60.0F, 61.0F, 79.5F}, std::nullopt, {0, 1, 2}, {79.5F, 2}},
        {"no board reading", {81.0F}, {}, 81.0F, {6, 7, 8}, {81.0F, 6}},
        // The die counted and hottest beside every board's own reading: the
        // hottest board's chain.
        {"die above every board", {70.0F, 72.0F, 71.0F, 80.0F}, {70.0F, 72.0F, 71.0F}, 80.0F, {6, 7, 8}, {80.0F, 7}},
        // An am2 board leaves the die out: a chain without a reading is not
        // named for the die's figure.
        {"am2, one board silent", {70.0F, 76.0F}, {70.0F, std::nullopt, 76.0F}, std::nullopt, {0, 1, 2}, {76.0F, 2}},
        {"no chain", {76.0F}, {}, 76.0F, {}, {76.0F, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(emergency_reading(c.input, c.board, c.counted_die, c.chain_ids), c.told);
    }
}

TEST(ThermalLoop, SettlesWithinTargetBandAtRoomTemperature) {
    Unit u;
    double worst_late = 0.0;
    double hottest_ever = 0.0;
    u.run(u.inputs(), 45min, [&](Unit& unit) {
        hottest_ever = std::max(hottest_ever, unit.hottest());
        if (unit.clock.now() - unit.start >= 30min) worst_late = std::max(worst_late, std::abs(unit.hottest() - 55.0));
    });
    EXPECT_LE(worst_late, 5.0);
    EXPECT_LT(hottest_ever, 65.0);
    EXPECT_TRUE(u.all_rails(true));
    EXPECT_EQ(u.alert_log.size(), 0U);
    const brovand_api::MinerState s = *u.state.second.borrow();
    EXPECT_EQ(s.chains[0].temp_source, std::optional<std::string>("board_sensor"));
    EXPECT_EQ(s.fans.per_fan.size(), 2U);
    // The LED heartbeat is told the boards' temperature, not left at its
    // start-up 40 °C.
    ASSERT_TRUE(u.led_temperature.has_value());
    EXPECT_NEAR(*u.led_temperature, u.hottest(), 1.0);
}

// A clockless board reads 1970 until time sync: 23 h after boot is no
// night, however the window reads; the night caps come once the clock is set.
TEST(ThermalLoop, NightModeWaitsForASetWallClock) {
    Unit u;
    CaptureSubscriber capture;
    ThermalSupervisorInputs in = u.inputs();
    in.thermal.night_mode.enabled = true;
    in.thermal.night_mode.max_frequency_mhz = 400;
    u.clock.set_wall(brovand_common::clock::SystemTime(std::chrono::hours(23)));
    std::optional<std::uint16_t> ceiling_unset;
    std::optional<std::uint16_t> ceiling_set;
    u.run(std::move(in), 4min, [&](Unit& unit) {
        const auto it = unit.ceilings.find({dsp::FrequencyLimitSource::QuietMode, 0});
        const std::optional<std::uint16_t> now =
            it == unit.ceilings.end() ? std::nullopt : std::optional<std::uint16_t>(it->second);
        if (unit.clock.now() - unit.start < 2min) {
            if (now) ceiling_unset = now;
            if (unit.clock.now() - unit.start >= 2min - 1s) {
                unit.clock.set_wall(brovand_common::clock::SystemTime(std::chrono::seconds(1767225600)) + 23h);
            }
        } else {
            ceiling_set = now;
        }
    });
    EXPECT_EQ(ceiling_unset, std::nullopt);
    EXPECT_EQ(ceiling_set, std::optional<std::uint16_t>(400));
    EXPECT_EQ(capture.with_message("Night mode waits for the wall clock to be set (no time sync yet)").size(), 1U);
}

TEST(ThermalLoop, RisingAmbientThrottlesThenShutsDownAndRestartsWhenCool) {
    Unit u;
    bool saw_throttle_limits = false;
    bool saw_rails_off = false;
    bool restarted = false;
    u.run(u.inputs(), 4h, [&](Unit& unit) {
        const auto t = unit.clock.now() - unit.start;
        if (t == 10min) unit.plant.ramp_ambient(65.0, 0.02);
        if (t == 2h) unit.plant.ramp_ambient(25.0, 0.05);
        bool all_585 = true;
        for (std::uint8_t c = 0; c < CHAINS; ++c) {
            const auto it = unit.ceilings.find({dsp::FrequencyLimitSource::Thermal, c});
            all_585 = all_585 && it != unit.ceilings.end() && it->second == 585;
        }
        saw_throttle_limits = saw_throttle_limits || all_585;
        if (unit.all_rails(false)) saw_rails_off = true;
        if (saw_rails_off && unit.all_rails(true) && t > 2h) restarted = true;
    });
    EXPECT_TRUE(saw_throttle_limits);
    EXPECT_TRUE(saw_rails_off);
    EXPECT_TRUE(u.led_seen(brovand_hal::led::LedPattern::ThermalWarning));
    EXPECT_TRUE(u.led_seen(brovand_hal::led::LedPattern::Error));
    EXPECT_GE(u.alerts_of("emergency_shutdown"), 1U);
    // The first alert carries the temperature that crossed the dangerous
    // limit (75); the repeats of the emergency ticks stay above the restart
    // line (75 - 3). Each names one of the unit's chains (which one is the
    // table test's).
    bool first_emergency = true;
    for (const AlertEvent& a : u.alert_log) {
        if (const auto* e = std::get_if<alert::EmergencyShutdown>(&a)) {
            EXPECT_LT(e->chain_id, CHAINS);
            EXPECT_GE(e->temp_c, first_emergency ? 75.0F : 72.0F);
            first_emergency = false;
        }
    }
    EXPECT_TRUE(restarted);
    EXPECT_GE(u.alerts_of("thermal_restart"), 1U);
    EXPECT_EQ(u.rail_mv[0], RESTART_MV);
    EXPECT_FALSE(u.emergency->load());
}

// A controller that will not switch its board back on after a thermal stop
// leaves that chain shown off at no voltage; the others show the restart.
// While no board came back, the stop's reason stands.
TEST(ThermalLoop, ARestartShowsOffTheChainsWhoseControllerStayedOff) {
    struct Case {
        const char* name;
        std::array<bool, CHAINS> refuses;
        bool chain_map = true;  // which controller powers which chain
    };
    const Case cases[] = {{"one controller", {false, true, false}},
                          {"every controller", {true, true, true}},
                          {"every controller, no chain map", {true, true, true}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber capture;
        Unit u;
        u.sensors_need_rail = false;
        u.refuses_set = c.refuses;
        bool was_off = false;
        ThermalSupervisorInputs in = u.inputs();
        if (!c.chain_map) in.chain_controllers.clear();
        u.run(std::move(in), 90min, [&](Unit& unit) {
            const auto t = unit.clock.now() - unit.start;
            if (t == 1min) unit.plant.set_ambient_c(85.0);
            if (t == 20min) unit.plant.set_ambient_c(25.0);
            if (unit.all_rails(false)) was_off = true;
        });
        ASSERT_TRUE(was_off);
        EXPECT_TRUE(capture.contains(
            "Thermal restart: one or more controllers failed to re-enable at the safe restart voltage"));
        const brovand_api::MinerState shown = *u.state.second.borrow();
        ASSERT_EQ(shown.chains.size(), CHAINS);
        for (const brovand_api::ChainState& chain : shown.chains) {
            const bool on = !c.refuses[chain.id];
            EXPECT_EQ(u.rail_on[chain.id], on) << unsigned(chain.id);
            EXPECT_EQ(chain.status, on ? "Active" : "Disabled") << unsigned(chain.id);
            EXPECT_EQ(chain.voltage_mv, on ? RESTART_MV : 0) << unsigned(chain.id);
        }
        const bool none_back = std::all_of(c.refuses.begin(), c.refuses.end(), [](bool r) { return r; });
        EXPECT_EQ(shown.mining_stopped_reason.has_value(), none_back);
        // Only a restart that brought a board back says so.
        EXPECT_EQ(capture.contains("Thermal restart complete — hash boards re-enabled, work dispatcher will "
                                   "resume on next pool job"),
                  !none_back);
        EXPECT_EQ(u.alerts_of("thermal_restart"), none_back ? 0U : 1U);
    }
}

TEST(ThermalLoop, StalledFanPowersTheBoardsDownOnTheThirdZeroRead) {
    CaptureSubscriber capture;
    Unit u;
    u.run(u.inputs(), 10min, [](Unit& unit) {
        if (unit.clock.now() - unit.start == 5min) unit.plant.set_fan_fault(FanFault::Stalled);
    });
    EXPECT_TRUE(u.all_rails(false));
    EXPECT_GE(u.alerts_of("fan_failure"), 1U);
    EXPECT_TRUE(u.led_seen(brovand_hal::led::LedPattern::FanFailure));
    EXPECT_TRUE(u.emergency->load());
    const auto lines = capture.with_message(
        "FAN FAILURE DETECTED — fan RPM reads zero but PWM is set! Shutting down hash boards. Check: fan connector, "
        "fan power, fan blades obstructed.");
    ASSERT_FALSE(lines.empty());
}

// A client repeating a 0 % fan command (allowed in hacker mode) writes the
// fan block between the loop's ticks: the stalled fans still stop the
// boards, but the reason names the duty, not the fan connector.
TEST(ThermalLoop, FansAnotherWriterHoldsAtZeroStopTheBoardsWithTheirOwnReason) {
    CaptureSubscriber capture;
    Unit u;
    std::optional<std::string> reason;
    u.run(u.inputs(), 10min, [&reason](Unit& unit) {
        if (unit.clock.now() - unit.start >= 5min) unit.fans->set_pwm(0);
        if (!reason) reason = unit.state.second.borrow()->mining_stopped_reason;
    });
    EXPECT_TRUE(u.all_rails(false));
    EXPECT_GE(u.alerts_of("fan_failure"), 1U);
    EXPECT_EQ(reason, "FANS STOPPED — the fan controller holds a 0 % duty the thermal loop did not set (a remote fan "
                      "command) and the fans read zero RPM");
    EXPECT_FALSE(capture.with_message(
                            "FANS STOPPED — the fan controller holds a 0 % duty the thermal loop did not set and the "
                            "fans read zero RPM! Shutting down hash boards. Check: remote fan commands (MQTT "
                            "fan_pwm/set, gRPC SetFanMode, the fan routes) that hold the fans at 0 %.")
                     .empty());
    EXPECT_TRUE(capture
                    .with_message("FAN FAILURE DETECTED — fan RPM reads zero but PWM is set! Shutting down hash "
                                  "boards. Check: fan connector, fan power, fan blades obstructed.")
                    .empty());
}

// A board whose sensor is silent shows the control board's die while it
// mines; once the protection switched it off it shows no temperature, not the
// die's as its own, on the ticks that repeat the power-down over it.
TEST(ThermalLoop, ABoardSwitchedOffShowsNoDieReadingAsItsTemperature) {
    Unit u;
    u.sensors_need_rail = false;
    std::vector<brovand_api::ChainState> mining;
    u.run(u.inputs(), 4min, [&mining](Unit& unit) {
        const auto t = unit.clock.now() - unit.start;
        if (t == 1min) unit.chain_silent[1] = unit.chain_silent[2] = true;
        if (t == 2min) {
            mining = unit.state.second.borrow()->chains;
            unit.plant.set_fan_fault(FanFault::Stalled);
        }
    });
    ASSERT_EQ(mining.size(), CHAINS);
    EXPECT_EQ(mining[0].temp_source, "board_sensor");
    EXPECT_EQ(mining[1].temp_source, "soc_die_fallback");
    ASSERT_TRUE(u.all_rails(false));
    // The first power-down finds the boards mining; every repeat finds them
    // off and shown so.
    ASSERT_GT(u.shown_at_disable.size(), 2 * CHAINS);
    for (std::size_t k = CHAINS; k < u.shown_at_disable.size(); ++k) {
        const std::vector<brovand_api::ChainState>& off = u.shown_at_disable[k];
        EXPECT_EQ(off[0].temp_source, "board_sensor") << k;
        for (const std::size_t i : {1U, 2U}) {
            EXPECT_EQ(off[i].status, "Disabled") << k;
            EXPECT_EQ(off[i].temp_c, std::nullopt) << k << " chain " << i;
        }
    }
}

// A stall that lasts 30 minutes reaches the operator three times, not on
// every 5 s tick: when it starts, once at 15 minutes with how long it has
// lasted, and when the fans spin again.
TEST(ThermalLoop, PersistentFanStallIsPostedAtStartAfterFifteenMinutesAndWhenItClears) {
    brovand_common::sim::LoopbackHttpServer sink;
    sink.route("/hook", brovand_common::sim::LoopbackReply{204, "", {}, {}});
    Unit u;
    u.webhook_config = "/data/brovand.toml";
    u.tmp.write(*u.webhook_config, fmt::format("[webhook]\nenabled = true\nurl = \"{}/hook\"\nevents = [\"fan_failure\"]\n",
                                               sink.base_url()));
    std::optional<brovand_common::clock::Duration> stalled_at;
    u.run(u.inputs(), 40min, [&](Unit& unit) {
        const auto t = unit.clock.now() - unit.start;
        if (t == 5min) unit.plant.set_fan_fault(FanFault::Stalled);
        if (t == 35min) unit.plant.set_fan_fault(FanFault::None);
        if (!stalled_at && unit.emergency->load()) stalled_at = t;
    });
    ASSERT_TRUE(stalled_at.has_value());
    const auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<nlohmann::json> alerts;
    for (const auto& r : requests) alerts.push_back(nlohmann::json::parse(r.body)["alert"]);
    for (const auto& a : alerts) EXPECT_EQ(a["event"], "fan_failure");
    EXPECT_FALSE(alerts[0].contains("phase"));
    EXPECT_EQ(alerts[1]["phase"], "reminder");
    EXPECT_EQ(alerts[1]["duration_s"], 900);
    EXPECT_EQ(alerts[2]["phase"], "cleared");
    // From the first failed tick to the first tick with the fans back.
    const auto held = alerts[2]["duration_s"].get<std::int64_t>();
    EXPECT_GE(held, 1785);
    EXPECT_LE(held, 1800);
    EXPECT_FALSE(u.emergency->load());
}

// A slow tick cadence is not a dead sensor path.
TEST(ThermalLoop, SlowTicksMineForHours) {
    Unit u;
    ThermalSupervisorInputs in = u.inputs();
    in.thermal.pid_interval_s = 45.0F;
    u.run(std::move(in), 3h);
    EXPECT_TRUE(u.all_rails(true));
    EXPECT_EQ(u.alerts_of("emergency_shutdown"), 0U);
}

// A sleep longer than the stale limit must not end in a shutdown on the
// first tick after the wake.
TEST(ThermalLoop, LongSleepWakesIntoNormalControl) {
    CaptureSubscriber capture;
    Unit u;
    u.run(u.inputs(), 30min, [](Unit& unit) {
        const auto t = unit.clock.now() - unit.start;
        if (t == 5min) unit.request(true);
        if (t == 15min) unit.request(false);
    });
    EXPECT_EQ(u.sleep_state(), SleepState::Active);
    EXPECT_TRUE(u.all_rails(true));
    EXPECT_EQ(u.rail_mv[0], RESTART_MV);
    EXPECT_EQ(u.alerts_of("emergency_shutdown"), 0U);
    EXPECT_TRUE(u.led_seen(brovand_hal::led::LedPattern::Sleep));
    EXPECT_FALSE(u.curtailed->load());
    EXPECT_TRUE(capture.contains("Curtailment sleep complete — hash boards powered down, low-power standby active"));
    EXPECT_TRUE(capture.contains("Curtailment wake complete — voltage restored, dispatcher may resume on next work cycle"));
    // Asleep the boards showed no voltage; awake, the one the controllers
    // confirmed.
    for (const brovand_api::ChainState& chain : u.state.second.borrow()->chains) {
        EXPECT_EQ(chain.status, "Mining");
        EXPECT_EQ(chain.voltage_mv, RESTART_MV) << unsigned(chain.id);
    }
}

// A supervisor cut bypasses the controller's own emergency; once the board
// is calm again the boards come back.
TEST(ThermalLoop, SupervisorCutRestartsOnceCool) {
    Unit u;
    ThermalSupervisorInputs in = u.inputs();
    in.thermal.supervisor.enabled = true;
    in.thermal.supervisor.board_panic_c = 60.0F;
    in.thermal.supervisor.board_hot_c = 58.0F;
    in.thermal.supervisor.atm_startup_grace_secs = 0;
    bool was_off = false;
    bool back_on = false;
    u.run(std::move(in), 3h, [&](Unit& unit) {
        const auto t = unit.clock.now() - unit.start;
        if (t == 10min) unit.plant.set_ambient_c(40.0);
        if (t == 40min) unit.plant.set_ambient_c(20.0);
        if (unit.all_rails(false)) was_off = true;
        if (was_off && t > 40min && unit.all_rails(true)) back_on = true;
    });
    EXPECT_TRUE(was_off);
    EXPECT_TRUE(back_on);
    EXPECT_GE(u.alerts_of("thermal_restart"), 1U);
}

// With the hydro loop configured but no coolant sensor, or with fewer fans
// than the supervisor wants, nothing mines, and the stop names the
// supervisor's cause rather than a dangerous temperature the boards never
// reached.
TEST(ThermalLoop, SupervisorCutsOfACoolUnitFailClosedAndNameTheirCause) {
    struct Case {
        const char* name;
        bool hydro;
        std::uint8_t min_fans;
        const char* reason;
    };
    for (const Case& c : {Case{"no coolant sensor", true, 1,
                               "Thermal supervisor cut the hash boards — hydro_flow_loss"},
                          Case{"too few fans", false, 9,
                               "Thermal supervisor cut the hash boards — fan_panic (fewer fans turning than "
                               "[thermal.supervisor] min_fans 9)"}}) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber capture;
        Unit u;
        ThermalSupervisorInputs in = u.inputs();
        in.thermal.supervisor.enabled = true;
        in.thermal.supervisor.hydro_configured = c.hydro;
        in.thermal.supervisor.min_fans = c.min_fans;
        u.run(std::move(in), 10min);
        EXPECT_TRUE(u.all_rails(false));
        EXPECT_TRUE(u.emergency->load());
        EXPECT_EQ((*u.state.second.borrow()).mining_stopped_reason, std::optional<std::string>(c.reason));
        EXPECT_EQ(capture.with_message(c.reason).size(), 1U);
    }
}

TEST(ThermalLoop, BlindPipelineShutsDownOnTheFifthTickAndRecovers) {
    CaptureSubscriber capture;
    Unit u;
    ThermalSupervisorInputs in = u.inputs();
    in.not_amlogic = false;  // no die reading
    u.sensors_need_rail = false;
    bool was_off = false;
    u.run(std::move(in), 30min, [&](Unit& unit) {
        const auto t = unit.clock.now() - unit.start;
        if (t == 5min) unit.sensors_silent = true;
        if (t == 10min) unit.sensors_silent = false;
        if (unit.all_rails(false)) was_off = true;
    });
    EXPECT_TRUE(was_off);
    EXPECT_FALSE(capture.with_message(
                            "THERMAL-8: non-XADC board-temp pipeline blind for 5 consecutive ticks with no die-temp "
                            "readback (45.0C is a fallback, not a measurement) — no thermal proof; escalating to "
                            "fail-closed EmergencyShutdown")
                     .empty());
    EXPECT_TRUE(u.all_rails(true));
    EXPECT_FALSE(u.emergency->load());
}

// Every board sensor goes silent for five minutes while the die still reads:
// the die never stands in. The fans go to the maximum at once, the boards go
// down after five ticks and stay down while the sensors are silent; they come
// back only once a sensor answers again, so boards whose sensors need their
// rail (read through the chips) stay down for good.
TEST(ThermalLoop, SilentBoardSensorsStopTheBoardsUntilASensorAnswers) {
    for (const bool sensors_need_rail : {false, true}) {
        SCOPED_TRACE(sensors_need_rail ? "sensors behind the rail" : "sensors on the controllers");
        CaptureSubscriber capture;
        Unit u;
        u.sensors_need_rail = sensors_need_rail;
        std::optional<std::uint32_t> pwm_blind;
        bool off_while_silent = false;
        bool on_while_silent = false;
        u.run(u.inputs(), 30min, [&](Unit& unit) {
            const auto t = unit.clock.now() - unit.start;
            if (t == 5min) unit.sensors_silent = true;
            if (t == 10min) unit.sensors_silent = false;
            // The readings go stale 30 s after the last one; one tick later
            // the fans are at the maximum.
            if (t == 5min + 40s) pwm_blind = unit.fan_blocks.pwm0();
            if (t > 5min + 80s && t < 10min) {
                off_while_silent = off_while_silent || unit.all_rails(false);
                on_while_silent = on_while_silent || !unit.all_rails(false);
            }
        });
        EXPECT_EQ(pwm_blind, std::optional<std::uint32_t>(100));
        EXPECT_TRUE(off_while_silent);
        EXPECT_FALSE(on_while_silent);
        EXPECT_EQ(capture
                      .with_message("No hash-board temperature for 5 consecutive ticks — the control board's die "
                                    "temperature is no hash-board reading; no thermal proof, emergency shutdown with "
                                    "no automatic restart")
                      .size(),
                  1U);
        EXPECT_EQ(u.all_rails(true), !sensors_need_rail);
        EXPECT_EQ(u.emergency->load(), sensors_need_rail);
    }
}

// Each case plays three hours of the plant: one test per case, so that the
// cases spread over the entries of a sharded run (under emulation each takes
// minutes).
struct RestartHistoryCase {
    const char* name;
    std::size_t restarts_before;
    bool restarts;
};

class ThermalRestart : public ::testing::TestWithParam<RestartHistoryCase> {};

INSTANTIATE_TEST_SUITE_P(History, ThermalRestart,
                         ::testing::Values(RestartHistoryCase{"NoRestartInTheLastHour", 0, true},
                                           RestartHistoryCase{"TwoInTheLastHour", 2, true},
                                           RestartHistoryCase{"ThreeInTheLastHour", 3, false}),
                         [](const ::testing::TestParamInfo<RestartHistoryCase>& p) { return p.param.name; });

// After a thermal stop the boards come back only once a board sensor reads
// below hot_temp_c (65), not at the controller's own line (dangerous minus
// hysteresis, 72), and each restart is counted: with three in the last hour
// already the boards stay off for good, and the API says why.
TEST_P(ThermalRestart, ThermalStopRestartsBelowHotAndAtMostThreeTimesAnHour) {
    const RestartHistoryCase& c = GetParam();
    {
        CaptureSubscriber capture;
        Unit u;
        u.sensors_need_rail = false;  // the controllers' sensors read with the boards off
        const auto wall_s = [&u] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(u.clock.wall_now().time_since_epoch()).count());
        };
        bool was_off = false;
        bool on_while_warm = false;
        double coolest_while_warm = 100.0;
        u.run(u.inputs(), 3h, [&](Unit& unit) {
            const auto t = unit.clock.now() - unit.start;
            if (t == 1min) unit.plant.set_ambient_c(85.0);
            // Warm, but below the controller's restart line.
            if (t == 30min) unit.plant.set_ambient_c(68.0);
            if (t == 90min) {
                // Earlier restarts within the hour before the boards cool.
                for (std::size_t i = 0; i < c.restarts_before; ++i) {
                    EXPECT_TRUE(brovand::thermal_restart::record_restart(unit.tmp.root(), wall_s() - 600 + i));
                }
                unit.plant.set_ambient_c(25.0);
            }
            if (unit.all_rails(false)) was_off = true;
            if (was_off && t > 60min && t < 90min) {
                on_while_warm = on_while_warm || !unit.all_rails(false);
                coolest_while_warm = std::min(coolest_while_warm, unit.hottest());
            }
        });
        ASSERT_TRUE(was_off);
        EXPECT_LT(coolest_while_warm, 72.0);
        EXPECT_GT(coolest_while_warm, 65.0);
        EXPECT_FALSE(on_while_warm);
        EXPECT_EQ(u.all_rails(true), c.restarts);
        const std::vector<std::uint64_t> history = brovand::thermal_restart::load_history(u.tmp.root());
        EXPECT_EQ(history.size(), c.restarts_before + (c.restarts ? 1 : 0));
        const std::optional<std::string> reason = u.state.second.borrow()->mining_stopped_reason;
        for (const brovand_api::ChainState& chain : u.state.second.borrow()->chains) {
            EXPECT_EQ(chain.voltage_mv, c.restarts ? RESTART_MV : 0) << unsigned(chain.id);
        }
        if (c.restarts) {
            EXPECT_EQ(reason, std::nullopt);
        } else {
            EXPECT_TRUE(capture.contains(
                "Thermal stop: no automatic restart — the unit stays management-only (rails off, API up) until the "
                "operator restarts it"));
            ASSERT_TRUE(reason.has_value());
            EXPECT_NE(reason->find("EMERGENCY THERMAL SHUTDOWN"), std::string::npos) << *reason;
            EXPECT_NE(reason->find("no automatic restart: 3 automatic thermal restarts within the last hour"),
                      std::string::npos)
                << *reason;
            // The webhook hears the boards stay off, with the same reason.
            EXPECT_NE(std::find(u.alert_log.begin(), u.alert_log.end(), AlertEvent(alert::MiningStopped{*reason})),
                      u.alert_log.end());
        }
        EXPECT_EQ(u.alerts_of("mining_stopped"), c.restarts ? 0U : 1U);
    }
}

// A sleep during a thermal emergency keeps the fans at the stop's airflow
// over boards still cooling down, not at the standby duty. A wake then ends
// the curtailment without powering anything; the thermal restart brings the
// boards back once cool.
TEST(ThermalLoop, WakeDuringEmergencyLeavesBoardsOffUntilTheRestart) {
    CaptureSubscriber capture;
    Unit u;
    bool active_with_rails_off = false;
    std::optional<std::uint32_t> slowest_asleep;
    u.run(u.inputs(), 2h, [&](Unit& unit) {
        const auto t = unit.clock.now() - unit.start;
        if (t == 1min) {
            unit.emergency->store(true);
            unit.request(true);
        }
        if (unit.sleep_state() == SleepState::Sleeping || (t > 5min && unit.emergency->load())) {
            slowest_asleep = std::min(slowest_asleep.value_or(100), unit.fan_blocks.pwm0());
        }
        if (t == 5min) unit.request(false);
        if (t > 5min && t < 5min + 30s && unit.sleep_state() == SleepState::Active && unit.all_rails(false)) {
            active_with_rails_off = true;
        }
    });
    ASSERT_TRUE(slowest_asleep.has_value());
    EXPECT_EQ(*slowest_asleep, 30U);
    EXPECT_TRUE(active_with_rails_off);
    EXPECT_TRUE(capture.contains("Curtailment wake: refusing voltage re-enable while thermal emergency is active"));
    EXPECT_TRUE(u.all_rails(true));
    EXPECT_FALSE(u.emergency->load());
    EXPECT_FALSE(u.curtailed->load());
    // The refused wake left the boards shown off, so the restart shows them
    // back: none is stuck waking, which no interface counts alive.
    for (const brovand_api::ChainState& chain : u.state.second.borrow()->chains) {
        EXPECT_EQ(chain.status, "Active") << unsigned(chain.id);
        EXPECT_EQ(chain.voltage_mv, RESTART_MV) << unsigned(chain.id);
    }
}

// A sleep asked for over a board already past the dangerous limit (a
// schedule window that opens before the tick saw the board) is an emergency
// all the same: the wake that ends the sleep does not switch hot boards on.
TEST(ThermalLoop, ASleepOverABoardPastTheDangerousLimitIsAnEmergency) {
    CaptureSubscriber capture;
    Unit u;
    // An am2 board: the die stays out of the boards' limit, so only the
    // boards decide.
    ThermalSupervisorInputs in = u.inputs();
    in.platform_marker = "zynq-bm3-am2";
    std::optional<std::chrono::nanoseconds> asked_at;
    bool energised_hot = false;
    u.run(std::move(in), 30min, [&](Unit& unit) {
        const auto t = unit.clock.now() - unit.start;
        if (t == 1min) unit.plant.set_ambient_c(85.0);
        if (!asked_at && !unit.emergency->load() && unit.hottest() >= 75.0) {
            unit.request(true);
            asked_at = t;
        }
        if (!asked_at) return;
        if (t == *asked_at + 2min) unit.request(false);
        if (t > *asked_at + 2min && unit.hottest() >= 72.0 && !unit.all_rails(false)) energised_hot = true;
    });
    ASSERT_TRUE(asked_at.has_value());
    EXPECT_FALSE(energised_hot);
    EXPECT_GE(u.alerts_of("emergency_shutdown"), 1U);
    EXPECT_TRUE(capture.contains("Curtailment wake: refusing voltage re-enable while thermal emergency is active"));
}

// Boards that did not confirm their power-down keep full airflow. The log
// and the API say what was done: the duty commanded, and chains shown
// disabled with no hashrate only once their boards are confirmed off.
TEST(ThermalLoop, UnconfirmedPowerDownKeepsFansAtProfileMaximum) {
    struct Case {
        Worker worker;
        std::uint32_t pwm;
        const char* fan_line;
        const char* chain_status;
    };
    for (const Case c : {Case{Worker::Obeys, 30, "Fan failure: hash boards confirmed off — fans commanded to 30%", "Disabled"},
                         Case{Worker::Silent, 100, "Fan failure: hash boards not confirmed off — fans kept at 100%", "Active"},
                         Case{Worker::Refuses, 100, "Fan failure: hash boards not confirmed off — fans kept at 100%", "Active"}}) {
        SCOPED_TRACE(static_cast<int>(c.worker));
        CaptureSubscriber capture;
        Unit u;
        u.worker = c.worker;
        u.run(u.inputs(), 3min, [](Unit& unit) {
            if (unit.clock.now() - unit.start == 1min) unit.plant.set_fan_fault(FanFault::Stalled);
        });
        EXPECT_EQ(u.fan_blocks.pwm0(), c.pwm);
        EXPECT_FALSE(capture.with_message(c.fan_line).empty());
        for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("Setting fans to MAX"), std::string::npos);
        const brovand_api::MinerState shown = *u.state.second.borrow();
        EXPECT_EQ(shown.fans.pwm_percent, c.pwm);
        for (const brovand_api::ChainState& chain : shown.chains) {
            EXPECT_EQ(chain.status, c.chain_status);
            // A rail confirmed off shows no voltage; one that may be live
            // keeps its set-point.
            EXPECT_EQ(chain.voltage_mv, c.worker == Worker::Obeys ? 0 : NOMINAL_MV);
            if (c.worker == Worker::Obeys) {
                EXPECT_EQ(chain.hashrate_ghs, 0.0);
            }
        }
        if (c.worker == Worker::Obeys) {
            EXPECT_EQ(shown.hashrate_ghs, 0.0);
        }
    }
}

// Dangerous from the first tick, with the fans at the mining boot's low duty
// and the board sensors silent: every controller is told to disable with the
// fans already at the maximum, and only then do they drop to the home cap.
// The ticks that repeat the stop over boards already off leave them there.
TEST(ThermalLoop, EmergencyPowerDownRunsWithTheFansAtTheMaximum) {
    Unit u;
    u.sensors_silent = true;
    u.plant.set_ambient_c(72.0);
    u.write_die();
    u.fans->set_pwm(10);
    u.run(u.inputs(), 20s);
    ASSERT_GT(u.pwm_at_disable.size(), CHAINS);
    for (std::size_t i = 0; i < u.pwm_at_disable.size(); ++i) {
        EXPECT_EQ(u.pwm_at_disable[i], i < CHAINS ? 100U : 30U) << i;
    }
    EXPECT_TRUE(u.all_rails(false));
    EXPECT_EQ(u.fan_blocks.pwm0(), 30U);
}

// The fans drop to the sleep duty only after the boards are off.
TEST(ThermalLoop, SleepPowersDownBeforeTheFansDrop) {
    struct Case {
        Worker worker;
        std::uint32_t pwm;
        SleepState state;
    };
    for (const Case c : {Case{Worker::Obeys, 0, SleepState::Sleeping}, Case{Worker::Refuses, 100, SleepState::EnteringSleep}}) {
        SCOPED_TRACE(static_cast<int>(c.worker));
        CaptureSubscriber capture;
        Unit u;
        u.worker = c.worker;
        u.run(u.inputs(), 6min, [](Unit& unit) {
            if (unit.clock.now() - unit.start == 5min) unit.request(true);
        });
        EXPECT_EQ(u.fan_blocks.pwm0(), c.pwm);
        EXPECT_EQ(u.sleep_state(), c.state);
        for (const std::uint32_t pwm : u.pwm_at_disable) EXPECT_GT(pwm, 0U);
        // Nothing hashes from the sleep on: every window reads 0 at once,
        // not only from the dispatcher's next tick.
        const brovand_api::MinerState shown = *u.state.second.borrow();
        EXPECT_EQ(shown.windows, brovand_api::HashrateWindows{});
        for (const brovand_api::ChainState& chain : shown.chains) {
            EXPECT_EQ(chain.windows, brovand_api::HashrateWindows{}) << unsigned(chain.id);
            EXPECT_EQ(chain.voltage_mv, c.worker == Worker::Obeys ? 0 : NOMINAL_MV) << unsigned(chain.id);
        }
        if (c.worker == Worker::Refuses) {
            EXPECT_FALSE(capture.with_message("Curtailment sleep: voltage disable failed").empty());
            EXPECT_EQ((*u.state.second.borrow()).chains[0].status, "Sleep pending");
        }
    }
}

TEST(ThermalLoop, NoPicRestartEndsTheTaskWithADaemonRestart) {
    Unit u;
    ThermalSupervisorInputs in = u.inputs();
    in.pic_type = brovand_asic::PicType::NoPic;
    struct FakeSupply final : SupplySwitch {
        int disables = 0;
        brovand_hal::HalResult<void> disable() override {
            ++disables;
            return {};
        }
        brovand_hal::HalResult<void> enable() override { return {}; }
        bool blocks() const override { return false; }
    };
    auto supply = std::make_shared<FakeSupply>();
    in.supply = supply;
    std::vector<std::pair<std::string, std::uint64_t>> restarts;
    in.request_restart = [&](std::string_view reason, std::uint64_t delay) { restarts.emplace_back(reason, delay); };
    // Hot enough for the controller's own emergency, then cool.
    in.thermal.dangerous_temp_c = 60;
    in.thermal.hot_temp_c = 58;
    in.thermal.target_temp_c = 50;
    bool cooled = false;
    u.run(std::move(in), 3h, [&](Unit& unit) {
        const auto t = unit.clock.now() - unit.start;
        if (t >= 1min && t < 20min) unit.plant.set_ambient_c(55.0);
        if (t >= 20min && !cooled) {
            cooled = true;
            unit.plant.set_ambient_c(20.0);
            // The supply's switch does not reach the plant here: drop the rails.
            for (auto& r : unit.rail_on) r = false;
        }
    });
    EXPECT_GE(supply->disables, 1);
    ASSERT_EQ(restarts.size(), 1U);
    EXPECT_EQ(restarts[0], (std::pair<std::string, std::uint64_t>{"thermal_nopic_restart", 1}));
}

}  // namespace
}  // namespace brovand::daemon
