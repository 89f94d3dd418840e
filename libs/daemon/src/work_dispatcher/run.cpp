#include <brovand/work_dispatcher/run.hpp>

#include <brovand/work_dispatcher/commands.hpp>
#include <brovand/work_dispatcher/counters.hpp>
#include <brovand/work_dispatcher/inbox.hpp>
#include <brovand/work_dispatcher/job_intake.hpp>
#include <brovand/work_dispatcher/nonce_intake.hpp>
#include <brovand/work_dispatcher/power_cap.hpp>
#include <brovand/work_dispatcher/share_send.hpp>
#include <brovand/work_dispatcher/share_validation.hpp>
#include <brovand/work_dispatcher/stats.hpp>
#include <brovand/work_dispatcher/supervision.hpp>
#include <brovand/work_dispatcher/wall_meter.hpp>
#include <brovand/work_dispatcher/wall_power.hpp>
#include <brovand/work_dispatcher/work_build.hpp>
#include <brovand/work_dispatcher/work_ring.hpp>

#include <brovand_api_types/share_validation.hpp>
#include <brovand_asic/drivers/registry.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

namespace brovand::work_dispatcher {

namespace blog = brovand_common::log;
namespace rt = brovand_common::runtime;
namespace clk = brovand_common::clock;
using brovand_api_types::MiningSyncEventKind;

namespace {

constexpr std::string_view TARGET = "brovand::work_dispatcher";

// The shown entry of chain `chain_id`; null when the state has none.
brovand_api::ChainState* shown_chain(brovand_api::MinerState& state, std::uint8_t chain_id) {
    for (brovand_api::ChainState& chain : state.chains) {
        if (chain.id == chain_id) return &chain;
    }
    return nullptr;
}

constexpr auto DISPATCH_PERIOD = std::chrono::milliseconds(5);
constexpr auto POLL_PERIOD = std::chrono::milliseconds(5);
constexpr auto BURST_PERIOD = std::chrono::milliseconds(250);
constexpr auto POWER_CAP_PERIOD = std::chrono::seconds(5);
constexpr auto SUPERVISION_PERIOD = std::chrono::seconds(5);

// Intensity of a burst event: the count against a full burst.
constexpr std::uint32_t FULL_DISPATCH_BURST = 24;
constexpr std::uint32_t FULL_NONCE_BURST = 64;

std::uint32_t work_id_space_for(std::uint16_t chip_id, std::uint8_t max_shift) {
    if (rolls_by_midstate(chip_id)) return 256;
    return 1u << (16u - max_shift);
}

bool frequency_tables_fit(const FrequencyTables& tables, std::size_t chains) {
    return tables.requested.size() == chains && tables.applied.size() == chains &&
           tables.chain_ceilings.size() == chains && tables.chip_ceilings.size() == chains;
}

// The loop's periodic inputs as one select input: one sleep until the
// earliest is due instead of a branch (and a timer) per interval, which is
// most of what a pass of the loop costs. Every interval that has come due is
// marked; a mark stays until taken, so a tick that a pass did not take is
// still due on the next one.
class Tickers {
public:
    enum Which : std::size_t { Dispatch, Burst, Poll, Autotuner, PowerCap, Supervision, Count };

    Tickers(clk::Clock& clock, std::array<clk::Interval, Count> intervals)
        : m_clock(clock), m_intervals(std::move(intervals)) {}

    [[nodiscard]] rt::Task<void> wait_ready() {
        while (!any_due()) {
            clk::Instant earliest = m_intervals[0].next();
            for (const auto& interval : m_intervals) earliest = std::min(earliest, interval.next());
            co_await m_clock.sleep_until(earliest);
            const clk::Instant now = m_clock.now();
            for (std::size_t i = 0; i < Count; ++i)
                if (m_intervals[i].try_tick(now)) m_due[i] = true;
        }
    }
    bool take(Which which) noexcept { return std::exchange(m_due[which], false); }

private:
    [[nodiscard]] bool any_due() const noexcept {
        return std::find(m_due.begin(), m_due.end(), true) != m_due.end();
    }

    clk::Clock& m_clock;
    std::array<clk::Interval, Count> m_intervals;
    std::array<bool, Count> m_due{};
};

// The dispatcher's whole state; lives in the task's frame.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    explicit Dispatcher(WorkDispatcherParams params)
        : m_p(std::move(params)),
          m_clock(*m_p.clock),
          m_registry(brovand_asic::drivers::build_driver_registry()),
          m_ring(0),
          m_tracker(0, m_clock.now()) {}

    rt::Task<void> run();

private:
    void start_up();
    void on_job(brovand_stratum::work::StratumJob job);
    rt::Task<void> on_ticks(Tickers& ticks);
    void on_dispatch_tick();
    void on_burst_tick();
    rt::Task<void> on_poll_tick();
    void on_autotuner_tick();
    void on_voltage_result(VoltageResult result);
    rt::Task<void> on_command(DispatcherCommand command);
    rt::Task<void> on_power_cap_tick();
    void on_supervision_tick();
    void shut_down();

    [[nodiscard]] CurtailmentContext curtailment_context();
    [[nodiscard]] RuntimeReading runtime_reading() const;
    void publish_runtime(const std::vector<ChainFigures>& figures);
    void statistics(const std::vector<ChainFigures>& figures);
    // Publishes the power reading at the rails now running, its efficiency
    // from `smoothed` (which takes this hashrate) once that has warmed up;
    // gives the estimate and the efficiency it carried.
    std::pair<WallPowerEstimate, double> publish_power(double hashrate_5s, SmoothedHashrate& smoothed);
    // The reading with no hashrate, from an empty average (no efficiency);
    // the average starts again.
    void publish_power_without_hashrate();
    // Every board shown off: the thermal task shows them Sleeping once the
    // sleep's power-down confirmed each rail off, and until a wake begins.
    [[nodiscard]] bool boards_shown_asleep() const;
    // The watt-cap block the interfaces show, from the snapshot just built.
    void publish_watt_cap(const DispatcherSnapshot& snapshot);
    [[nodiscard]] bool paused() const { return m_p.hardware_pause->load(); }
    [[nodiscard]] bool curtailment_flag() const { return m_p.curtailment->load(); }
    [[nodiscard]] std::optional<std::uint32_t> power_cap() const {
        const std::uint32_t target = m_p.power_target_watts ? m_p.power_target_watts->load() : 0;
        return effective_power_cap(m_p.power_cap_watts, target);
    }

    WorkDispatcherParams m_p;
    clk::Clock& m_clock;
    brovand_asic::drivers::DriverRegistry m_registry;
    std::shared_ptr<const brovand_asic::drivers::AsicDriver> m_driver;
    std::size_t m_active_count = 0;
    std::uint8_t m_max_shift = 0;
    std::uint32_t m_work_id_space = 0;
    std::uint16_t m_work_id_mask = 0;
    WorkRing m_ring;
    WorkState m_work;
    DispatcherCounters m_counters;
    IntakeFlags m_intake_flags;
    BurstCounters m_bursts;
    HashrateTracker m_tracker;
    NonceIntake m_nonces;
    PairedIntake m_paired;
    ShareValidator m_validator;
    std::unique_ptr<brovand_autotuner::chip_stats::ChipStats> m_stats;
    // What a nonce's hash must meet to be work of the chips' ticket
    // difficulty, and the hardware errors of each chain position.
    Bytes32 m_ticket_target{};
    std::vector<std::uint64_t> m_chain_hw_errors;
    // The last CRC count read of each chain position.
    std::vector<std::uint64_t> m_crc_errors;
    FrequencyTables m_tables;
    std::unique_ptr<PowerCapState> m_power_cap;
    SmoothedHashrate m_smoothed;
    // Whether a window with hashrate closed since the last one without.
    bool m_hashing_window_seen = false;
    bool m_read_all_chains = false;
    bool m_curtailed = false;
    // The last figure published asleep is the standby one.
    bool m_standby_shown = false;
    bool m_stall_alarm = false;
    bool m_zero_nonce_alarm = false;
    std::uint32_t m_temperature_rotor = 0;
    clk::Instant m_started_at{};
    std::optional<clk::Instant> m_last_nonce_at;
    std::optional<VoltageResultSender> m_voltage_tx;
    Inbox<VoltageResult> m_voltage_results;
    Inbox<brovand_stratum::work::StratumJob> m_jobs;
    Inbox<DispatcherCommand> m_commands;
    // The voltage waits; they live no longer than the task.
    std::unique_ptr<rt::TaskScope> m_waits;
};

void Dispatcher::start_up() {
    BROVAND_INFO(TARGET, "Work dispatcher online — the mining engine that converts pool jobs into bitcoin shares",
                 blog::field("chains", m_p.chains.size()), blog::display("chip_id", fmt::format("0x{:04X}", m_p.chip_id)),
                 blog::text("worker", brovand_common::wallet_mask::mask_middle(m_p.worker)));

    m_driver = m_registry.get(m_p.chip_id);
    if (!m_driver) {
        if (m_p.chip_id != 0)
            BROVAND_ERROR(TARGET, "No chip driver found for ChipID 0x{:04X} — cannot generate ASIC work for unknown chip type",
                          m_p.chip_id, blog::display("chip_id", fmt::format("0x{:04X}", m_p.chip_id)));
        BROVAND_INFO(TARGET,
                     "No ASIC chips active — work dispatcher will accept pool jobs but won't dispatch to hardware. "
                     "Pool connection stays alive for monitoring and API. Plug in hash boards + PSU to start mining.");
    }

    // The active-chain list, the active index of every chain and the widest
    // midstate shift.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> active_list;
    for (DispatchChain& chain : m_p.chains) {
        chain.active_index.reset();
        if (!chain.active) continue;
        chain.active_index = m_active_count++;
        active_list.emplace_back(chain.chain_id, chain.chip_count);
        m_max_shift = std::max(m_max_shift, chain.midstate_shift());
    }

    if (m_driver)
        BROVAND_INFO(TARGET,
                     "Mining pipeline: continuous work feed (FIFO-driven), polling nonces 1000x/sec, {} chip driver "
                     "across {} chain(s)",
                     m_driver->name(), m_active_count, blog::display("driver", m_driver->name()),
                     blog::field("chains", m_active_count));

    m_work_id_space = work_id_space_for(m_p.chip_id, m_max_shift);
    m_work_id_mask = static_cast<std::uint16_t>(m_work_id_space - 1);
    m_ring = WorkRing(m_work_id_space);
    m_tracker = HashrateTracker(m_active_count, m_clock.now());
    m_ticket_target = chip_target(m_p.nonce_difficulty, m_p.pow_scale_bits);
    m_chain_hw_errors.assign(m_p.chains.size(), 0);
    m_read_all_chains = read_all_chains_per_tick_from_env();

    if (m_p.autotuner_stats) {
        m_stats = std::make_unique<brovand_autotuner::chip_stats::ChipStats>(m_clock, active_list);
        const std::uint64_t difficulty = m_p.nonce_difficulty == 0 ? 256 : m_p.nonce_difficulty;
        m_stats->difficulty =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(difficulty, std::numeric_limits<std::uint32_t>::max()));
    }

    m_started_at = m_clock.now();
    if (m_p.frequencies && frequency_tables_fit(*m_p.frequencies, m_p.chains.size())) {
        m_tables = std::move(*m_p.frequencies);
    } else {
        m_tables = FrequencyTables::for_chains(m_p.chains);
    }
    m_p.frequencies.reset();
    m_power_cap = std::make_unique<PowerCapState>(m_p.chains.size());
    auto [voltage_tx, voltage_rx] = brovand_common::sync::mpsc::unbounded_channel<VoltageResult>();
    m_voltage_tx.emplace(std::move(voltage_tx));
    m_voltage_results = Inbox<VoltageResult>(std::move(voltage_rx));
    m_jobs = Inbox<brovand_stratum::work::StratumJob>(std::move(m_p.jobs));
    m_p.jobs.reset();
    m_commands = Inbox<DispatcherCommand>(std::move(m_p.commands));
    m_p.commands.reset();

    if (m_p.power_cap_watts)
        BROVAND_INFO(TARGET, "Power cap enforcement ACTIVE — will throttle if wall power exceeds {}W", *m_p.power_cap_watts,
                     blog::field("cap_watts", *m_p.power_cap_watts));
    BROVAND_INFO(TARGET, "Work ID tracking widened to {} entries (max MIDSTATE_CNT shift={})", m_work_id_space,
                 m_max_shift, blog::field("work_id_space", m_work_id_space),
                 blog::field("max_midstate_shift", m_max_shift));

    // Started while curtailed: already asleep, nothing to flush again.
    m_curtailed = curtailment_flag();
    m_bursts = BurstCounters(m_p.chains.size());
}

rt::Task<void> Dispatcher::run() {
    start_up();

    const rt::Executor executor = co_await boost::asio::this_coro::executor;
    m_waits = std::make_unique<rt::TaskScope>(executor);

    const clk::Instant now = m_clock.now();
    Tickers ticks(m_clock, {
        clk::interval_at(m_clock, now, DISPATCH_PERIOD),
        clk::interval_at(m_clock, now, BURST_PERIOD),
        clk::interval_at(m_clock, now, POLL_PERIOD),
        clk::interval_at(m_clock, now, std::chrono::seconds(std::max<std::uint64_t>(m_p.autotuner_snapshot_secs, 1))),
        clk::interval_at(m_clock, now, POWER_CAP_PERIOD),
        clk::interval_at(m_clock, now, SUPERVISION_PERIOD),
    });

    // One input per pass; select starts its branches from a random one, and a
    // branch that loses keeps what it waited for (a tick stays due, a value
    // stays in its channel). A pass that the ticks win runs every tick that is
    // due, in a fixed order.
    for (;;) {
        // Once shutdown has been asked for (a share send may have ended on
        // it), no other arm runs.
        if (m_p.shutdown.is_cancelled()) break;

        auto shutdown = m_p.shutdown.cancelled();
        auto job = m_jobs.wait_ready();
        auto tick = ticks.wait_ready();
        auto voltage = m_voltage_results.wait_ready();
        auto command = m_commands.wait_ready();
        auto won = co_await rt::select(std::move(shutdown), std::move(job), std::move(tick), std::move(voltage),
                                       std::move(command));

        switch (won.index()) {
            case 0:
                break;
            case 1:
                if (auto value = m_jobs.take()) on_job(std::move(*value));
                continue;
            case 2:
                co_await on_ticks(ticks);
                continue;
            case 3:
                if (auto value = m_voltage_results.take()) on_voltage_result(std::move(*value));
                continue;
            case 4:
                if (auto value = m_commands.take()) {
                    auto arm = on_command(std::move(*value));
                    co_await std::move(arm);
                }
                continue;
            default:
                continue;
        }
        break;
    }

    shut_down();
    m_waits->cancel();
    auto joined = m_waits->join_all();
    co_await std::move(joined);
}

void Dispatcher::on_job(brovand_stratum::work::StratumJob job) {
    const MiningSyncSender* sync = m_p.mining_sync ? &*m_p.mining_sync : nullptr;
    const brovand_hal::led::LedCommandSender* led = m_p.led_commands ? &*m_p.led_commands : nullptr;
    JobIntakeContext ctx{m_clock, m_p.chains, m_ring, m_counters, m_stats.get(), led, sync};
    (void)take_job(std::move(job), m_work, m_intake_flags, ctx);
}

CurtailmentContext Dispatcher::curtailment_context() {
    return CurtailmentContext{m_p.chains, m_ring, m_p.board_temperature_cells, m_p.board_temperature_times, m_tracker,
                              m_clock.now()};
}

rt::Task<void> Dispatcher::on_ticks(Tickers& ticks) {
    // A shutdown asked for by one tick's work ends the pass there.
    const auto stopped = [this] { return m_p.shutdown.is_cancelled(); };
    if (ticks.take(Tickers::Dispatch)) on_dispatch_tick();
    if (stopped()) co_return;
    if (ticks.take(Tickers::Burst)) on_burst_tick();
    if (stopped()) co_return;
    if (ticks.take(Tickers::Poll)) co_await on_poll_tick();
    if (stopped()) co_return;
    if (ticks.take(Tickers::Autotuner)) on_autotuner_tick();
    if (stopped()) co_return;
    if (ticks.take(Tickers::PowerCap)) co_await on_power_cap_tick();
    if (stopped()) co_return;
    if (ticks.take(Tickers::Supervision)) on_supervision_tick();
}

void Dispatcher::on_dispatch_tick() {
    CurtailmentContext curtail = curtailment_context();
    const CurtailmentChange change =
        curtailment_step(curtailment_flag(), m_curtailed, CurtailmentTick::Dispatch, curtail);
    if (is_asleep(change)) return;
    // The boards draw from the moment a wake brings them back: the sleep's
    // figure would otherwise stand until the next snapshot.
    if (change == CurtailmentChange::Woke) {
        m_standby_shown = false;
        publish_power_without_hashrate();
    }
    DispatchContext ctx{m_clock,     m_driver.get(), m_p.chains, m_ring, m_work_id_mask,
                        m_counters, m_bursts,       *m_p.hardware_pause};
    (void)dispatch_tick(m_work, ctx);
}

void Dispatcher::on_burst_tick() {
    // A wake shows the boards waking before it re-energises them: the standby
    // figure goes then, not at the next snapshot. Looked at on this tick (four
    // times a second), not on the dispatch tick's two hundred.
    if (m_curtailed && m_standby_shown && !boards_shown_asleep()) {
        m_standby_shown = false;
        publish_power_without_hashrate();
    }
    const MiningSyncSender* sync = m_p.mining_sync ? &*m_p.mining_sync : nullptr;
    const auto busiest = [this](const std::vector<std::uint32_t>& counts) -> std::optional<std::uint8_t> {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < counts.size(); ++i)
            if (!best || counts[i] >= counts[*best]) best = i;
        if (!best || counts[*best] == 0 || *best >= m_p.chains.size()) return std::nullopt;
        return m_p.chains[*best].chain_id;
    };
    const auto burst = [&](MiningSyncEventKind kind, std::uint32_t count, std::uint32_t full,
                           const std::vector<std::uint32_t>& per_chain) {
        MiningSyncEvent event;
        event.kind = kind;
        event.chain_id = busiest(per_chain);
        event.job_id = m_work.current_job ? std::optional<std::string>(m_work.current_job->job_id) : std::nullopt;
        event.target_difficulty = target_difficulty_of(m_counters.pool_difficulty);
        event.intensity = static_cast<float>(std::min(count, full)) / static_cast<float>(full);
        event.count = count;
        event.details = {
            {"dispatch_queue_depth", std::uint64_t{m_jobs.depth()}},
            {"work_ring_occupancy", std::uint64_t{m_ring.occupied()}},
            {"stale_nonce_drops_total", m_counters.stale_nonces},
            {"unsupported_version_drops_total", m_counters.unsupported_version_drops},
            {"local_validation_drops_total", m_counters.local_validation_drops()},
        };
        publish_mining_sync(sync, m_clock, event);
    };
    if (m_bursts.dispatches > 0) {
        burst(MiningSyncEventKind::DispatchBurst, m_bursts.dispatches, FULL_DISPATCH_BURST, m_bursts.chain_dispatches);
        m_bursts.dispatches = 0;
        std::fill(m_bursts.chain_dispatches.begin(), m_bursts.chain_dispatches.end(), 0);
    }
    if (m_bursts.nonces > 0) {
        burst(MiningSyncEventKind::NonceBurst, m_bursts.nonces, FULL_NONCE_BURST, m_bursts.chain_nonces);
        m_bursts.nonces = 0;
        std::fill(m_bursts.chain_nonces.begin(), m_bursts.chain_nonces.end(), 0);
    }
}

rt::Task<void> Dispatcher::on_poll_tick() {
    if (curtailment_flag() || paused() || !m_driver) co_return;
    const std::uint64_t window = stale_window(m_work_id_space, m_p.stale_age_divisor);
    for (std::size_t position = 0; position < m_p.chains.size(); ++position) {
        const DispatchChain& chain = m_p.chains[position];
        if (!chain.active) continue;
        if (paused()) co_return;
        m_paired.begin_chain(m_nonces);
        // Past enough nonces the pass yields after a share, once the nonce
        // read beside the last one is judged too.
        bool yield = false;
        for (;;) {
            if (yield && !m_paired.holding()) break;
            NonceIntakeContext ctx{*m_driver,     m_ring,      m_counters,     m_tracker,
                                   m_bursts,      m_stats.get(), *m_p.hardware_pause, m_clock,
                                   m_started_at,  m_last_nonce_at, m_work.generation, window,
                                   &m_chain_hw_errors};
            const HashedNonce* step = m_paired.next(m_nonces, chain, position, ctx);
            if (step == nullptr) break;
            const HashedNonce& hashed = *step;
            const FreshNonce& fresh = hashed.fresh;

            ShareContext share_ctx{m_counters,        m_p.local_rejects.get(), m_clock,          m_started_at,
                                   m_work.generation, m_p.worker,             &m_tracker,        m_stats.get(),
                                   &m_ticket_target,  &m_chain_hw_errors,     position};
            std::optional<ShareSubmission> share = m_validator.validate(fresh, chain, share_ctx, hashed.check);
            if (!share) continue;
            // The send may wait on the pool client: the rejects found before
            // the share are listed now, not after it.
            m_validator.flush_local_rejects();

            ShareSendOutcome outcome = ShareSendOutcome::Closed;
            if (m_p.shares) {
                ShareSubmission sent = *share;
                auto send = send_share(*m_p.shares, std::move(sent), m_p.shutdown);
                outcome = co_await std::move(send);
            }
            if (outcome == ShareSendOutcome::Accepted) {
                m_validator.on_accepted(fresh, chain, *share, m_counters);
                yield = m_nonces.pass_nonces() > PASS_NONCES_BEFORE_YIELD;
                continue;
            }
            if (outcome == ShareSendOutcome::Closed) {
                ShareValidator::on_closed();
                // A nonce already read from the FIFO is still judged and
                // counted; a share it gives has nowhere to go.
                if (const HashedNonce* held = m_paired.take_held())
                    (void)m_validator.validate(held->fresh, chain, share_ctx, held->check);
                break;
            }
            // Shutdown while the pool client was not reading: the share is
            // dropped and the loop leaves through its shutdown arm.
            co_return;
        }
        m_validator.flush_local_rejects();
    }
}

void Dispatcher::on_autotuner_tick() {
    if (!m_stats) return;
    AutotunerStatsTick tick{m_clock,
                            m_p.chains,
                            m_p.board_temperature_times,
                            m_p.daemon_start,
                            m_p.die_temp_fallback.get(),
                            m_p.autotuner_snapshot_secs};
    if (const auto metered = fresh_wall_meter_reading(m_p.wall_meter, m_clock.now())) tick.measured_wall_w = metered->watts;
    tick.board_temperature_cells = m_p.board_temperature_cells;
    (void)run_autotuner_stats_tick(tick, m_stats.get(), m_p.autotuner_stats ? &*m_p.autotuner_stats : nullptr);
}

void Dispatcher::on_voltage_result(VoltageResult result) { apply_voltage_result(std::move(result), m_p.chains); }

rt::Task<void> Dispatcher::on_command(DispatcherCommand command) {
    // Frequency commands call the chip driver, which blocks: off the reactor,
    // while the loop waits. The job keeps the dispatcher alive should the
    // task itself be dropped meanwhile.
    auto job = [self = shared_from_this(), command = std::move(command)]() mutable {
        CommandContext ctx{self->m_driver.get(),
                           self->m_tables,
                           self->m_p.chains,
                           *self->m_p.hardware_pause,
                           self->m_p.voltage_requests ? &*self->m_p.voltage_requests : nullptr,
                           self->m_stats.get()};
        return apply_command(std::move(command), ctx);
    };
    auto applied = co_await rt::run_blocking(std::move(job));
    if (!applied || !*applied || !m_voltage_tx) co_return;
    // An accepted voltage request waits for the worker's reply outside the
    // loop and reports back on the voltage result channel.
    auto wait = await_runtime_voltage(std::move(**applied), &m_clock, *m_voltage_tx);
    (void)m_waits->spawn(std::move(wait));
}

rt::Task<void> Dispatcher::on_power_cap_tick() {
    const std::optional<std::uint32_t> cap = power_cap();
    if (curtailment_flag()) co_return;
    // Without a cap the tick only lifts what a cap no longer in force left.
    if (!cap && !power_cap_ceiling_held(m_tables, m_p.chains.size())) co_return;
    // A reduction applies frequencies through the chip driver, which blocks.
    std::optional<double> metered;
    if (const auto reading = fresh_wall_meter_reading(m_p.wall_meter, m_clock.now())) metered = reading->watts;
    auto job = [self = shared_from_this(), reading = runtime_reading(), cap, metered] {
        PowerCapContext ctx{cap, self->m_driver.get(), self->m_tables, self->m_p.chains};
        const PowerCapEstimateInputs inputs{self->m_p.chip_id,          self->m_p.psu_efficiency,
                                            *self->m_p.power_calibration, self->m_tracker.hashrate_5s(),
                                            reading,                      self->m_clock,
                                            metered};
        (void)power_cap_tick(*self->m_power_cap, ctx, self->curtailment_flag(), inputs);
    };
    (void)co_await rt::run_blocking(std::move(job));
}

bool Dispatcher::boards_shown_asleep() const {
    if (!m_p.runtime_state) return true;
    const auto state = m_p.runtime_state->borrow();
    // A board shown Disabled has its rail confirmed off (or its supply lost);
    // one with a reason was left off before the sleep, which keeps its
    // status.
    return std::ranges::all_of(state->chains, [](const brovand_api::ChainState& chain) {
        return chain.status == brovand_api::CHAIN_SLEEPING || chain.status == brovand_api::CHAIN_DISABLED ||
               chain.reason.has_value();
    });
}

RuntimeReading Dispatcher::runtime_reading() const {
    RuntimeReading reading;
    if (!m_p.runtime_state) return reading;
    const auto state = m_p.runtime_state->borrow();
    for (const brovand_api::ChainState& chain : state->chains) reading.chain_temps_c.push_back(chain.temp_c.value_or(0.0F));
    reading.fan_pwm_pct = state->fans.pwm_percent;
    reading.fan_rpm = state->fans.rpm;
    reading.accepted_shares = state->accepted;
    reading.rejected_shares = state->rejected;
    return reading;
}

void Dispatcher::on_supervision_tick() {
    const clk::Instant now = m_clock.now();

    // 1. Curtailment.
    CurtailmentContext curtail = curtailment_context();
    const CurtailmentChange change =
        curtailment_step(curtailment_flag(), m_curtailed, CurtailmentTick::Supervision, curtail);
    if (is_asleep(change)) {
        // Asleep: no work in any window, the mean included, as for a board
        // the thermal protection holds off; the tracker keeps its own count,
        // so the windows come back at the wake.
        if (m_p.runtime_state) m_p.runtime_state->send_modify(brovand_api::clear_hashrates);
        if (!boards_shown_asleep()) {
            // The sleep's power-down still runs, did not complete, or a wake
            // re-energises the boards: they may draw, so the model follows
            // them rather than the standby figure.
            m_standby_shown = false;
            publish_power_without_hashrate();
            return;
        }
        m_standby_shown = true;
        const std::optional<std::uint32_t> cap = power_cap();
        const DispatcherSnapshot asleep = low_power_snapshot(cap, m_active_count, m_clock.wall_now());
        // The cap is measured against what the unit draws asleep, not the
        // figure the last tick awake left behind.
        if (cap) publish_watt_cap(asleep);
        if (m_p.wall_power) (void)m_p.wall_power->send_replace(wall_power_reading(asleep));
        if (m_p.snapshots) (void)m_p.snapshots->send_replace(asleep);
        return;
    }

    // 2. Tracker.
    (void)m_tracker.update(now, m_p.nonce_difficulty);
    // 3. Stall.
    (void)nonce_stall_check(m_stall_alarm, m_last_nonce_at, now, m_counters.nonces_received, m_p.chains);
    // 4. Board temperatures.
    const TemperaturePoll poll{m_driver.get(),
                               m_p.skip_board_temperature,
                               m_read_all_chains,
                               *m_p.hardware_pause,
                               m_p.chains,
                               m_p.board_temperature_cells,
                               m_p.board_temperature_times,
                               m_p.daemon_start,
                               now,
                               m_stats.get()};
    const std::vector<TemperatureReading> readings = poll_board_temperatures(m_temperature_rotor, poll);
    if (m_p.runtime_state && !readings.empty())
        m_p.runtime_state->send_modify([this, &readings](brovand_api::MinerState& state) {
            for (const TemperatureReading& r : readings) {
                if (r.position >= m_p.chains.size()) continue;
                if (brovand_api::ChainState* chain = shown_chain(state, m_p.chains[r.position].chain_id)) {
                    chain->temp_c = r.temp_c;
                }
            }
        });

    // 5. Runtime state.
    const std::vector<ChainFigures> figures = chain_figures(m_p.chains, m_tracker, paused());
    publish_runtime(figures);

    // 6. Statistics, or the checks for work that brings nothing back.
    if (m_tracker.hashrate_5s() > 0.0) {
        statistics(figures);
    } else {
        // No hashrate (work gone, boards switched off or just back, a wake
        // included): the reading still follows the rails, or a restart's
        // boards would show the figure of their power-down until the chips'
        // first hashrate.
        publish_power_without_hashrate();
        const ZeroNonceCheck check{m_work.current_job.has_value(), m_counters.work_dispatched,
                                   m_counters.nonces_received, m_started_at, now, m_p.chains};
        (void)zero_nonce_checks(m_zero_nonce_alarm, check);
    }
}

void Dispatcher::publish_runtime(const std::vector<ChainFigures>& figures) {
    if (!m_p.runtime_state) return;
    const std::uint64_t now_s = whole_seconds_since(m_p.daemon_start, m_clock.now());
    std::vector<RunningFrequency> running = running_frequencies(m_tables, m_p.chains);
    m_p.runtime_state->send_modify([&](brovand_api::MinerState& state) {
        if (m_crc_errors.size() < m_p.chains.size()) m_crc_errors.resize(m_p.chains.size(), 0);
        // The state lists every chain of the board, mined or left off; the
        // dispatcher only those it mines: each figure goes to its chain id.
        // A chain whose board the thermal protection holds off shows no
        // hashrate while the averages still fade.
        bool any_live = m_p.chains.empty();
        for (std::size_t i = 0; i < m_p.chains.size(); ++i) {
            brovand_api::ChainState* shown = shown_chain(state, m_p.chains[i].chain_id);
            if (shown == nullptr) continue;
            brovand_api::ChainState& chain = *shown;
            if (const auto& applied = m_p.chains[i].applied_mv_cell) {
                if (const std::uint32_t mv = applied->exchange(0, std::memory_order_acq_rel); mv != 0) {
                    m_p.chains[i].voltage_mv = static_cast<std::uint16_t>(mv);
                }
            }
            // What the chips run after every ceiling, not the start-up value.
            if (i < running.size()) {
                chain.frequency_mhz = running[i].mean_mhz;
                chain.chip_frequency_mhz = std::move(running[i].chip_mhz);
                chain.frequency_limited_by = std::move(running[i].limited_by);
                chain.frequency_source = brovand_api::FREQUENCY_DISPATCHER_APPLIED;
            }
            m_p.chains[i].board_off = chain.status == brovand_api::CHAIN_DISABLED;
            if (m_p.chains[i].board_off) {
                chain.hashrate_ghs = 0.0;
                if (chain.windows) chain.windows = brovand_api::HashrateWindows{};
                continue;
            }
            any_live = true;
            // The set-point the voltage results left on the chain record.
            if (m_p.chains[i].voltage_mv != 0) chain.voltage_mv = m_p.chains[i].voltage_mv;
            if (i < figures.size()) {
                if (figures[i].hashrate_ghs) chain.hashrate_ghs = *figures[i].hashrate_ghs;
                if (figures[i].windows) chain.windows = figures[i].windows;
                // The FPGA's CRC count while it can be read, plus the
                // nonces the chain's chips got wrong.
                if (figures[i].crc_errors) m_crc_errors[i] = *figures[i].crc_errors;
                const std::uint64_t hw = i < m_chain_hw_errors.size() ? m_chain_hw_errors[i] : 0;
                chain.errors = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(m_crc_errors[i] + hw, std::numeric_limits<std::uint32_t>::max()));
                const auto& k = i < m_p.chains.size() ? m_p.chains[i].active_index : std::nullopt;
                if (k && *k < m_tracker.chain_total_nonces().size()) chain.nonces = m_tracker.chain_total_nonces()[*k];
            }
            const std::uint32_t stamp =
                i < m_p.board_temperature_times.size() && m_p.board_temperature_times[i]
                    ? m_p.board_temperature_times[i]->load()
                    : 0;
            chain.temp_c = shown_temperature(chain.temp_c, stamp, now_s);
        }
        state.hashrate_ghs = any_live ? m_tracker.hashrate_avg() : 0.0;
        state.hashrate_5s_ghs = any_live ? m_tracker.hashrate_5s() : 0.0;
        state.windows = any_live ? brovand_api::HashrateWindows{.m1_ghs = m_tracker.hashrate_1m(),
                                                                .m5_ghs = m_tracker.hashrate_5m(),
                                                                .m15_ghs = m_tracker.hashrate_15m(),
                                                                .mean_ghs = m_tracker.hashrate_mean()}
                                 : brovand_api::HashrateWindows{};
    });
}

std::pair<WallPowerEstimate, double> Dispatcher::publish_power(double hashrate_5s, SmoothedHashrate& smoothed) {
    const RuntimeReading reading = runtime_reading();
    WallPowerEstimate estimate =
        estimate_wall_power(m_p.chip_id, m_p.psu_efficiency, *m_p.power_calibration, m_p.chains, m_tables.applied,
                            hashrate_5s / 1000.0, reading, m_clock);
    // A meter's fresh reading is the unit's power; the model stands in for
    // it only while there is none.
    if (const auto metered = fresh_wall_meter_reading(m_p.wall_meter, m_clock.now()))
        apply_wall_meter_reading(estimate.estimate, *metered, m_p.psu_efficiency, hashrate_5s / 1000.0);
    const std::optional<std::uint32_t> cap_in_force = power_cap();
    DispatcherSnapshot snapshot = build_dispatcher_snapshot(estimate.estimate, cap_in_force,
                                                            chain_limiter_reports(m_tables, m_p.chains), smoothed,
                                                            hashrate_5s);
    // While the average warms up it still lags the chips' ramp, and the
    // figure would read up to twice the real one: none is published.
    if (snapshot.warming_up) snapshot.efficiency_jth = 0.0;
    const double efficiency = snapshot.efficiency_jth;
    if (cap_in_force) publish_watt_cap(snapshot);
    if (m_p.wall_power) {
        brovand_api::LivePowerState live = wall_power_reading(snapshot);
        // The floor as the cap judges it: on the model scaled up to the
        // meter's reading over it.
        PowerCapEstimateInputs inputs{m_p.chip_id, m_p.psu_efficiency, *m_p.power_calibration, hashrate_5s,
                                      reading,     m_clock};
        inputs.meter_scale = m_power_cap->meter_ratio.value_or(1.0);
        const PowerCapFloor floor = power_cap_floor(m_p.chains, m_tables.applied, inputs);
        live.floor_wall_watts = floor.wall_watts;
        live.floor_frequency_mhz = floor.frequency_mhz;
        (void)m_p.wall_power->send_replace(std::move(live));
    }
    if (m_p.snapshots) (void)m_p.snapshots->send_replace(std::move(snapshot));
    return {std::move(estimate), efficiency};
}

void Dispatcher::publish_power_without_hashrate() {
    SmoothedHashrate none;
    (void)publish_power(0.0, none);
    m_smoothed = SmoothedHashrate{};
    m_hashing_window_seen = false;
}

void Dispatcher::publish_watt_cap(const DispatcherSnapshot& snapshot) {
    if (!m_p.runtime_state) return;
    const brovand_api::PowerCapState cap{.cap_watts = snapshot.cap_watts,
                                         .headroom_watts = snapshot.headroom_watts,
                                         .overage_watts = snapshot.overage_watts,
                                         .utilization_pct = snapshot.utilization_pct,
                                         .throttling = snapshot.throttling.value_or(false)};
    m_p.runtime_state->send_modify([&cap](brovand_api::MinerState& state) { state.watt_cap = cap; });
}

void Dispatcher::statistics(const std::vector<ChainFigures>& figures) {
    const double hashrate_5s = m_tracker.hashrate_5s();
    // The first window with hashrate after none (the start, a wake, work
    // back after an outage) began before the chips hashed: its rate is a
    // fraction of the unit's, and an average seeded with it would show an
    // efficiency many times the real one for the next minute. That window
    // goes into an average of its own, which shows no efficiency while it
    // warms up; the unit's average starts after it.
    const bool first_window = !std::exchange(m_hashing_window_seen, true);
    SmoothedHashrate left_out;
    const auto [estimate, efficiency] = publish_power(hashrate_5s, first_window ? left_out : m_smoothed);

    std::uint64_t chain_errors = 0;
    if (!paused())
        for (const DispatchChain& chain : m_p.chains) chain_errors += read_crc_errors(chain);
    const double seconds = std::chrono::duration<double>(m_clock.now() - m_started_at).count();
    PeriodicReport report;
    report.hashrate_5s_ghs = hashrate_5s;
    report.hashrate_avg_ghs = m_tracker.hashrate_avg();
    report.total_nonces = m_tracker.total_nonces();
    report.work_rate_per_sec = work_rate(m_counters.work_dispatched, seconds);
    report.pool_accepted = estimate.accepted_shares;
    report.pool_rejected = estimate.rejected_shares;
    report.chain_errors = chain_errors;
    report.board_watts = estimate.estimate.board_watts;
    report.wall_watts = estimate.estimate.wall_watts;
    report.efficiency_jth = efficiency;
    report.chains_mining = m_active_count;
    report.freq_avgs = freq_avgs(m_p.chains, m_tables.applied);
    log_periodic_report(report, m_counters);
    log_chain_hashrates(m_p.chains, figures);
}

void Dispatcher::shut_down() {
    BROVAND_INFO(TARGET, "Work dispatcher stopping");
    // No work from here on: what the API shows while the boards power down
    // hashes nothing, as while asleep; written by the only writer of these
    // figures, nothing publishes them again afterwards. Nor is a reading
    // taken any more: the interfaces fall back to the model over the chains
    // still powered, which follows each board as its rail goes off, and the
    // cap has no reading to be measured against.
    if (m_p.runtime_state) {
        m_p.runtime_state->send_modify([](brovand_api::MinerState& state) {
            brovand_api::clear_hashrates(state);
            state.watt_cap.reset();
        });
    }
    if (m_p.wall_power) (void)m_p.wall_power->send_replace(brovand_api::LivePowerState{});
    // The session's count: a curtailment wake starts the tracker afresh.
    log_final_report(m_counters, m_counters.total_nonces);
}

}  // namespace

rt::Task<void> run(WorkDispatcherParams params) {
    BROVAND_ASSERT(params.clock != nullptr);
    auto dispatcher = std::make_shared<Dispatcher>(std::move(params));
    auto body = dispatcher->run();
    co_await std::move(body);
}

}  // namespace brovand::work_dispatcher
