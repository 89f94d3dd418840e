#include <brovand/modes/beaglebone/mining_loop.hpp>

#include <brovand/modes/default/router_config.hpp>
#include <brovand/modes/default/tasks/pool_state.hpp>
#include <brovand/modes/beaglebone/chain_init.hpp>
#include <brovand/modes/beaglebone/codecs.hpp>
#include <brovand/modes/beaglebone/events.hpp>
#include <brovand/modes/beaglebone/pool_events.hpp>
#include <brovand/modes/beaglebone/share_difficulty.hpp>
#include <brovand/modes/beaglebone/thermal_supervisor.hpp>
#include <brovand_stratum/stratum_router.hpp>

#include "fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace brovand::am3_bb_mining {

namespace {
namespace work = brovand_stratum::work;
using brovand_stratum::ShareSubmission;
using brovand_stratum::StratumEvent;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view SKIP_THERMAL = "BROVA_AM3_BB_SKIP_THERMAL_SUPERVISOR";
constexpr std::string_view DISABLE_FAN_PID = "BROVA_AM3_BB_DISABLE_FAN_PID";
constexpr std::string_view ASSUME_JOB_FLAGS = "BROVA_AM3_BB_ASSUME_JOB_RESPONSE_FLAGS";
constexpr std::size_t NOISY_LOG_LIMIT = 8;
// The mining-sync stream of the pool-state task: nobody reads it here.
constexpr std::size_t MINING_SYNC_CAPACITY = 16;

std::string lower_hex32(std::uint32_t v) { return fmt::format("{:08x}", v); }

std::uint64_t whole_seconds(brovand_hal::HwClock::Duration d) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration_cast<seconds>(d).count()));
}

using Counters = events::LoopCounters;

// Why a cycle (or a share hand-off inside it) ends the loop.
enum class Exit : std::uint8_t { None, Shutdown, JobsClosed, SharesClosed };

class MiningLoop {
public:
    MiningLoop(MiningLoopInputs& in, WorkCodec codec, std::optional<Am3BbThermalSupervisor> supervisor,
               std::optional<FanPid> pid, std::uint64_t poll_ms, brovand_common::sync::mpsc::Receiver<work::StratumJob> jobs,
               brovand_common::sync::mpsc::Sender<ShareSubmission> shares)
        : m_in(in), m_t(*in.transport), m_clock(*in.clock), m_codec(codec), m_supervisor(std::move(supervisor)),
          m_pid(std::move(pid)), m_poll(milliseconds(poll_ms)), m_jobs(std::move(jobs)), m_shares(std::move(shares)),
          m_tick(microseconds(mining_tick_us(m_t.dispatch_interval_us(), m_t.chain_count()))) {
        const auto now = m_clock.now();
        m_start = m_last_summary = m_last_thermal = m_last_dispatch = m_last_publish = now;
        m_dedup.reserve(DEDUP_MAX_KEYS + 1);
        m_chain_shares.assign(m_t.chain_count(), 0);
        // The first status period may come before the first thermal poll:
        // it shows the fans turning, not an empty list.
        if (m_in.fan) m_last_rpms = m_in.fan->fan_rpms();
    }

    brovand_common::Status run() {
        if (m_in.cancel.is_cancelled()) return shutdown_exit();
        // The boards are powered from here: the API lists them at once, so a
        // stop within the first status period shows them switched off rather
        // than a unit with no chains at all.
        publish(m_clock.now());
        while (true) {
            if (m_in.liveness) m_in.liveness->fetch_add(1);
            if (auto polled = thermal_poll_if_due(); !polled) return polled;
            if (!take_jobs()) {
                events::job_channel_closed();
                return {};
            }
            dispatch_if_due();
            auto received = m_codec == WorkCodec::Serial88 ? receive_serial88() : receive_asic86();
            if (!received) return std::unexpected(std::move(received.error()));
            if (*received == Exit::Shutdown) return shutdown_exit();
            if (*received == Exit::SharesClosed) return {};
            summary_if_due();
            publish_if_due();
            m_clock.sleep(m_tick);
            if (m_in.cancel.is_cancelled()) return shutdown_exit();
        }
    }

private:
    brovand_common::Status shutdown_exit() {
        events::mining_loop_shutdown(whole_seconds(m_clock.now() - m_start), work_codec_name(m_codec), m_c);
        return {};
    }

    brovand_common::Status thermal_poll_if_due() {
        if (!m_supervisor && !m_in.fan) return {};
        const auto now = m_clock.now();
        if (now - m_last_thermal < m_poll) return {};
        m_last_thermal = now;
        if (m_in.fan) m_last_rpms = m_in.fan->fan_rpms();
        if (m_supervisor) {
            auto sample = m_supervisor->sample("runtime");
            // No fresh hash-board reading (a bridged poll, or the refusal
            // that ends the run): the fans cool at the cap meanwhile.
            const bool blind =
                !sample || m_supervisor->consecutive_misses() > 0 || m_supervisor->board_misses() > 0;
            if (blind && m_in.fan) {
                const std::uint8_t cap = fan_pwm_cap(m_in.config.thermal.fan_max_pwm);
                m_in.fan->set_pwm(cap);
                if (m_pid) m_pid->pwm = cap;
            }
            if (!sample) {
                if (const std::optional<float> hot = m_supervisor->dangerous_reading(); hot && m_in.alerts) {
                    // A full or closed queue loses the notice, not the stop.
                    (void)m_in.alerts->try_send(brovand::daemon::alert::EmergencyShutdown{*hot, 0});
                }
                return std::unexpected(std::move(sample.error()));
            }
            if (sample->samples > 0 && std::isfinite(sample->max_temp_c)) m_board_temp_c = sample->max_temp_c;
            if (m_pid && !blind && sample->samples > 0) {
                if (auto pwm = m_pid->step(sample->max_temp_c, m_in.config.thermal.target_temp_c,
                                           m_in.config.thermal.dangerous_temp_c)) {
                    m_in.fan->set_pwm(*pwm);
                }
            }
        }
        // A stalled fan ends the run: the entry's teardown takes the rails
        // off, as it does for a dangerous temperature.
        if (m_in.fan) {
            if (auto stalled = m_fans.poll(m_last_rpms, m_in.fan->current_pwm_percent())) {
                if (m_in.alerts) (void)m_in.alerts->try_send(brovand::daemon::alert::FanFailure{0});
                return brovand_common::fail(std::move(*stalled));
            }
        }
        return {};
    }

    // False when the job queue is closed.
    bool take_jobs() {
        while (true) {
            auto got = m_jobs.try_recv();
            if (!got) return got.error().kind != brovand_common::sync::mpsc::TryRecvError::Kind::disconnected;
            work::StratumJob job = std::move(*got);
            if (job.clean_jobs) {
                events::new_block(job.job_id);
                m_counter.next_extranonce2 = 0;
                for (ChainDispatchState& s : m_t.dispatch_states()) {
                    for (auto& pair : s.ring) pair.first = 0;
                    s.ring_index = 0;
                }
                m_dedup.clear();
                m_history.clear();
                if (is_pool_switch_flush(job)) {
                    events::pool_switch_flush(job.job_id);
                    m_job.reset();
                    continue;
                }
            }
            m_job = std::move(job);
        }
    }

    void dispatch_if_due() {
        const auto now = m_clock.now();
        if (now - m_last_dispatch < m_tick) return;
        m_last_dispatch = now;
        if (!m_job) return;
        m_counter.version_mask = m_job->version_mask;
        const work::StratumWork w = work::build_work(m_counter, *m_job);
        const std::size_t chains = m_t.chain_count();
        const std::size_t chain = std::size_t{m_dispatch_counter} % std::max<std::size_t>(chains, 1);
        ++m_dispatch_counter;
        if (chain >= chains) {
            events::dispatch_chain_out_of_range(chain);
            return;
        }
        ChainDispatchState& state = m_t.dispatch_states()[chain];
        const auto now_us = static_cast<std::uint64_t>(duration_cast<microseconds>(now.time_since_epoch()).count());
        if (state.dispatched && now_us - state.last_dispatch_us < m_t.dispatch_interval_us()) return;
        DispatchOutcome outcome = DispatchOutcome::WriteFailed;
        if (m_codec == WorkCodec::Serial88) {
            const Serial88Frame frame = encode_serial88_work(w, m_job_id);
            outcome = m_t.send_raw(chain, frame);
        } else {
            const Asic86Frame frame =
                encode_asic86_work(w, m_job_id, static_cast<std::uint32_t>(m_c.total_work + 1));
            outcome = m_t.send_raw(chain, frame);
        }
        switch (outcome) {
            case DispatchOutcome::Sent: {
                state.ring[state.ring_index] = {1, m_job_id};
                state.ring_index = (state.ring_index + 1) % static_cast<std::uint32_t>(state.ring.size());
                state.dispatched = true;
                state.last_dispatch_us = now_us;
                m_history.push(WorkHistory::slot_for_job(m_codec, m_job_id), WorkHistoryEntry::from_work(w, m_job_data));
                if (m_c.total_work++ == 0) {
                    events::first_work_frame_dispatched(chain, work_codec_name(m_codec));
                }
                m_job_id = next_job_id(m_codec, m_job_id);
                break;
            }
            case DispatchOutcome::WriteFailed:
                events::dispatch_write_failed(chain);
                break;
            case DispatchOutcome::FrameTooLong:
                events::dispatch_frame_too_long();
                break;
            case DispatchOutcome::ChainOutOfRange:
                events::dispatch_chain_out_of_range(chain);
                break;
        }
    }

    brovand_common::Result<Exit> receive_serial88() {
        const bool assume = m_assume_job_flags;
        for (const auto& u : m_t.reader().poll_responses()) {
            Bm1362Response r{u.raw};
            const std::size_t chain = u.chain;
            ++m_c.total_rx_frames;
            bool assumed = false;
            if (!r.is_job_response()) {
                ++m_c.non_job_frames;
                if (m_c.non_job_frames <= NOISY_LOG_LIMIT) {
                    events::non_job_frame_ignored(chain, r);
                }
                if (!assume) continue;
                ++m_c.assumed_job_response_frames;
                assumed = true;
            }
            ++m_c.total_nonces;
            const auto& slot = m_history.slot(r.job_id());
            if (slot.empty()) {
                ++m_c.bad_nonces;
                ++m_c.unknown_job_nonces;
                events::serial88_unknown_job_slot(chain, r);
                continue;
            }
            AlternateSearch search;
            std::optional<NonceMatch> hit = validate_serial88_nonce(m_history, r, search);
            if (!hit) {
                target_miss(chain, r, slot.size(), assumed, search);
                continue;
            }
            if (!fresh(r.nonce(), r.job_id(), r.vbits())) continue;
            auto submitted = submit(*hit, chain, r.small_core(), std::nullopt, r.nonce());
            if (!submitted) return submitted;
            if (*submitted != Exit::None) return *submitted;
        }
        return Exit::None;
    }

    void target_miss(std::size_t chain, const Bm1362Response& r, std::size_t history_len, bool assumed,
                     const AlternateSearch& search) {
        ++m_c.bad_nonces;
        ++m_c.target_miss_nonces;
        m_c.version_metadata_rejects =
            search.version_rejects > std::numeric_limits<std::uint64_t>::max() - m_c.version_metadata_rejects
                ? std::numeric_limits<std::uint64_t>::max()
                : m_c.version_metadata_rejects + search.version_rejects;
        if (search.alternate_hit) {
            ++m_c.alternate_decode_pool_hits;
            events::alternate_decode_hit(chain, r, *search.alternate_hit);
        }
        const std::optional<double> best_current =
            search.best_current_pool_diff > 0 ? std::optional<double>(search.best_current_pool_diff) : std::nullopt;
        if (best_current &&
            (!m_c.best_target_miss_difficulty || *best_current > *m_c.best_target_miss_difficulty)) {
            m_c.best_target_miss_difficulty = best_current;
        }
        if (m_c.total_nonces <= NOISY_LOG_LIMIT) {
            events::serial88_nonce_not_validated(
                chain, r, history_len, best_current,
                search.best_any_decode ? std::optional<double>(search.best_any_decode->difficulty) : std::nullopt,
                search.version_rejects, assumed);
        }
    }

    brovand_common::Result<Exit> receive_asic86() {
        struct Found {
            std::size_t chain;
            Asic86Response response;
        };
        std::vector<Found> found;
        for (std::size_t chain = 0; chain < m_t.chain_count(); ++chain) {
            const auto buffer = m_t.rx_buffer();
            while (true) {
                const std::size_t n = m_t.read_timeout(chain, buffer, brovand_asic::bm1362::READ_TIMEOUT_MS);
                for (const Asic86Response& r : find_asic86_responses(buffer.first(n))) found.push_back({chain, r});
                if (n < buffer.size()) break;
            }
        }
        for (const Found& f : found) {
            const Asic86Response& r = f.response;
            ++m_c.total_rx_frames;
            ++m_c.total_nonces;
            const auto& slot = m_history.slot(r.job_id());
            if (slot.empty()) {
                ++m_c.bad_nonces;
                ++m_c.unknown_job_nonces;
                events::asic86_unknown_job_slot(f.chain, r);
                continue;
            }
            std::optional<NonceMatch> hit = match_asic86_nonce(m_history, r);
            if (!hit) {
                ++m_c.bad_nonces;
                ++m_c.target_miss_nonces;
                if (m_c.total_nonces <= NOISY_LOG_LIMIT) {
                    events::asic86_nonce_not_validated(f.chain, r, slot.size());
                }
                continue;
            }
            if (!fresh(r.nonce(), r.job_id(), 0)) continue;
            auto submitted = submit(*hit, f.chain, 0, r.response_chain(), r.nonce());
            if (!submitted) return submitted;
            if (*submitted != Exit::None) return *submitted;
        }
        return Exit::None;
    }

    // False for a nonce already submitted. The set is bounded: once it
    // would hold 8193 keys it starts over with this one.
    bool fresh(std::uint32_t nonce, std::uint8_t job_id, std::uint16_t vbits) {
        const std::uint64_t key = static_cast<std::uint64_t>(nonce) | static_cast<std::uint64_t>(job_id) << 32 |
                                  static_cast<std::uint64_t>(vbits) << 40;
        if (!m_dedup.insert(key).second) {
            ++m_c.dup_nonces;
            return false;
        }
        if (m_dedup.size() > DEDUP_MAX_KEYS) {
            m_dedup.clear();
            m_dedup.insert(key);
        }
        return true;
    }

    // Hands the share to the router. While the queue is full the loop
    // waits one tick at a time, serving the shutdown and a due thermal
    // poll, so a router that stops reading cannot freeze supervision.
    brovand_common::Result<Exit> submit(const NonceMatch& hit, std::size_t chain, std::uint8_t small_core,
                                        std::optional<std::uint8_t> response_chain, std::uint32_t nonce) {
        const WorkHistoryEntry& e = *hit.entry;
        ShareSubmission share;
        share.achieved_difficulty = share_difficulty_from_header(hit.header);
        share.worker = m_worker;
        share.job_id = e.job->job_id;
        share.extranonce2 = e.extranonce2;
        share.ntime = lower_hex32(e.ntime);
        share.nonce = lower_hex32(nonce);
        if (const std::uint32_t bits = hit.version ^ e.job->version; bits != 0) share.version_bits = lower_hex32(bits);
        share.version = hit.version;
        const std::optional<double> achieved = share.achieved_difficulty;
        const std::string job_id = e.job->job_id;
        const std::uint32_t version = hit.version;
        const bool asic86 = response_chain.has_value();
        while (true) {
            auto sent = m_shares.try_send(std::move(share));
            if (sent) break;
            if (sent.error().kind == brovand_common::sync::mpsc::TrySendError<ShareSubmission>::Kind::closed) {
                if (asic86) {
                    events::asic86_share_channel_closed();
                } else {
                    events::serial88_share_channel_closed();
                }
                return Exit::SharesClosed;
            }
            share = std::move(sent.error().value);
            if (m_in.cancel.is_cancelled()) return Exit::Shutdown;
            if (auto polled = thermal_poll_if_due(); !polled) return std::unexpected(std::move(polled.error()));
            m_clock.sleep(m_tick);
        }
        ++m_c.shares_submitted;
        if (chain < m_chain_shares.size()) ++m_chain_shares[chain];
        if (asic86) {
            events::asic86_valid_share(chain, *response_chain, job_id, nonce, version, achieved);
        } else {
            events::serial88_valid_share(chain, job_id, small_core, nonce, version, achieved);
        }
        return Exit::None;
    }

    void summary_if_due() {
        const auto now = m_clock.now();
        if (now - m_last_summary < seconds(15)) return;
        m_last_summary = now;
        std::optional<events::FanPidReading> fan_pid;
        if (m_pid) fan_pid = events::FanPidReading{m_pid->pwm, m_in.fan->fan_rpm()};
        events::mining_loop_alive(whole_seconds(now - m_start), work_codec_name(m_codec), m_c, m_t.chain_count(),
                                  m_t.reader(), fan_pid);
    }

    // The published runtime state, on the period: hashrate from the shares
    // found at the pool's difficulty (the pool-state task keeps the pool
    // group and the share counts), the chains, the hottest board sensor and
    // the fans.
    void publish_if_due() {
        const auto now = m_clock.now();
        if (now - m_last_publish < STATUS_PUBLISH_PERIOD) return;
        publish(now);
    }

    void publish(brovand_hal::HwClock::Instant now) {
        if (!m_in.status) return;
        const double window_s = std::chrono::duration<double>(now - m_last_publish).count();
        const double run_s = std::chrono::duration<double>(now - m_start).count();
        m_last_publish = now;
        const std::uint64_t window_shares = m_c.shares_submitted - m_published_shares;
        m_published_shares = m_c.shares_submitted;
        const std::size_t chains = m_t.chain_count();
        const std::uint32_t total_chips = m_in.total_chips;
        // The speeds the last thermal poll measured: a tach read takes time.
        const std::vector<std::pair<std::uint8_t, std::uint32_t>>& rpms = m_last_rpms;
        const std::uint8_t pwm = m_in.fan ? m_in.fan->current_pwm_percent() : 0;
        const std::optional<float> temp = m_board_temp_c;
        const std::uint16_t mhz = m_in.chain_frequency_mhz;
        const std::uint16_t mv = m_in.chain_voltage_mv;
        m_in.status->send_modify([&](brovand_api::MinerState& st) {
            // Each share stands for difficulty x 2^32 hashes on average. The
            // chips return nothing below their ticket difficulty, so under a
            // pool difficulty lower than that every nonce is a share, each
            // standing for the ticket's work.
            const double hashes_per_share = std::max(st.pool.difficulty, TICKET_DIFFICULTY) * 4294967296.0;
            const auto ghs = [&](double shares, double span_s) {
                return span_s > 0.0 ? shares * hashes_per_share / span_s / 1e9 : 0.0;
            };
            st.hashrate_ghs = ghs(static_cast<double>(m_c.shares_submitted), run_s);
            st.hashrate_5s_ghs = ghs(static_cast<double>(window_shares), window_s);
            st.uptime_s = static_cast<std::uint64_t>(run_s);
            st.mining_flag = 1;
            st.chains.clear();
            for (std::size_t i = 0; i < chains; ++i) {
                brovand_api::ChainState chain;
                chain.id = static_cast<std::uint8_t>(i);
                chain.status = std::string(brovand_api::CHAIN_ACTIVE);
                chain.frequency_mhz = mhz;
                chain.voltage_mv = mv;
                chain.chips = static_cast<std::uint8_t>(std::min<std::uint32_t>(total_chips / std::max<std::size_t>(chains, 1), 255));
                if (temp) {
                    chain.temp_c = *temp;
                    chain.temp_source = "board_sensor";
                }
                chain.hashrate_ghs = ghs(static_cast<double>(i < m_chain_shares.size() ? m_chain_shares[i] : 0), run_s);
                st.chains.push_back(std::move(chain));
            }
            st.fans = shown_fans(pwm, rpms);
        });
    }

public:
    std::string m_worker;
    bool m_assume_job_flags = false;

private:
    MiningLoopInputs& m_in;
    Am3BbMiningTransport& m_t;
    brovand_hal::HwClock& m_clock;
    WorkCodec m_codec;
    std::optional<Am3BbThermalSupervisor> m_supervisor;
    std::optional<FanPid> m_pid;
    FanStallWatch m_fans;
    brovand_hal::HwClock::Duration m_poll;
    brovand_common::sync::mpsc::Receiver<work::StratumJob> m_jobs;
    brovand_common::sync::mpsc::Sender<ShareSubmission> m_shares;
    brovand_hal::HwClock::Duration m_tick;
    brovand_hal::HwClock::Instant m_start{};
    brovand_hal::HwClock::Instant m_last_summary{};
    brovand_hal::HwClock::Instant m_last_publish{};
    std::uint64_t m_published_shares = 0;
    std::vector<std::uint64_t> m_chain_shares;
    std::optional<float> m_board_temp_c;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> m_last_rpms;
    brovand_hal::HwClock::Instant m_last_thermal{};
    brovand_hal::HwClock::Instant m_last_dispatch{};
    std::optional<work::StratumJob> m_job;
    work::WorkCounter m_counter;
    std::uint8_t m_job_id = 0;
    std::uint32_t m_dispatch_counter = 0;  // 32 bits on every target: wraps alike everywhere
    WorkHistory m_history;
    // The job data the newest history entries share.
    std::shared_ptr<const WorkJobData> m_job_data;
    std::unordered_set<std::uint64_t> m_dedup;
    Counters m_c;
};

brovand_common::runtime::Task<void> run_router(std::shared_ptr<brovand_common::clock::Clock> clock,
                                               brovand_stratum::router::StratumRouterConfig config, JobSender jobs,
                                               ShareReceiver shares, StatusSender status) {
    // The router keeps a reference to the clock: this frame owns it.
    brovand_stratum::router::StratumRouter router(std::move(config), *clock);
    brovand_common::runtime::Task<void> running = brovand_stratum::router::StratumRouter::run(
        std::move(router), std::move(jobs), std::move(shares), std::move(status));
    co_await std::move(running);
}

}  // namespace

// ---- transport -------------------------------------------------------------

std::vector<std::unique_ptr<brovand_asic::bm1362::ByteTransport>> Am3BbMiningTransport::as_byte_transports(
    std::vector<std::unique_ptr<Am335xUartTransport>>& links, std::vector<Am335xUartTransport*>& raw) {
    std::vector<std::unique_ptr<brovand_asic::bm1362::ByteTransport>> out;
    for (auto& l : links) {
        raw.push_back(l.get());
        out.push_back(std::move(l));
    }
    return out;
}

Am3BbMiningTransport::Am3BbMiningTransport(std::vector<std::unique_ptr<Am335xUartTransport>> links)
    : m_reader(as_byte_transports(links, m_links)), m_dispatch(m_links.size()) {}

DispatchOutcome Am3BbMiningTransport::send_raw(std::size_t chain, std::span<const std::uint8_t> frame) {
    if (chain >= m_links.size()) return DispatchOutcome::ChainOutOfRange;
    return m_links[chain]->send_raw(frame);
}

std::size_t Am3BbMiningTransport::read_timeout(std::size_t chain, std::span<std::uint8_t> buffer, std::uint64_t ms) {
    if (chain >= m_links.size()) return 0;
    return m_links[chain]->read_timeout(buffer, ms);
}

// ---- derived settings --------------------------------------------------------

brovand_api::FanState shown_fans(std::uint8_t pwm, const std::vector<std::pair<std::uint8_t, std::uint32_t>>& rpms) {
    brovand_api::FanState out;
    out.pwm_percent = pwm;
    for (const auto& [id, rpm] : rpms) {
        out.rpm = std::max(out.rpm, rpm);
        out.per_fan.push_back(brovand_api::FanEntry{id, rpm, pwm});
    }
    return out;
}

std::uint64_t mining_tick_us(std::uint64_t dispatch_interval_us, std::size_t chains) {
    return std::max<std::uint64_t>(500, dispatch_interval_us / std::max<std::size_t>(chains, 1));
}

std::uint64_t thermal_poll_ms(float pid_interval_s) {
    const double s = pid_interval_s >= 1.0F ? static_cast<double>(pid_interval_s) : 1.0;
    const double ms = std::round(s * 1000.0);
    const std::uint64_t r = ms >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ms);
    return std::max<std::uint64_t>(1000, r);
}

std::uint8_t fan_start_pwm(std::uint8_t fan_min_pwm, std::uint8_t fan_max_pwm) {
    return std::min<std::uint8_t>(std::max<std::uint8_t>(fan_min_pwm, 10), fan_pwm_cap(fan_max_pwm));
}

std::uint8_t fan_pwm_cap(std::uint8_t fan_max_pwm) { return std::min<std::uint8_t>(fan_max_pwm, FAN_HARD_CAP_PWM); }

std::optional<std::string> FanStallWatch::poll(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& measured,
                                               std::uint8_t duty_percent) {
    if (measured.empty()) {
        if (!m_unwatched_told) events::fan_stall_unwatched();
        m_unwatched_told = true;
        m_stalled_polls = 0;
        return std::nullopt;
    }
    const auto stalled = std::ranges::find_if(measured, [](const auto& fan) { return fan.second == 0; });
    if (duty_percent == 0 || stalled == measured.end()) {
        m_stalled_polls = 0;
        return std::nullopt;
    }
    if (++m_stalled_polls < FAN_STALL_POLLS) return std::nullopt;
    return fmt::format("am3-bb: fan {} reads 0 RPM at {}% PWM on {} thermal polls in a row - fan stalled, stopping "
                       "mining (check the fan, its connector and its power)",
                       stalled->first, duty_percent, m_stalled_polls);
}

std::optional<std::uint8_t> FanPid::step(float t, std::uint8_t target_temp_c, std::uint8_t dangerous_temp_c) {
    if (!std::isfinite(t) || t >= static_cast<float>(dangerous_temp_c)) return std::nullopt;
    const float e = t - static_cast<float>(target_temp_c);
    integral = std::clamp(integral + e, -250.0F, 250.0F);
    float u = 2.0F * e + 0.5F * integral + 0.5F * (e - previous_error);
    if (std::isnan(u) || u == std::numeric_limits<float>::infinity()) {
        u = 100.0F;
    } else if (u == -std::numeric_limits<float>::infinity()) {
        u = 0.0F;
    } else {
        u = std::clamp(u, 0.0F, 100.0F);
    }
    auto limit = [this](int v) { return static_cast<std::uint8_t>(std::clamp<int>(v, start_pwm, cap)); };
    const int p = std::clamp(static_cast<int>(std::round(u)), 0, 255);
    const int wanted = limit(p);
    const int now = pwm;
    const int next = wanted > now ? std::min(now + 3, wanted) : std::max(std::max(now - 3, 0), wanted);
    pwm = limit(next);
    previous_error = e;
    return pwm;
}

PoolStarter router_pool_starter(const brovand::config::BrovandConfig& config,
                                std::shared_ptr<brovand_common::clock::Clock> clock) {
    brovand_stratum::router::StratumRouterConfig router_config = brovand::daemon::build_stratum_router_config(
        config, config.donation, config.mining.version_rolling, brovand::daemon::default_run_extended_channel(config));
    return [router_config = std::move(router_config), clock = std::move(clock)](
               brovand_common::runtime::TaskScope& scope, JobSender jobs, ShareReceiver shares, StatusSender status) {
        scope.spawn(run_router(clock, router_config, std::move(jobs), std::move(shares), std::move(status)));
    };
}

// ---- the loop ----------------------------------------------------------------

brovand_common::Status run_mining_loop(MiningLoopInputs in) {
    const auto& cfg = in.config;
    const auto& th = cfg.thermal;
    const std::string worker(detail::trim(cfg.pool.worker));
    if (detail::trim(cfg.pool.url).empty() || worker.empty()) {
        return brovand_common::fail(
            "am3-bb: mining loop requires a non-empty pool.url AND pool.worker — set a real BTC address. (Use "
            "BROVA_AM3_BB_STUB_LOOP=1 for a cold-boot/enum-only run with no pool.)");
    }
    std::optional<Am3BbThermalSupervisor> supervisor;
    if (detail::env_flag_present(SKIP_THERMAL)) {
        events::runtime_thermal_supervisor_disabled_override();
    } else {
        if (!in.dspic_i2c) return brovand_common::fail("am3-bb: runtime LM75 thermal supervisor requires dsPIC I2C access");
        auto created = Am3BbThermalSupervisor::create(*in.dspic_i2c, in.active_dspic_addrs, th.hot_temp_c,
                                                      th.dangerous_temp_c, in.clock);
        if (!created) return std::unexpected(std::move(created.error()));
        supervisor.emplace(std::move(*created));
        auto pre = supervisor->sample("pre-stratum");
        if (!pre) return std::unexpected(std::move(pre.error()));
    }
    const std::uint64_t poll_ms = thermal_poll_ms(th.pid_interval_s);
    std::optional<FanPid> pid;
    const std::uint8_t start_pwm = fan_start_pwm(th.fan_min_pwm, th.fan_max_pwm);
    if (detail::env_flag_present(DISABLE_FAN_PID)) {
        events::fan_pid_parked_override();
    } else if (!supervisor) {
        events::fan_pid_not_started();
    } else if (!in.fan) {
        events::fan_pid_pwm_unavailable();
    } else {
        in.fan->set_pwm(start_pwm);
        pid = FanPid{0, 0, start_pwm, start_pwm, fan_pwm_cap(th.fan_max_pwm)};
        events::fan_pid_armed(th.target_temp_c, start_pwm);
    }
    if (in.status) {
        const std::uint8_t cap = fan_pwm_cap(th.fan_max_pwm);
        in.status->send_modify([cap](brovand_api::MinerState& st) { st.fan_cap_pwm = cap; });
    }
    events::quiet_thermal_guard_active({.fan_min_pwm = th.fan_min_pwm,
                                        .fan_max_pwm = th.fan_max_pwm,
                                        .fan_hard_cap_pwm = FAN_HARD_CAP_PWM,
                                        .target_temp_c = th.target_temp_c,
                                        .hot_temp_c = th.hot_temp_c,
                                        .dangerous_temp_c = th.dangerous_temp_c,
                                        .thermal_poll_ms = poll_ms,
                                        .supervisor_enabled = supervisor.has_value(),
                                        .fan_pid_enabled = pid.has_value()});

    auto [job_tx, job_rx] = brovand_common::sync::mpsc::channel<brovand_stratum::work::StratumJob>(JOB_QUEUE_CAPACITY);
    auto [share_tx, share_rx] = brovand_common::sync::mpsc::channel<ShareSubmission>(SHARE_QUEUE_CAPACITY);
    auto [status_tx, status_rx] = brovand_common::sync::mpsc::channel<StratumEvent>(STATUS_QUEUE_CAPACITY);
    // The pool side lives as long as the loop: leaving it stops the router,
    // which closes the status queue and ends the pool-event task.
    brovand_common::runtime::TaskScope pool_scope(in.executor);
    PoolStarter start = in.start_pool ? in.start_pool : router_pool_starter(cfg, in.pool_clock);
    start(pool_scope, std::move(job_tx), std::move(share_rx), std::move(status_tx));
    // With a runtime state to publish, the logged events go on to the default
    // run's pool-state task: pool status, difficulty and share counts as the
    // other modes publish them. Nobody measures power here: the reading stays
    // the default, its sender held for the loop's life (the task ends
    // without it).
    std::optional<brovand_common::sync::mpsc::Sender<StratumEvent>> forward;
    std::optional<brovand::daemon::PowerReadingSender> power_tx;
    if (in.status) {
        auto [pool_tx, pool_rx] = brovand_common::sync::mpsc::channel<StratumEvent>(STATUS_QUEUE_CAPACITY);
        auto [reading_tx, reading_rx] = brovand_common::sync::watch::channel(brovand::daemon::PowerReading{});
        power_tx.emplace(std::move(reading_tx));
        brovand::daemon::PoolStateInputs pool_in{
            .status = std::move(pool_rx),
            .power = std::move(reading_rx),
            .runtime = *in.status,
            .efficiency = std::nullopt,
            .mining_sync = in.shares.mining_sync
                               ? *in.shares.mining_sync
                               : brovand_common::sync::broadcast::channel<std::string>(MINING_SYNC_CAPACITY).first,
            .share_history = in.shares.history,
            .boot_phases = in.boot_phases,
            .leds = std::nullopt,
            .clock = in.pool_clock,
            .addresses = brovand::daemon::pool_addresses(brovand::daemon::default_run_router_config(cfg)),
        };
        pool_scope.spawn(brovand::daemon::pool_state_task(in.cancel, std::move(pool_in)));
        forward.emplace(std::move(pool_tx));
    }
    pool_scope.spawn(pool_event_task(std::move(status_rx), std::move(forward)));

    const bool assume = detail::env_flag_present(ASSUME_JOB_FLAGS);
    if (assume) {
        events::assume_job_response_override();
    }
    const WorkCodec codec = select_work_codec();
    events::mining_active(in.transport->chain_count(), in.total_chips, in.transport->dispatch_interval_us(),
                          work_codec_name(codec), cfg.pool.url);
    MiningLoop loop(in, codec, std::move(supervisor), std::move(pid), poll_ms, std::move(job_rx), std::move(share_tx));
    loop.m_worker = worker;
    loop.m_assume_job_flags = assume;
    return loop.run();
}

}  // namespace brovand::am3_bb_mining
