/*
 * Runs a daemon's async main against a simulated mining unit on virtual time and gathers what the
 * run showed into a UnitRun. run_unit writes the config, wires clock, signals, console and pool
 * simulators into the seams, then drives one coroutine that fires timed actions, reads the API at
 * the stop time, delivers Terminate and joins the daemon. Meanwhile a log observer takes snapshots
 * at chosen shutdown lines, and tap tasks drain the broadcast channels into vectors. These tasks
 * share the Taps, the PoolSide counters and the UnitRun, which run_unit completes once the loop
 * has ended. The remaining functions query the captured events, parse and arm pool faults, build
 * the config text and report tasks still running at exit.
 */
#include <brovand_e2e/unit_run.hpp>

#include <brovand_e2e/sv2_pool_side.hpp>
#include <brovand_e2e/thermal_coupling.hpp>

#include <brovand/modes/default/runtime_seed.hpp>
#include <brovand/entry/main.hpp>
#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/routes/status/power_summary.hpp>
#include <brovand_api/routes/status/status.hpp>
#include <brovand_api/routes/system/boot_phase.hpp>
#include <brovand_api/state.hpp>
#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/fake_signals.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_stratum/sim/sv2_pool_sim.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace brovand_e2e {

namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Signal;
using brovand_common::runtime::Task;
using brovand_common::sim::TestClock;

// These must match the daemon's log text. SHUTDOWN_COMPLETE and STEP_6 are compared whole,
// WITHHELD_PREFIX by its start. If the daemon's wording changes, nothing here fails; the matching
// snapshots just stay empty.
constexpr std::string_view SHUTDOWN_COMPLETE = "=== SHUTDOWN COMPLETE ===";
constexpr std::string_view STEP_6 = "Step 6: Waiting 2s for hash board capacitors to discharge...";
constexpr std::string_view WITHHELD_PREFIX = "Watchdog safety liveness has not advanced";

// The graceful shutdown's lines at which the harness reads what the API
// serves: each chain's voltage-off confirmation, then the later steps.
bool shutdown_milestone(const brovand_common::log::Event& event) {
    // Equal text logged under another target is not a milestone. The Step 5b line is matched up to
    // its dash, so what follows may vary, while the Step 8 and final lines must match to the last
    // character.
    if (event.target != "brovand::daemon") return false;
    const std::string_view m = event.message;
    return chain_confirmed_off(m).has_value() || m.starts_with("Step 5b: Stopping PIC heartbeat thread — ") ||
           m == "Step 8: Cooling down for 5 seconds before reducing fan speed..." || m == SHUTDOWN_COMPLETE;
}

// The initialisation is positional, so the order here must follow the field order of UnitSnapshot.
// For the watchdog only the number of bytes so far is kept, not their values.
UnitSnapshot snapshot(const SimUnit& unit) {
    return UnitSnapshot{unit.rails_on(), unit.heartbeats(), unit.fan_pwm(), unit.watchdog_bytes().size(),
                        unit.hw_clock->now()};
}

// Forwards every event to the capture beneath it and snapshots the unit at
// the line after Step 5b (the heartbeat thread is joined by then).
class StepObserver final : public brovand_common::log::Subscriber {
public:
    // `below` is the subscriber current now; this one goes in front of it.
    // `at_milestone` is called at each line shutdown_milestone() picks.
    StepObserver(const SimUnit& unit, UnitRun& run, brovand_common::log::Subscriber* below,
                 std::function<void(const brovand_common::log::Event&)> at_milestone)
        : m_unit(unit), m_run(run), m_below(below), m_at_milestone(std::move(at_milestone)) {
        (void)brovand_common::log::test_support::exchange_scoped_subscriber(this);
    }
    // Puts back the subscriber that was current at construction. Observers must therefore be
    // destroyed in reverse order of creation, and the one beneath must outlive this one.
    ~StepObserver() override { brovand_common::log::test_support::exchange_scoped_subscriber(m_below); }
    StepObserver(const StepObserver&) = delete;
    StepObserver& operator=(const StepObserver&) = delete;

    // Filtering is left to the subscriber beneath, so putting the observer in front does not
    // change which levels and targets count as enabled.
    [[nodiscard]] std::optional<brovand_common::log::Level> max_level() const noexcept override {
        return m_below->max_level();
    }
    [[nodiscard]] bool enabled(brovand_common::log::Level level, std::string_view target) const noexcept override {
        return m_below->enabled(level, target);
    }
    // Being noexcept, this ends the process if the milestone callback or a snapshot throws. The
    // callback runs after the lock is released and before the event is forwarded, so its reads are
    // done before the capture holds the line.
    void on_event(const brovand_common::log::Event& event) noexcept override {
        if (event.message == STEP_6) {
            std::lock_guard lock(m_mutex);
            // Only the first Step 6 line counts; a repeated one leaves the earlier snapshot alone.
            if (!m_run.after_step_5b) m_run.after_step_5b = snapshot(m_unit);
        }
        if (event.message.starts_with(WITHHELD_PREFIX)) {
            std::lock_guard lock(m_mutex);
            // The last snapshot is overwritten at every withheld line and the first is set once.
            // With such lines at 10, 20 and 30 s, first_withheld holds 10 s and last_withheld 30
            // s; with a single line the two are equal.
            m_run.last_withheld = snapshot(m_unit);
            if (!m_run.first_withheld) m_run.first_withheld = m_run.last_withheld;
        }
        if (m_at_milestone && shutdown_milestone(event)) m_at_milestone(event);
        m_below->on_event(event);
    }

private:
    const SimUnit& m_unit;
    UnitRun& m_run;
    brovand_common::log::Subscriber* m_below = nullptr;
    std::function<void(const brovand_common::log::Event&)> m_at_milestone;
    // Guards the snapshot fields of m_run against log calls from different threads. The callback's
    // own writes are not covered by it.
    std::mutex m_mutex;
};

// The run's channels as a test reads them: receivers taken when the mining
// runtime is wired, drained on the run's own context until `stop`.
struct Taps {
    explicit Taps(brovand_common::runtime::Executor executor) : scope(std::move(executor)) {}
    brovand_common::runtime::TaskScope scope;
    brovand_common::sync::CancellationToken stop;
    // Set once the daemon calls on_running. It stays false when main ends before that, and then
    // runtime, history and app_state are empty too.
    bool wired = false;
    std::optional<brovand_common::sync::watch::Receiver<brovand_api::MinerState>> runtime;
    std::shared_ptr<brovand::history::HistoryStore> history;
    // Held weakly: the run ends with its own state.
    std::weak_ptr<brovand_api::AppState> app_state;
    std::vector<LiveMessage> live_events;
    std::vector<LiveMessage> mining_sync;
    // Sum of the messages both drains missed by falling behind; nonzero means live_events or
    // mining_sync has gaps.
    std::uint64_t lagged = 0;
};

// The report snapshot and the live power block as the API would build them.
void api_at_stop(const brovand_api::AppState& api, UnitRun& out) {
    // Must be filled first, because the power source is classified further down with the chip type
    // from this report.
    out.report_at_stop =
        brovand_api::rest::build_chip_board_report(api, brovand_autotuner::config::default_data_dir());
    // Both values are copied out, so neither borrow is still held while the replies below are
    // built. Without a live power channel a default LivePowerState stands in.
    const brovand_api::MinerState state = *api.runtime_rx.borrow();
    const brovand_api::LivePowerState live = api.live_power ? *api.live_power->borrow() : brovand_api::LivePowerState{};
    const auto reading = brovand_api::cgminer_luxos::classify_power_source(live, state, out.report_at_stop->chip_type);
    out.power_block_at_stop = brovand_common::json::to_string(
        brovand_api::rest::live_power_summary(reading, {}, {}, state.watt_cap, {}));
    out.identity_at_stop = brovand_api::rest::resolve_hardware_identity(api);
    out.status_at_stop = brovand_api::rest::get_status(api);
    out.cgminer_devs_at_stop = brovand_api::cgminer::devs_reply(api).dump();
    // The boot parts are optional in the API state; when they are absent the matching fields of
    // the run stay empty.
    if (api.boot_timeline) {
        out.boot_timeline_at_stop = brovand_api::routes::boot_phase::boot_timeline_response(*api.boot_timeline, true).body;
        out.boot_phase_at_stop = brovand_api::routes::boot_phase::boot_phase_response(*api.boot_timeline).body;
    }
    if (api.boot_phases) out.boot_marks_at_stop = api.boot_phases->snapshot();
}

// Copies one broadcast channel into `out` until `stop` is cancelled or the channel ends. `taps` is
// a raw pointer because the task lives in the scope inside that same Taps; owning it from here
// would form a cycle that keeps both alive.
Task<void> drain(brovand_common::sync::broadcast::Receiver<std::string> rx, Taps* taps,
                 std::shared_ptr<TestClock> clock, brovand_common::clock::Instant start,
                 std::vector<LiveMessage>* out) {
    using Kind = brovand_common::sync::broadcast::RecvError::Kind;
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(taps->stop.cancelled(), rx.recv());
        if (woke.index() == 0) co_return;
        auto& got = std::get<1>(woke);
        if (!got) {
            // Lagging is the one error that does not end the loop: the skipped count is added and
            // reading goes on. After a lag of 3, `lagged` grows by 3 and the next message is
            // stored as usual.
            if (got.error().kind != Kind::lagged) co_return;
            taps->lagged += got.error().skipped;
            continue;
        }
        // Stamped with the time of reading, in whole milliseconds of virtual time since `start`.
        out->push_back(LiveMessage{std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start),
                                   std::move(*got)});
    }
}

}  // namespace

// Serves one connection at a time: the next accept waits until the current miner's submits have
// ended. Each served connection gets the handshake, a difficulty of 1/16777216 (2^-24), which
// makes shares very easy to find, and one fixed job. The loop has no exit of its own, so it runs
// until its scope cancels it.
Task<void> serve_pool(brovand_stratum::sim::V1PoolSim* pool, std::shared_ptr<brovand_common::clock::Clock> clock,
                      brovand_common::clock::Instant up_at, PoolSide* side, PoolOutage* outage) {
    for (;;) {
        std::unique_ptr<brovand_stratum::sim::V1PoolConn> conn = co_await pool->accept();
        if (!conn) continue;
        // The outage is half open. With from = 60 s and until = 90 s, a connection at 60 s is
        // turned away and one at 90 s is served. Being turned away means accepted and then closed
        // at once.
        const bool gone = outage != nullptr && clock->now() >= outage->from && clock->now() < outage->until;
        if (clock->now() < up_at || gone) {
            conn->close();
            continue;
        }
        // Published before the handshake, so an outage that starts during the handshake can close
        // this connection too.
        if (outage != nullptr) outage->live = conn.get();
        // Stays true after a disconnect: it tells that a connection was served at some time, not
        // that one is open now.
        side->connected.store(true);
        (void)co_await conn->serve_handshake();
        (void)co_await conn->set_difficulty(1.0 / 16777216.0);
        (void)co_await conn->notify(brovand_stratum::sim::SimJob::block_100000());
        for (;;) {
            std::optional<brovand_stratum::sim::SubmitRecord> record = co_await conn->serve_submit();
            if (!record) break;
            side->submits.fetch_add(1);
            if (record->valid) side->valid.fetch_add(1);
        }
        // Must be cleared before `conn` is destroyed at the end of this pass, or pool_outage could
        // close a connection that no longer exists.
        if (outage != nullptr) outage->live = nullptr;
    }
}

namespace {

// Drops the pool's live connection when the outage starts and notes the
// accepted shares when it ends.
Task<void> pool_outage(std::shared_ptr<brovand_common::clock::Clock> clock, PoolOutage* outage, PoolSide* side,
                       std::optional<std::size_t>* valid_at_return) {
    // Both sleeps are computed from the absolute times in `outage`, so time spent in the first
    // does not push the end back. If the run stops before `until`, valid_at_return stays empty.
    co_await clock->sleep(outage->from - clock->now());
    if (outage->live != nullptr) outage->live->close();
    co_await clock->sleep(outage->until - clock->now());
    *valid_at_return = side->valid.load();
}

}  // namespace


// Returns the chain number of a voltage-off line, or nothing for other lines. "Chain 2: voltage
// DISABLED" gives 2: the digits must follow the prefix directly, and parsing stops at the colon.
std::optional<std::uint8_t> chain_confirmed_off(std::string_view line) {
    constexpr std::string_view PREFIX = "Chain ";
    if (!line.starts_with(PREFIX) || line.find("voltage DISABLED") == std::string_view::npos) return std::nullopt;
    unsigned id = 0;
    const char* begin = line.data() + PREFIX.size();
    if (std::from_chars(begin, line.data() + line.size(), id).ec != std::errc{}) return std::nullopt;
    return static_cast<std::uint8_t>(id);
}

// Finds the first exact match. events.size() means not found, so check the result against it
// before using it as an index.
std::size_t UnitRun::index_of(std::string_view message) const {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].message == message) return i;
    return events.size();
}

std::size_t UnitRun::count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.message == message ? 1 : 0;
    return n;
}

std::size_t UnitRun::count_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.message.starts_with(prefix) ? 1 : 0;
    return n;
}

// Turns the not-found index into null. The pointer refers into `events`, so it is valid only while
// that vector is neither changed nor destroyed.
const brovand_common::sim::CapturedEvent* UnitRun::event(std::string_view message) const {
    const std::size_t i = index_of(message);
    return i < events.size() ? &events[i] : nullptr;
}

std::vector<std::string> UnitRun::lines(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.target == target) out.push_back(e.message);
    return out;
}

// Empty both when the run never produced an outcome and when the outcome is an error; look at
// `outcome` itself to tell the two apart.
std::optional<int> UnitRun::exit_code() const {
    if (!outcome || !*outcome) return std::nullopt;
    return **outcome;
}

// Splits off the pool-gone faults and passes the others on in `rest`, in their order. A bare
// "pool-gone" means 300 s and "pool-gone=90" means 90 s. When the fault is given more than once,
// the last value wins.
PoolFaults take_pool_faults(const std::vector<std::string>& faults) {
    constexpr std::string_view NAME = "pool-gone";
    PoolFaults out;
    for (const std::string& fault : faults) {
        if (!fault.starts_with(NAME)) {
            out.rest.push_back(fault);
            continue;
        }
        std::string_view value(fault);
        value.remove_prefix(NAME.size());
        if (value.empty()) {
            out.gone_for = std::chrono::minutes(5);
            continue;
        }
        std::uint32_t seconds = 0;
        const bool named = value.front() == '=';
        if (named) value.remove_prefix(1);
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // from_chars stops at the first character that is not a digit, so the end check is what
        // refuses "pool-gone=5s". "pool-gone90" fails for want of '=', "pool-gone=" for want of
        // digits, and 0 or 3601 by range. On refusal the scan stops, so `rest` may be incomplete
        // and `refused` has to be checked first.
        if (!named || ec != std::errc{} || end != value.data() + value.size() || seconds < 1 || seconds > 3600) {
            out.refused = "fault '" + fault + "': pool-gone takes an outage of 1 to 3600 seconds (pool-gone=<s>)";
            return out;
        }
        out.gone_for = std::chrono::seconds(seconds);
    }
    return out;
}

void arm_pool_faults(brovand_stratum::sim::V1PoolSim& pool, const PoolFaults& faults) {
    if (!faults.gone_for) return;
    const auto length = *faults.gone_for;
    // `length` is captured by value because the callback may run after this function has returned.
    pool.arm_outage_after_share(length, [length](bool gone) {
        if (gone) {
            std::printf("sim: pool gone for %lld s\n", static_cast<long long>(length.count()));
        } else {
            std::printf("sim: pool back\n");
        }
        // Flushed at once so the line shows up even when stdout is a pipe and fully buffered.
        std::fflush(stdout);
    });
}

// The order of the pieces matters in TOML: a key belongs to the table header above it.
// mining_extra therefore comes before [pool] and pool_extra before [api], while extra_config ends
// the text and should open its own table unless its keys are meant for [api]. The extras are
// inserted as they are, so each must end in a newline.
std::string unit_config(const UnitRunOptions& options, const std::string& pool_url) {
    std::string text;
    text += "[mining]\nenabled = ";
    text += options.mining_enabled ? "true\n" : "false\n";
    if (options.model) text += "model = \"" + *options.model + "\"\n";
    if (options.voltage_mv) text += "voltage_mv = " + std::to_string(*options.voltage_mv) + "\n";
    text += options.mining_extra;
    text += "[pool]\nurl = \"" + pool_url + "\"\nworker = \"sim.worker\"\n";
    text += options.pool_extra;
    text += "[api]\nhttp_bind = \"127.0.0.1\"\nhttp_port = " + std::to_string(options.http_port) +
            "\ncgminer_port = " + std::to_string(options.cgminer_port) + "\n";
    text += options.extra_config;
    return text;
}

UnitRun run_unit(SimUnit& unit, const UnitRunOptions& options) {
    boost::asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    auto signals = std::make_shared<brovand_common::sim::FakeSignalSource>();
    UnitRun run;
    PoolSide pool_side;

    auto started = brovand_stratum::sim::V1PoolSim::start(io.get_executor());
    EXPECT_TRUE(started.has_value());
    // EXPECT_TRUE records a failure without leaving the function, so this return is needed before
    // the dereference. The caller gets a run without an outcome or events.
    if (!started) return run;
    std::unique_ptr<brovand_stratum::sim::V1PoolSim> pool = std::move(*started);
    // A named unit's model and voltage, unless the run names its own.
    UnitRunOptions configured = options;
    if (!configured.model) configured.model = unit.config().model;
    if (!configured.voltage_mv) configured.voltage_mv = unit.config().voltage_mv;
    std::unique_ptr<brovand_stratum::sim::Sv2PoolSim> sv2;
    if (options.sv2_pool) {
        auto sv2_started = start_sv2_pool(io.get_executor(), *clock);
        EXPECT_TRUE(sv2_started.has_value()) << (sv2_started ? "" : sv2_started.error());
        if (!sv2_started) return run;
        sv2 = std::move(sv2_started->pool);
        // Goes through pool_extra so the lines land in the [pool] table. The V1 URL is still
        // written to the config, though serve_pool is not started when there is an SV2 pool.
        configured.pool_extra += sv2_started->pool_lines;
    }
    unit.tmp().write("/data/brovand.toml", unit_config(configured, pool->url()));

    brovand::main::MainSeams seams;
    seams.root = unit.tmp().root();
    seams.clock = clock;
    seams.signals = signals;
    seams.runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
    // Shared because the seams are copied into the coroutine. Both streams append to one string,
    // so run.console keeps their output in the order it was written.
    auto console = std::make_shared<std::string>();
    seams.out = [console](std::string_view text) { console->append(text); };
    seams.err = [console](std::string_view text) { console->append(text); };
    seams.init_logging = false;
    seams.hw = unit.env();
    seams.board = unit.board();
    if (unit.config().stand_in_supervisor) seams.thermal_supervisor = unit.stand_in_supervisor();
    seams.webhook = options.webhook;
    auto taps = std::make_shared<Taps>(io.get_executor());
    const brovand_common::clock::Instant run_start = clock->now();
    // Held weakly: the run's context must not keep the taps alive.
    seams.on_running = [weak = std::weak_ptr<Taps>(taps), clock, run_start](const brovand::daemon::RunState& state) {
        const std::shared_ptr<Taps> held = weak.lock();
        if (!held) return;
        held->wired = true;
        if (state.runtime_rx) held->runtime.emplace(*state.runtime_rx);
        held->history = state.history;
        held->app_state = state.app_state;
        Taps* t = held.get();
        if (state.ws_stats_tx)
            t->scope.spawn(drain(state.ws_stats_tx->subscribe(), t, clock, run_start, &t->live_events));
        if (state.mining_sync_tx)
            t->scope.spawn(drain(state.mining_sync_tx->subscribe(), t, clock, run_start, &t->mining_sync));
    };

    // What the coroutine needs comes in as parameters, not captures, so the values are held in its
    // own frame across suspensions. The raw pointers refer to locals of run_unit, which outlive
    // the loop.
    auto driver = [](brovand::main::MainSeams s, SimUnit* u, std::shared_ptr<TestClock> c,
                     std::shared_ptr<brovand_common::sim::FakeSignalSource> sig,
                     brovand_stratum::sim::V1PoolSim* p, brovand_stratum::sim::Sv2PoolSim* p2, PoolSide* side,
                     UnitRunOptions opts, UnitRun* out, std::shared_ptr<Taps> t) -> Task<brovand::main::MainOutcome> {
        // Before the scope: its tasks may use it until they are cancelled.
        PoolOutage outage{c->now() + opts.pool_gone_at, c->now() + opts.pool_gone_at + opts.pool_gone_for, nullptr};
        brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
        brovand_common::sync::CancellationToken follow_stop;
        scope.spawn(u->follow(c, follow_stop));
        if (opts.thermal != nullptr) scope.spawn(opts.thermal->run(c, follow_stop));
        const bool outage_due = opts.pool_gone_for > std::chrono::seconds{0};
        if (p2 != nullptr) {
            scope.spawn(serve_sv2_pool(p2, side));
        } else {
            scope.spawn(serve_pool(p, c, c->now() + opts.pool_down_for, side, outage_due ? &outage : nullptr));
        }
        if (outage_due) scope.spawn(pool_outage(c, &outage, side, &out->pool_valid_at_return));
        boost::asio::execution_context& context = brovand_common::runtime::detail::context_of(scope.executor());
        // Taken after the harness has spawned its own tasks and before the daemon starts, so that
        // these names can be subtracted from what is left after the join.
        const std::vector<std::string> before = brovand_common::runtime::live_tasks(context);
        auto handle = scope.spawn(brovand::main::async_main({}, std::move(s)));
        std::vector<UnitRunOptions::TimedAction> during = opts.during;
        // Stable, so actions set for the same time run in the order the test listed them.
        std::stable_sort(during.begin(), during.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
        std::chrono::seconds elapsed{0};
        for (const UnitRunOptions::TimedAction& action : during) {
            // Actions at or after stop_after are dropped; the list is sorted, so the first such
            // one ends the loop. With actions at 10, 10 and 25 s and a stop at 30 s, the sleeps
            // are 10, 15 and finally 5 s.
            if (action.at >= opts.stop_after) break;
            if (action.at > elapsed) {
                co_await c->sleep(action.at - elapsed);
                elapsed = action.at;
            }
            const std::shared_ptr<brovand_api::AppState> api = t->app_state.lock();
            // The pointer is null when the API state is not wired yet or is already gone, so an
            // action has to check it.
            if (action.act) action.act(*u, api.get());
        }
        co_await c->sleep(opts.stop_after - elapsed);
        // Everything read from here to the signal shows the daemon still in service: the Terminate
        // signal must come after these reads, or they would show a unit being shut down.
        out->at_stop = snapshot(*u);
        if (t->runtime) out->state_at_stop = *t->runtime->borrow();
        if (t->history) out->history_at_stop = t->history->snapshot();
        if (const std::shared_ptr<brovand_api::AppState> api = t->app_state.lock()) {
            api_at_stop(*api, *out);
            if (opts.at_stop) opts.at_stop(*api);
        }
        // Main may have ended by itself, for instance on an early error; then there is nobody left
        // to signal and the join just collects the result.
        if (!handle.is_finished()) sig->deliver(Signal::Terminate);
        auto joined = co_await handle.join();
        // A join completes once the task's frame is gone: whatever of the
        // daemon's still counts as live now outlived async main.
        out->tasks_left = brovand_common::runtime::live_tasks(context);
        for (const std::string& name : before) {
            // Removes one entry per earlier name, not every equal one. If "x" was live once before
            // and twice now, one "x" stays and is reported.
            if (auto it = std::find(out->tasks_left.begin(), out->tasks_left.end(), name); it != out->tasks_left.end()) {
                out->tasks_left.erase(it);
            }
        }
        // The taps' own readers run until the harness stops them below.
        std::erase_if(out->tasks_left, [](const std::string& name) { return name.starts_with("unit_run.cpp:"); });
        // A little more virtual time: whatever still runs shows itself.
        co_await c->sleep(5s);
        // The unit and the taps go on through the extra time above, so late effects still reach
        // the snapshots and channels. The taps are joined before returning because run_unit moves
        // their vectors out afterwards.
        follow_stop.cancel();
        t->stop.cancel();
        co_await t->scope.join_all();
        if (!joined) co_return brovand_common::fail("async main did not end normally");
        co_return std::move(*joined);
    };

    brovand_common::sim::CaptureSubscriber capture(brovand_common::log::Level::Debug);
    std::optional<brovand::main::MainOutcome> outcome;
    {
        // The shutdown's lines are logged on the run's context, where the
        // taps were filled.
        auto at_milestone = [&run, taps](const brovand_common::log::Event& event) {
            // Lines logged before the mining runtime was wired have no state to record and are
            // passed over.
            if (!taps->runtime) return;
            run.states_in_shutdown.emplace_back(event.message, *taps->runtime->borrow());
            if (event.message != SHUTDOWN_COMPLETE) return;
            if (const std::shared_ptr<brovand_api::AppState> api = taps->app_state.lock()) {
                run.status_at_shutdown_end = brovand_api::rest::get_status(*api);
                run.cgminer_devs_at_shutdown_end = brovand_api::cgminer::devs_reply(*api).dump();
            }
        };
        // Declared after `capture`, which it forwards to, and destroyed at the end of this block,
        // before the captured events are read.
        StepObserver observer(unit, run, &capture, at_milestone);
        brovand_common::sim::Budget budget;
        budget.handlers = 50'000'000;
        // Bounds a daemon that hangs in shutdown: with stop_after at 60 s the run may take up to
        // 11 minutes of virtual time. The handler limit covers loops in which virtual time does
        // not advance.
        budget.virtual_time = options.stop_after + 10min;
        auto ended = brovand_common::sim::run_until(
            io, *clock,
            driver(seams, &unit, clock, signals, pool.get(), sv2.get(), &pool_side, options, &run, taps), budget);
        // If run_until fails or yields no value, `outcome` stays empty, and the fields below are
        // still filled with what was seen up to then.
        if (ended && *ended) outcome = std::move(**ended);
    }
    run.outcome = std::move(outcome);
    run.at_end = snapshot(unit);
    run.console = std::move(*console);
    run.events = capture.events();
    run.pool_submits = pool_side.submits.load();
    run.pool_valid = pool_side.valid.load();
    run.pool_connected = pool_side.connected.load();
    run.sv2_extended = pool_side.sv2_extended;
    run.pool_duplicates = pool_side.duplicates.load();
    run.wired = taps->wired;
    run.live_events = std::move(taps->live_events);
    run.mining_sync = std::move(taps->mining_sync);
    run.lagged = taps->lagged;
    return run;
}

// Finishes the runtime and names on stderr any task that was still running. Returns true only when
// none was left, so a caller can turn false into a failing exit.
bool finish_sim_runtime(std::unique_ptr<brovand_common::runtime::Runtime>& runtime) {
    const std::vector<std::string> left = brovand_common::runtime::finish_runtime(runtime);
    for (const std::string& name : left) std::fprintf(stderr, "brovand-sim: still running at exit: %s\n", name.c_str());
    return left.empty();
}

}  // namespace brovand_e2e
