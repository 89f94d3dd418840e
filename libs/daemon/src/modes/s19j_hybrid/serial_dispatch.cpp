// The single-chain serial run loop: pool jobs to 88-byte work frames on the
// chain UART, nonce replies back from it, the 5 s status, the guards, the
// frequency-only tuner's commands and windows, then the teardown.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include <brovand/modes/bm1362_work.hpp>
#include <brovand/modes/loop_sources.hpp>
#include <brovand/modes/s19j_hybrid/chain.hpp>
#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/modes/s19j_hybrid/freq_tuner.hpp>
#include <brovand/modes/s19j_hybrid/hard_stop.hpp>
#include <brovand/modes/s19j_hybrid/nonce_match.hpp>
#include <brovand/modes/s19j_hybrid/run_guards.hpp>
#include <brovand/modes/s19j_hybrid/serial_loop_common.hpp>
#include <brovand/modes/s19j_hybrid/status.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_autotuner/config/presets.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/misc.hpp>
#include <brovand_common/select.hpp>
#include <brovand_stratum/work.hpp>

namespace blog = brovand_common::log;
namespace dcmd = brovand_api_types::dispatcher::command;
namespace work = brovand_stratum::work;
using brovand_common::clock::Instant;
using namespace std::chrono_literals;

namespace brovand::s19j_hybrid_mining {

namespace {

struct TunerLink {
    brovand_common::sync::mpsc::Receiver<brovand_api_types::dispatcher::DispatcherCommand> commands;
    brovand_common::sync::mpsc::Sender<brovand_autotuner::chip_stats::ChipStatsSnapshot> stats;
    brovand_common::sync::CancellationToken cancel;
    brovand_common::runtime::JoinHandle<void> task;
    bool commands_open = true;
    std::uint64_t sequence = 0;
    Instant window_start{};
    float last_temp_c = std::numeric_limits<float>::quiet_NaN();
    bool chip_change_logged = false;
};

template <class Ack, class V>
void answer(Ack& ack, V value) {
    if (ack) (void)ack->send(std::move(value));
}

}  // namespace

brovand_common::runtime::Task<brovand_common::Status> run_serial_work_dispatch(SerialDispatchInputs in) {
    HybridLaunch& launch = *in.launch;
    brovand_common::clock::Clock& clock = *launch.clock;
    brovand_hal::HwClock& hw_clock = *launch.hw.clock;
    const auto& config = launch.config;
    auto& chain = *in.chain;

    BROVAND_INFO(TARGET,
                 "=== AM2 SERIAL-WORK-DISPATCH MINING ACTIVE (BM1362 88-byte serial frames over the chain UART; FPGA "
                 "WORK_TX FIFO bypassed) ===",
                 blog::field("chip_count", in.chip_count));

    // The receive tick reads with a 2 ms deadline; a tty left with a read
    // time-out would hold every tick (and the dispatch behind it) for 100 ms.
    if (auto v = chain.set_vtime_zero(); !v) {
        BROVAND_WARN(TARGET, "AM2 serial-dispatch: chain UART reads could not be made non-blocking",
                     blog::display("error", v.error()));
    }
    const Instant start = clock.now();
    std::uint64_t total_work = 0;
    std::uint8_t job_id = 0;
    std::optional<Instant> first_work_at;
    NonceMatcher matcher(log_rx_frames_setting(), config.pool.worker);
    std::vector<std::uint8_t> read_buffer(NonceMatcher::READ_BUFFER);
    std::vector<brovand_stratum::ShareSubmission> found;
    found.reserve(8);
    std::optional<work::StratumJob> current;
    // When a job came after dispatch had paused (the mid-run stall counts
    // from then at the earliest).
    std::optional<Instant> work_resumed_at;
    work::WorkCounter counter;
    HashrateWindow window;
    const std::optional<std::uint8_t> chain_id = chain_id_for_dspic(in.dspic_addr);

    const StallGuards guards = arm_stall_guards(config.mining.am2_no_nonce_timeout_s, false);

    // The frequency-only tuner.
    const bool tuner_opted_in = freq_tuner_opted_in(config.autotuner);
    const auto measurement_period = std::chrono::seconds(std::max<std::uint64_t>(config.autotuner.measurement_window_s, 5));
    std::optional<TunerLink> tuner;
    brovand_common::runtime::TaskScope tuner_scope(co_await boost::asio::this_coro::executor);
    if (tuner_opted_in) {
        const auto derived = derive_freq_only_config(config.autotuner, config.mode.active);
        if (derived.voltage_optimization || derived.dvfs_enabled) {
            BROVAND_ERROR(TARGET,
                          "am2 freq-only autotuner: voltage/DVFS pin REGRESSED — refusing to spawn the tuner (NO live "
                          "am2 voltage this wave). Falling back to the proven static-frequency path.",
                          blog::field("voltage_optimization", derived.voltage_optimization),
                          blog::field("dvfs_enabled", derived.dvfs_enabled));
        } else {
            auto [cmd_tx, cmd_rx] =
                brovand_common::sync::mpsc::channel<brovand_api_types::dispatcher::DispatcherCommand>(TUNER_QUEUE_CAPACITY);
            auto [stats_tx, stats_rx] =
                brovand_common::sync::mpsc::channel<brovand_autotuner::chip_stats::ChipStatsSnapshot>(TUNER_QUEUE_CAPACITY);
            const std::uint16_t nominal = config.mining.frequency_mhz;
            BROVAND_INFO(TARGET,
                         "am2/BM1362 FREQUENCY-ONLY autotuner ENABLED (opted in) — QUIET home objective, NO live "
                         "voltage, chip-count-aware NPS, broadcast-PLL via the proven serial init primitive",
                         blog::field("chip_count", in.chip_count),
                         blog::text("target_mode", brovand_autotuner::tuner::target_mode_name(derived.target_mode)),
                         blog::text("freq_band", freq_band_text(derived)),
                         blog::field("voltage_optimization", derived.voltage_optimization),
                         blog::field("dvfs_enabled", derived.dvfs_enabled), blog::field("nominal_mhz", nominal));
            brovand_autotuner::tuner::TuningChainInfo info;
            info.dspic_fw_byte = in.dspic_fw;
            info.voltage_mv = HYBRID_CHAIN_VOLTAGE_MV;
            info.chip_id = 0x1362;
            info.chain_id = 0;
            info.chip_count = in.chip_count;
            // Its own token, so the loop can stop the engine on every way
            // out (the engine only ends when cancelled).
            brovand_common::sync::CancellationToken tuner_cancel = launch.cancel.child_token();
            FreqTunerInputs ti{derived,
                               nominal,
                               tuner_sku_code(launch.accepted_probes),
                               {info},
                               tuner_cancel,
                               std::move(cmd_tx),
                               std::move(stats_rx),
                               launch.hw.root,
                               launch.clock,
                               in.run_full_tuning};
            TunerLink link{std::move(cmd_rx), std::move(stats_tx), tuner_cancel, {}};
            link.window_start = start;
            link.task = tuner_scope.spawn(freq_only_autotuner_task(std::move(ti)));
            tuner.emplace(std::move(link));
        }
    }

    brovand::modes::TickSchedule dispatch_ticks(start, 10ms);
    brovand::modes::TickSchedule receive_ticks(start, 5ms);
    brovand::modes::TickSchedule status_ticks(start, 5s);
    brovand::modes::TickSchedule supervision_ticks(
        start, std::chrono::milliseconds(std::max<std::uint64_t>(in.supervision_interval_ms, 2000)));
    brovand::modes::TickSchedule measurement_ticks(start, measurement_period);
    const std::uint64_t at3_period_s = std::clamp<std::uint64_t>(config.autotuner.at3_rail_read_interval_s, 15, 120);
    brovand::modes::TickSchedule at3_ticks(start, std::chrono::seconds(at3_period_s));
    bool at3_enabled = false;
    if (tuner_opted_in) {
        const auto env_at3 = brovand_common::env::var("BROVA_AM2_AT3_RAIL_READ");
        at3_enabled = config.autotuner.at3_rail_read || (env_at3 && brovand_autotuner::config::is_truthy(*env_at3));
    }
    if (at3_enabled) {
        BROVAND_INFO(TARGET,
                     "AT-3 quiet-window 0x3A measured-rail read ENABLED (opted in) — READ-ONLY/measure-only, "
                     "parser-safe byte-wise framed path (fw=0x89/0x8A only), feeds AT-1 telemetry tagged `measured`",
                     blog::field("interval_s", at3_period_s), blog::text("pic_addr", hex2(in.dspic_addr)),
                     blog::display("chain_id", debug_opt(chain_id)),
                     blog::display("pic_fw", debug_opt(in.dspic_fw)));
    }

    bool jobs_open = true;
    std::optional<std::string> trip;

    const auto apply_pll = [&](std::uint16_t mhz) { return apply_broadcast_pll(chain, hw_clock, mhz); };

    for (;;) {
        if (launch.cancel.is_cancelled()) {
            BROVAND_INFO(TARGET, "Shutdown requested");
            break;
        }
        auto stop = launch.cancel.cancelled();
        auto job = brovand::modes::next_or_shutdown(&in.jobs, jobs_open, launch.cancel);
        const bool cmds_open = tuner && tuner->commands_open;
        auto command = brovand::modes::next_or_shutdown(tuner ? &tuner->commands : nullptr, cmds_open, launch.cancel);
        Instant due = brovand::modes::earliest(dispatch_ticks, receive_ticks, status_ticks, supervision_ticks);
        if (tuner) due = std::min(due, measurement_ticks.next());
        if (at3_enabled) due = std::min(due, at3_ticks.next());
        auto tick = clock.sleep_until(due);
        auto woke = co_await brovand_common::runtime::select(std::move(stop), std::move(job), std::move(command),
                                                             std::move(tick));
        if (woke.index() == 0) {
            BROVAND_INFO(TARGET, "Shutdown requested");
            break;
        }
        if (woke.index() == 1) {
            auto& got = std::get<1>(woke);
            if (!got) {
                jobs_open = false;
                continue;
            }
            if (got->clean_jobs) {
                BROVAND_INFO(TARGET, "NEW BLOCK — flushing serial work history", blog::text("job_id", got->job_id));
                matcher.flush();
                counter.next_extranonce2 = 0;
                if (brovand_stratum::work::is_pool_switch_flush(*got)) {
                    BROVAND_INFO(TARGET, "Pool switch flush; serial dispatch paused until next notify",
                                 blog::text("job_id", got->job_id));
                    current.reset();
                    continue;
                }
            }
            if (!current) work_resumed_at = clock.now();
            current = std::move(*got);
            continue;
        }
        if (woke.index() == 2) {
            auto& got = std::get<2>(woke);
            if (!got) {
                tuner->commands_open = false;
                continue;
            }
            std::visit(
                [&](auto& c) {
                    using C = std::decay_t<decltype(c)>;
                    if constexpr (std::is_same_v<C, dcmd::SetChipFreq>) {
                        auto r = apply_pll(c.freq_mhz);
                        if (r) {
                            answer(c.ack_tx, brovand_api_types::dispatcher::AckResult<std::uint16_t>(*r));
                        } else {
                            answer(c.ack_tx, brovand_api_types::dispatcher::AckResult<std::uint16_t>(
                                                 std::in_place_index<1>, r.error().to_string()));
                        }
                    } else if constexpr (std::is_same_v<C, dcmd::SetChainFreq>) {
                        auto r = apply_pll(c.freq_mhz);
                        using A = brovand_api_types::dispatcher::AckResult<brovand_api_types::dispatcher::Done>;
                        if (r) {
                            answer(c.ack_tx, A(brovand_api_types::dispatcher::Done{}));
                        } else {
                            answer(c.ack_tx, A(std::in_place_index<1>, r.error().to_string()));
                        }
                    } else if constexpr (std::is_same_v<C, dcmd::SetFrequencyLimit> ||
                                         std::is_same_v<C, dcmd::SetChipFrequencyLimit> ||
                                         std::is_same_v<C, dcmd::PrepareI2cQuietWindow>) {
                        using A = brovand_api_types::dispatcher::AckResult<brovand_api_types::dispatcher::Done>;
                        answer(c.ack_tx, A(brovand_api_types::dispatcher::Done{}));
                    } else if constexpr (std::is_same_v<C, dcmd::UpdateWorkTime>) {
                    } else if constexpr (std::is_same_v<C, dcmd::SetVoltage>) {
                        BROVAND_ERROR(TARGET,
                                      "am2 freq-only autotuner: SetVoltage REFUSED — NO live am2 voltage write this "
                                      "wave (last-line defense-in-depth; the freq-only pin should have prevented this "
                                      "command being emitted at all)");
                        answer(c.ack_tx, brovand_api_types::dispatcher::AckResult<std::uint16_t>(
                                             std::in_place_index<1>, "am2 freq-only: voltage writes are hard-refused"));
                    } else if constexpr (std::is_same_v<C, dcmd::VerifyVoltage>) {
                        BROVAND_WARN(TARGET,
                                     "am2 freq-only autotuner: VerifyVoltage ignored — voltage is never written on "
                                     "this path");
                        answer(c.ack_tx, brovand_api_types::dispatcher::AckResult<std::optional<std::uint16_t>>(
                                             std::optional<std::uint16_t>(0)));
                    } else if constexpr (std::is_same_v<C, dcmd::Barrier>) {
                        answer(c.ack_tx, brovand_api_types::dispatcher::Done{});
                    } else if constexpr (std::is_same_v<C, dcmd::BeginMeasurement>) {
                        matcher.counters().window_nonces = 0;
                        tuner->window_start = clock.now();
                        if (tuner->sequence != std::numeric_limits<std::uint64_t>::max()) ++tuner->sequence;
                        answer(c.ack_tx, std::optional<std::uint64_t>(tuner->sequence));
                    }
                },
                *got);
            continue;
        }

        const Instant now = clock.now();
        if (dispatch_ticks.take(now) && current) {
            work::StratumWork w = work::build_work(counter, *current);
            const auto frame = brovand::modes::bm1362_work_frame(w, job_id);
            if (auto wrote = chain.write_raw(frame); !wrote) {
                BROVAND_WARN(TARGET, "AM2 serial-dispatch: chain UART write failed",
                             blog::display("error", wrote.error()));
            } else {
                const std::uint8_t used = job_id;
                std::string pool_job = total_work < 3 ? w.job_id : std::string();
                matcher.history().record(used, history_entry_from(w));
                job_id = static_cast<std::uint8_t>(job_id + 8);
                ++total_work;
                if (!first_work_at) first_work_at = now;
                if (total_work <= 3) {
                    BROVAND_INFO(TARGET, "AM2 serial WORK #{} sent (88-byte BM1362 frame over chain UART)", total_work,
                                 blog::field("slot", work_slot(used)), blog::text("pool_job", pool_job));
                }
            }
        }
        if (receive_ticks.take(now)) {
            std::size_t got = 0;
            if (auto r = chain.read_raw(read_buffer, read_buffer.size(), 2); r) {
                got = *r;
            } else {
                BROVAND_WARN(TARGET, "AM2 serial-dispatch: chain UART read failed", blog::display("error", r.error()));
            }
            found.clear();
            matcher.feed(std::span<const std::uint8_t>(read_buffer.data(), got), now, found);
            // Most reads cut no share: they start no send task.
            if (!found.empty()) {
                auto sending = send_cut_shares(&in.shares, &found, matcher.counters().shares_submitted,
                                               [](std::uint64_t share_no, std::string nonce) {
                                                   BROVAND_INFO(TARGET, "AM2 serial SHARE #{}", share_no,
                                                                blog::text("nonce", nonce));
                                               });
                if (!co_await std::move(sending)) break;
            }
        }
        if (supervision_ticks.take(now)) {
            if (in.supervision_ticks) in.supervision_ticks->fetch_add(1, std::memory_order_relaxed);
            if (in.thermal) {
                brovand_common::runtime::Task<std::expected<float, std::string>> supervising =
                    supervise_serial_loop(&launch, &*in.thermal, "serial-dispatch",
                                          std::string(FAN_FAULT_TEXT_SERIAL));
                auto sample = co_await std::move(supervising);
                if (!sample) {
                    trip = std::move(sample.error());
                    break;
                }
                const float t = *sample;
                if (env_flag("BROVA_AM2_THERMAL_GRADED_THROTTLE")) {
                    if (auto step = throttle_step(current_chain_freq_mhz().load(), config.mining.frequency_mhz, t,
                                                  in.thermal->hot_temp_c)) {
                        if (auto r = apply_pll(step->target_mhz); r) {
                            current_chain_freq_mhz().store(*r);
                            BROVAND_WARN(TARGET,
                                         "AM2 graded thermal throttle: reduced chain frequency (cut-hash-before-noise; "
                                         "fans NOT raised)",
                                         blog::field("temp_c", t), blog::field("hot_temp_c", in.thermal->hot_temp_c),
                                         blog::field("from_mhz", step->from_mhz), blog::field("to_mhz", *r));
                        } else {
                            BROVAND_WARN(TARGET, "AM2 graded thermal throttle: PLL write failed",
                                         blog::display("error", r.error()));
                        }
                    }
                }
                if (tuner) tuner->last_temp_c = t;
            }
        }
        if (tuner && measurement_ticks.take(now)) {
            brovand_autotuner::chip_stats::ChipStatsSnapshot snap;
            snap.taken_at = now;
            snap.measurement_epoch = tuner->sequence;
            snap.window_s = std::chrono::duration<double>(now - tuner->window_start).count();
            const std::size_t chips = std::max<std::size_t>(in.chip_count, 1);
            snap.nonces.assign(chips, matcher.counters().window_nonces);
            snap.errors.assign(chips, 0);
            if (std::isfinite(tuner->last_temp_c)) {
                snap.board_temp_c = tuner->last_temp_c;
                snap.chip_temp_c = std::vector<float>(chips, tuner->last_temp_c);
            }
            snap.difficulty = 256;
            snap.chain_id = 0;
            if (auto r = tuner->stats.try_send(std::move(snap)); !r) {
                BROVAND_DEBUG(TARGET, "am2 freq-only autotuner: stats channel full, dropping one window");
            }
            matcher.counters().window_nonces = 0;
            tuner->window_start = now;
            if (tuner->sequence != std::numeric_limits<std::uint64_t>::max()) ++tuner->sequence;
        }
        if (at3_enabled && at3_ticks.take(now)) at3_read(in.dspic, chain_id, in.dspic_fw, in.dspic_addr, launch);
        if (status_ticks.take(now)) {
            const auto& c = matcher.counters();
            const std::uint64_t accepted = in.counters ? in.counters->accepted.load(std::memory_order_relaxed) : 0;
            const std::uint64_t rejected = in.counters ? in.counters->rejected.load(std::memory_order_relaxed) : 0;
            const auto rates = window.update(now, start, chip_work_milli(c.unique_nonces));
            const std::optional<Instant> stall_from = stall_counted_from(c.last_nonce_at, work_resumed_at);
            const bool stalled = guards.mid_run_s && current && stall_from &&
                                 now - *stall_from >= std::chrono::seconds(*guards.mid_run_s);
            const bool hashing = !stalled;
            BROVAND_INFO(TARGET, "am2_serial_status", blog::field("total_work", total_work),
                         blog::field("total_rx_frames", c.total_rx_frames), blog::field("total_nonces", c.total_nonces),
                         blog::field("unique_nonces", c.unique_nonces),
                         blog::field("dup_nonces", c.total_nonces > c.unique_nonces ? c.total_nonces - c.unique_nonces : 0),
                         blog::field("crc_errors", c.crc_errors), blog::field("shares_submitted", c.shares_submitted),
                         blog::field("accepted", accepted), blog::field("rejected", rejected),
                         blog::field("nonces_5s", c.nonces_5s), blog::field("hashrate_ghs", rates.average_ghs),
                         blog::text("dspic_addr", hex2(in.dspic_addr)),
                         blog::display("chain_id", chain_id ? std::to_string(*chain_id) : std::string("none")));
            std::vector<brovand_api::ChainState> chains;
            chains.push_back(build_chain_status(launch, in.dspic_addr, in.chip_count, rates.average_ghs,
                                                c.unique_nonces, c.crc_errors, hashing,
                                                in.thermal ? in.thermal->board_temp_c(in.dspic_addr) : std::nullopt));
            const auto telemetry = copy_telemetry(in.telemetry.get());
            static const HybridShareCounters NO_COUNTERS;
            publish_pool_quality_snapshot(launch, in.counters ? *in.counters : NO_COUNTERS, telemetry,
                                          std::move(chains), rates.average_ghs, rates.window_ghs,
                                          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                         now - start)
                                                                         .count()),
                                          hashing);
            matcher.counters().nonces_5s = 0;
            if (guards.no_nonce_s && first_work_at && c.total_nonces == 0 &&
                now - *first_work_at >= std::chrono::seconds(*guards.no_nonce_s)) {
                BROVAND_ERROR(TARGET, "AM2 serial-dispatch no-nonce stall — forcing home hard-stop",
                              blog::field("work_sent", total_work), blog::field("rx_frames", c.total_rx_frames),
                              blog::field("timeout_s", *guards.no_nonce_s));
                hard_stop_and_park_fans(launch.hw.root, config, "serial-dispatch-no-nonce-stall", hw_pause(launch.hw),
                                        launch.power_cut.get());
                launch.cancel.cancel();
                trip = "AM2 serial-dispatch no-nonce stall — forcing home hard-stop";
                break;
            }
            if (stalled) {
                const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *c.last_nonce_at).count();
                BROVAND_ERROR(TARGET,
                              "AM2 serial-dispatch MID-RUN nonce stall (nonces flowed then stopped) — forcing home "
                              "hard-stop",
                              blog::field("work_sent", total_work), blog::field("rx_frames", c.total_rx_frames),
                              blog::field("total_nonces", c.total_nonces), blog::field("last_nonce_age_s", age),
                              blog::field("timeout_s", *guards.mid_run_s));
                hard_stop_and_park_fans(launch.hw.root, config, "serial-dispatch-mid-run-stall", hw_pause(launch.hw),
                                        launch.power_cut.get());
                launch.cancel.cancel();
                trip = "AM2 serial-dispatch MID-RUN nonce stall (nonces flowed then stopped) — forcing home hard-stop";
                break;
            }
        }
    }

    // The engine runs until cancelled: stop it and wait for it on every way
    // out, so no tuner outlives the loop that serves its commands.
    if (tuner) {
        tuner->cancel.cancel();
        tuner->commands.close();
        auto joining = tuner->task.join();
        (void)co_await std::move(joining);
    }
    run_serial_teardown(launch.hw, TeardownTarget{in.dspic, in.dspic_fw, in.dspic_addr});
    const auto& c = matcher.counters();
    BROVAND_INFO(TARGET, "AM2 serial-work-dispatch loop stopped", blog::field("total_work", total_work),
                 blog::field("total_rx_frames", c.total_rx_frames), blog::field("total_nonces", c.total_nonces),
                 blog::field("shares_submitted", c.shares_submitted));
    if (trip) co_return std::unexpected(brovand_common::Error(*trip));
    co_return brovand_common::Status{};
}

}  // namespace brovand::s19j_hybrid_mining
