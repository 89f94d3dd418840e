// The dual-chain serial run loop: two BM1362 chains on their own UARTs,
// served from one task in the order A then B, with guards that trip only
// when neither chain produces.

#include <brovand/modes/s19j_hybrid/dual_chain.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <brovand/modes/bm1362_work.hpp>
#include <brovand/modes/loop_sources.hpp>
#include <brovand/modes/s19j_hybrid/chain.hpp>
#include <brovand/modes/s19j_hybrid/dspic.hpp>
#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/modes/s19j_hybrid/hard_stop.hpp>
#include <brovand/modes/s19j_hybrid/run_guards.hpp>
#include <brovand/modes/s19j_hybrid/serial_loop_common.hpp>
#include <brovand/modes/s19j_hybrid/status.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_stratum/work.hpp>

namespace blog = brovand_common::log;
namespace work = brovand_stratum::work;
using brovand_common::clock::Instant;
using namespace std::chrono_literals;

namespace brovand::s19j_hybrid_mining {

ChainDispatchState new_chain_rx_buffers(std::uint8_t chain_index, std::string worker) {
    return ChainDispatchState{std::nullopt, std::nullopt, 0, NonceMatcher(0, std::move(worker)), chain_index, 0};
}

void reset_dual_chain_dispatch_state(ChainDispatchState& state, work::StratumJob job) {
    if (job.clean_jobs) {
        state.matcher.flush();
        if (brovand_stratum::work::is_pool_switch_flush(job)) {
            state.current_job.reset();
            return;
        }
    }
    state.current_job = std::move(job);
}

std::optional<brovand_asic::drivers::bm1362::WorkFrame> build_dual_chain_work(ChainDispatchState& state,
                                                                             work::WorkCounter& counter,
                                                                             Instant now) {
    if (!state.current_job) return std::nullopt;
    work::StratumWork w = work::build_work(counter, *state.current_job);
    const auto frame = brovand::modes::bm1362_work_frame(w, state.work_id);
    state.matcher.history().record(state.work_id, history_entry_from(w));
    state.work_id = static_cast<std::uint8_t>(state.work_id + 8);
    ++state.work_built;
    if (!state.first_work_at) state.first_work_at = now;
    return frame;
}

void match_chain_nonces(ChainDispatchState& state, std::span<const std::uint8_t> bytes, Instant now,
                        std::vector<brovand_stratum::ShareSubmission>& shares) {
    state.matcher.feed(bytes, now, shares);
}

brovand_common::runtime::Task<brovand_common::Status> run_dual_chain_serial_work_dispatch(DualChainDispatchInputs in) {
    HybridLaunch& launch = *in.launch;
    brovand_common::clock::Clock& clock = *launch.clock;
    brovand_hal::HwClock& hw_clock = *launch.hw.clock;
    const auto& config = launch.config;
    std::array<brovand_hal::serial_chain::SerialChainBackend*, 2> links{in.chain_a.get(), in.chain_b.get()};
    std::array<std::uint8_t, 2> addrs{in.dspic_addr_a, in.dspic_addr_b};
    static constexpr std::array<std::string_view, 2> NAME{"A", "B"};

    BROVAND_INFO(TARGET,
                 "=== AM2 DUAL-CHAIN SERIAL-WORK-DISPATCH MINING ACTIVE (BM1362 88-byte serial frames over TWO chain "
                 "UARTs; FPGA WORK_TX FIFO bypassed) ===",
                 blog::field("chip_count", in.chip_count), blog::text("pic_addr_a", hex2(in.dspic_addr_a)),
                 blog::text("pic_addr_b", hex2(in.dspic_addr_b)));
    std::array<ChainDispatchState, 2> chains{new_chain_rx_buffers(0, config.pool.worker),
                                             new_chain_rx_buffers(1, config.pool.worker)};
    // The receive tick reads each chain with a 2 ms deadline.
    for (std::size_t i = 0; i < 2; ++i) {
        if (auto v = links[i]->set_vtime_zero(); !v) {
            BROVAND_WARN(TARGET, "AM2 dual-chain: chain UART reads could not be made non-blocking",
                         blog::display("error", v.error()), blog::field("chain", i));
        }
    }
    const Instant start = clock.now();
    std::optional<Instant> first_work_at;
    std::array<std::uint64_t, 2> nonces_at_status{0, 0};
    std::array<std::optional<Instant>, 2> last_nonce_at;
    // When a job came after dispatch had paused (the mid-run stall counts
    // from then at the earliest).
    std::optional<Instant> work_resumed_at;
    HashrateWindow window;
    // One extranonce2 sequence for the run: A then B draw from it, so the
    // two chains never hash the same header.
    work::WorkCounter counter;
    std::vector<std::uint8_t> read_buffer(NonceMatcher::READ_BUFFER);
    std::vector<brovand_stratum::ShareSubmission> found;
    found.reserve(8);

    const StallGuards guards = arm_stall_guards(config.mining.am2_no_nonce_timeout_s, true);

    brovand::modes::TickSchedule dispatch_ticks(start, 10ms);
    brovand::modes::TickSchedule receive_ticks(start, 5ms);
    brovand::modes::TickSchedule status_ticks(start, 5s);
    brovand::modes::TickSchedule supervision_ticks(
        start, std::chrono::milliseconds(std::max<std::uint64_t>(in.supervision_interval_ms, 2000)));

    bool jobs_open = true;
    bool stop = false;
    std::optional<std::string> trip;

    while (!stop) {
        if (launch.cancel.is_cancelled()) {
            BROVAND_INFO(TARGET, "Shutdown requested");
            break;
        }
        auto waiting = brovand::modes::next_job_or_tick(
            &in.jobs, &jobs_open, launch.cancel, &clock,
            brovand::modes::earliest(dispatch_ticks, receive_ticks, status_ticks, supervision_ticks));
        brovand::modes::Woken<work::StratumJob> woke = co_await std::move(waiting);
        if (woke.wake == brovand::modes::Wake::Shutdown) {
            BROVAND_INFO(TARGET, "Shutdown requested");
            break;
        }
        if (woke.wake == brovand::modes::Wake::Job) {
            auto& got = woke.job;
            if (!got) continue;
            if (got->clean_jobs) {
                BROVAND_INFO(TARGET, "NEW BLOCK — flushing both chains' serial work history",
                             blog::text("job_id", got->job_id));
                counter.next_extranonce2 = 0;
                if (brovand_stratum::work::is_pool_switch_flush(*got)) {
                    BROVAND_INFO(TARGET, "Pool switch flush; dual-chain dispatch paused until next notify",
                                 blog::text("job_id", got->job_id));
                }
            }
            if (!chains[0].current_job && !chains[1].current_job) work_resumed_at = clock.now();
            reset_dual_chain_dispatch_state(chains[0], *got);
            reset_dual_chain_dispatch_state(chains[1], std::move(*got));
            continue;
        }
        const Instant now = clock.now();
        if (dispatch_ticks.take(now)) {
            for (std::size_t i = 0; i < 2; ++i) {
                auto frame = build_dual_chain_work(chains[i], counter, now);
                if (!frame) continue;
                if (auto wrote = links[i]->write_raw(*frame); wrote) {
                    if (chains[i].work_built < 4) {
                        BROVAND_INFO(TARGET, "AM2 dual-chain WORK #{} sent on chain {}", chains[i].work_built, NAME[i],
                                     blog::field("chain", i));
                    }
                } else if (i == 0) {
                    BROVAND_WARN(TARGET, "AM2 dual-chain: chain-A UART write failed",
                                 blog::display("error", wrote.error()), blog::field("chain", i));
                } else {
                    BROVAND_WARN(TARGET, "AM2 dual-chain: chain-B UART write failed",
                                 blog::display("error", wrote.error()), blog::field("chain", i));
                }
            }
            if (!first_work_at && (chains[0].first_work_at || chains[1].first_work_at)) first_work_at = now;
        }
        if (receive_ticks.take(now)) {
            for (std::size_t i = 0; i < 2 && !stop; ++i) {
                std::size_t got = 0;
                if (auto r = links[i]->read_raw(read_buffer, read_buffer.size(), 2); r) {
                    got = *r;
                } else if (i == 0) {
                    BROVAND_WARN(TARGET, "AM2 dual-chain: chain-A UART read failed", blog::display("error", r.error()),
                                 blog::field("chain", i));
                } else {
                    BROVAND_WARN(TARGET, "AM2 dual-chain: chain-B UART read failed", blog::display("error", r.error()),
                                 blog::field("chain", i));
                }
                found.clear();
                match_chain_nonces(chains[i], std::span<const std::uint8_t>(read_buffer.data(), got), now, found);
                // Most reads cut no share: they start no send task.
                if (found.empty()) continue;
                auto sending = send_cut_shares(&in.shares, &found, chains[i].matcher.counters().shares_submitted,
                                               [i](std::uint64_t share_no, std::string nonce) {
                                                   BROVAND_INFO(TARGET, "AM2 dual-chain SHARE (chain {}) #{}", NAME[i],
                                                                share_no, blog::field("chain", i),
                                                                blog::text("nonce", nonce));
                                               });
                stop = !co_await std::move(sending);
            }
            if (stop) break;
        }
        if (supervision_ticks.take(now)) {
            if (in.supervision_ticks) in.supervision_ticks->fetch_add(1, std::memory_order_relaxed);
            if (in.thermal) {
                brovand_common::runtime::Task<std::expected<float, std::string>> supervising =
                    supervise_serial_loop(&launch, &*in.thermal, "dual-chain", std::string(FAN_FAULT_TEXT_DUAL));
                auto sample = co_await std::move(supervising);
                if (!sample) {
                    trip = std::move(sample.error());
                    break;
                }
                const float t = *sample;
                if (env_flag("BROVA_AM2_THERMAL_GRADED_THROTTLE")) {
                    if (auto step = throttle_step(current_chain_freq_mhz().load(), config.mining.frequency_mhz, t,
                                                  in.thermal->hot_temp_c)) {
                        auto ra = apply_broadcast_pll(*links[0], hw_clock, step->target_mhz);
                        auto rb = apply_broadcast_pll(*links[1], hw_clock, step->target_mhz);
                        if (!ra && !rb) {
                            BROVAND_WARN(TARGET, "AM2 dual-chain graded thermal throttle: PLL write failed on both chains",
                                         blog::display("error_a", ra.error()), blog::display("error_b", rb.error()));
                        } else {
                            const std::uint16_t to = ra ? *ra : *rb;
                            current_chain_freq_mhz().store(to);
                            BROVAND_WARN(TARGET,
                                         "AM2 dual-chain graded thermal throttle: reduced both chains' frequency "
                                         "(cut-hash-before-noise; fans NOT raised)",
                                         blog::field("temp_c", t), blog::field("hot_temp_c", in.thermal->hot_temp_c),
                                         blog::field("from_mhz", step->from_mhz), blog::field("to_mhz", to));
                        }
                    }
                }
            }
        }
        if (status_ticks.take(now)) {
            for (std::size_t i = 0; i < 2; ++i) {
                const std::uint64_t n = chains[i].matcher.counters().total_nonces;
                if (n > nonces_at_status[i]) last_nonce_at[i] = now;
                nonces_at_status[i] = n;
            }
            const auto& ca = chains[0].matcher.counters();
            const auto& cb = chains[1].matcher.counters();
            const std::uint64_t accepted = in.counters ? in.counters->accepted.load(std::memory_order_relaxed) : 0;
            const std::uint64_t rejected = in.counters ? in.counters->rejected.load(std::memory_order_relaxed) : 0;
            const std::uint64_t total_nonces = ca.total_nonces + cb.total_nonces;
            const std::uint64_t unique = ca.unique_nonces + cb.unique_nonces;
            const auto rates = window.update(now, start, chip_work_milli(unique));
            BROVAND_INFO(TARGET, "am2_dual_chain_status",
                         blog::field("total_work", chains[0].work_built + chains[1].work_built),
                         blog::field("chain_a_work", chains[0].work_built),
                         blog::field("chain_b_work", chains[1].work_built),
                         blog::field("total_rx_frames", ca.total_rx_frames + cb.total_rx_frames),
                         blog::field("total_nonces", total_nonces), blog::field("unique_nonces", unique),
                         blog::field("dup_nonces", total_nonces > unique ? total_nonces - unique : 0),
                         blog::field("chain_a_nonces", ca.total_nonces), blog::field("chain_b_nonces", cb.total_nonces),
                         blog::field("chain_a_unique", ca.unique_nonces), blog::field("chain_b_unique", cb.unique_nonces),
                         blog::field("crc_errors", ca.crc_errors + cb.crc_errors),
                         blog::field("shares_submitted", ca.shares_submitted + cb.shares_submitted),
                         blog::field("accepted", accepted), blog::field("rejected", rejected),
                         blog::field("nonces_5s", ca.nonces_5s + cb.nonces_5s),
                         blog::field("hashrate_ghs", rates.average_ghs), blog::text("dspic_addr_a", hex2(addrs[0])),
                         blog::text("dspic_addr_b", hex2(addrs[1])));
            std::vector<brovand_api::ChainState> states;
            bool any_active = false;
            const bool fed = chains[0].current_job || chains[1].current_job;
            for (std::size_t i = 0; i < 2; ++i) {
                const auto& c = chains[i].matcher.counters();
                const std::optional<Instant> from = stall_counted_from(last_nonce_at[i], work_resumed_at);
                const bool active = c.total_nonces == 0 || !guards.mid_run_s || !fed ||
                                    (from && now - *from < std::chrono::seconds(*guards.mid_run_s));
                any_active = any_active || active;
                const double share = rates.average_ghs * static_cast<double>(c.total_nonces) /
                                     static_cast<double>(std::max<std::uint64_t>(total_nonces, 1));
                states.push_back(
                    build_chain_status(launch, addrs[i], in.chip_count, share, c.total_nonces, c.crc_errors, active,
                                       in.thermal ? in.thermal->board_temp_c(addrs[i]) : std::nullopt));
            }
            const auto telemetry = copy_telemetry(in.telemetry.get());
            static const HybridShareCounters NO_COUNTERS;
            publish_pool_quality_snapshot(
                launch, in.counters ? *in.counters : NO_COUNTERS, telemetry, std::move(states), rates.average_ghs,
                rates.window_ghs,
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                any_active);
            chains[0].matcher.counters().nonces_5s = 0;
            chains[1].matcher.counters().nonces_5s = 0;
            if (guards.no_nonce_s && first_work_at && total_nonces == 0 &&
                now - *first_work_at >= std::chrono::seconds(*guards.no_nonce_s)) {
                BROVAND_ERROR(TARGET, "AM2 dual-chain no-nonce stall (NEITHER chain produced a nonce) — forcing home hard-stop",
                              blog::field("work_sent", chains[0].work_built + chains[1].work_built),
                              blog::field("rx_frames", ca.total_rx_frames + cb.total_rx_frames),
                              blog::field("timeout_s", *guards.no_nonce_s));
                hard_stop_and_park_fans(launch.hw.root, config, "dual-chain-no-nonce-stall", hw_pause(launch.hw),
                                        launch.power_cut.get());
                launch.cancel.cancel();
                trip = "AM2 dual-chain no-nonce stall (NEITHER chain produced a nonce) — forcing home hard-stop";
                break;
            }
            if (guards.mid_run_s && total_nonces > 0 && fed) {
                std::optional<Instant> newest = last_nonce_at[0];
                if (last_nonce_at[1] && (!newest || *last_nonce_at[1] > *newest)) newest = last_nonce_at[1];
                newest = stall_counted_from(newest, work_resumed_at);
                if (newest && now - *newest >= std::chrono::seconds(*guards.mid_run_s)) {
                    BROVAND_ERROR(TARGET,
                                  "AM2 dual-chain MID-RUN nonce stall (NEITHER chain stayed active) — forcing home "
                                  "hard-stop",
                                  blog::field("chain_a_nonces", ca.total_nonces),
                                  blog::field("chain_b_nonces", cb.total_nonces),
                                  blog::field("last_nonce_age_s",
                                              std::chrono::duration_cast<std::chrono::seconds>(now - *newest).count()),
                                  blog::field("timeout_s", *guards.mid_run_s));
                    hard_stop_and_park_fans(launch.hw.root, config, "dual-chain-mid-run-stall", hw_pause(launch.hw),
                                            launch.power_cut.get());
                    launch.cancel.cancel();
                    trip = "AM2 dual-chain MID-RUN nonce stall (NEITHER chain stayed active) — forcing home hard-stop";
                    break;
                }
            }
        }
    }

    if (in.dspic) {
        std::vector<std::uint8_t> pics{std::min(addrs[0], addrs[1]), std::max(addrs[0], addrs[1])};
        if (pics[0] == pics[1]) pics.pop_back();
        // The firmware byte was read from chain A's controller.
        disable_pic_voltage_best_effort(*in.dspic, launch.hw.clock, pics, in.dspic_addr_a, in.dspic_fw_known,
                                        in.dspic_fw, "dual-chain-clean-stop");
    }
    const auto& ca = chains[0].matcher.counters();
    const auto& cb = chains[1].matcher.counters();
    BROVAND_INFO(TARGET, "AM2 dual-chain serial-work-dispatch loop stopped",
                 blog::field("total_work", chains[0].work_built + chains[1].work_built),
                 blog::field("total_rx_frames", ca.total_rx_frames + cb.total_rx_frames),
                 blog::field("total_nonces", ca.total_nonces + cb.total_nonces),
                 blog::field("shares_submitted", ca.shares_submitted + cb.shares_submitted));
    if (trip) co_return std::unexpected(brovand_common::Error(*trip));
    co_return brovand_common::Status{};
}

}  // namespace brovand::s19j_hybrid_mining
