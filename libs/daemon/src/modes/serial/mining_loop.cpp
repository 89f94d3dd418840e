#include <brovand/modes/serial/mining_loop.hpp>

#include <brovand/modes/beaglebone/share_difficulty.hpp>
#include <brovand/modes/bm1362_work.hpp>
#include <brovand/modes/energise_gate.hpp>
#include <brovand/modes/loop_sources.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/rolled_version.hpp>
#include <brovand/modes/supply_loss.hpp>
#include <brovand_api_types/mining_sync.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_hal/platform/amlogic.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
namespace swork = brovand_stratum::work;
using brovand_api_types::MiningSyncEventKind;
using brovand_api_types::WsMiningSyncMessage;
using brovand_common::clock::Instant;
using brovand_common::runtime::Task;
using namespace std::chrono_literals;

constexpr std::string_view DEGRADED_TACH = "BROVA_AM3_AML_ACCEPT_DEGRADED_TACH";
constexpr std::uint8_t NOPIC_FAN_CAP = 64;
constexpr std::uint8_t THERMAL_STOP_PWM = 30;
constexpr std::uint64_t MISSING_TEMP_GRACE_S = 30;
// Fan reads in a row (one lands at each thermal tick) with every fan's
// tachometer at 0 under a commanded duty before the run takes the fans for
// failed.
constexpr std::uint8_t FAN_FAILURE_TICKS = 3;
constexpr std::size_t DEDUP_PRUNE_AT = 4096;
constexpr std::uint64_t DEDUP_KEEP_GENERATIONS = 2048;
// Every slot of the 128 job identifiers is rewritten within this many works.
constexpr std::uint64_t DEDUP_REACHABLE_GENERATIONS = 128;
constexpr std::uint8_t BOARD_TEMP_BUS = 1;

using brovand_common::store_le32;

bool degraded_tach_accepted() {
    const auto v = brovand_common::env::var(DEGRADED_TACH);
    if (!v) return false;
    return *v == "1" || brovand_common::ascii_case::equals_ignoring_case(*v, "true");
}

}  // namespace

// ---- chip replies and work payloads ------------------------------------------

ChipResponse decode_response(const SerialSelection& s, std::span<const std::uint8_t> b) {
    ChipResponse r;
    r.nonce = brovand_common::load_le32(b.data());
    r.midstate_idx = b[4];
    if (s.is_bm1398) {
        r.job_id = static_cast<std::uint8_t>(b[5] & 0xFC);
        r.is_nonce = (b[6] & 0x80) != 0;
        return r;
    }
    r.job_id = s.is_bm1366 ? static_cast<std::uint8_t>(b[5] & 0xF8) : static_cast<std::uint8_t>((b[5] >> 1) & 0x78);
    r.version_bits = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
    r.is_nonce = (b[8] & 0x80) != 0;
    return r;
}

WorkBody encode_work_payload(const SerialSelection& s, const swork::StratumWork& work, std::uint8_t job_id) {
    if (!s.is_bm1398) {
        const auto frame = brovand::modes::bm1362_work_frame(work, job_id);
        return WorkBody(frame.begin() + 2, frame.end() - 2);
    }
    WorkBody out(148, 0);
    out[0] = 0x21;
    out[1] = 0x96;
    out[2] = job_id;
    out[3] = 4;
    store_le32(&out[8], work.nbits());
    store_le32(&out[12], work.ntime());
    std::copy(work.merkle_root.begin() + 28, work.merkle_root.end(), out.begin() + 16);
    for (std::size_t m = 0; m < 4; ++m) {
        // Fewer midstates than four: the missing slots repeat midstate 0.
        const swork::Bytes32& ms = m < work.midstates.size() ? work.midstates[m] : work.midstates.at(0);
        std::uint8_t* dst = &out[20 + 32 * m];
        for (std::size_t i = 0; i < 32; ++i) dst[i] = ms[31 - i];
    }
    return out;
}

std::string_view family_label(const SerialSelection& s) {
    if (s.is_bm1398) return "BM1398";
    if (s.is_bm1366) return "BM1366";
    if (s.is_bm1370) return "BM1370";
    if (s.is_bm1368) return "BM1368";
    return "BM1362";
}

std::chrono::milliseconds work_tick_period(const SerialSelection& s) {
    if (s.is_bm1362) return 20ms;
    if (s.is_bm1366) {
        const std::uint32_t chips = std::max<std::uint32_t>(s.chip_count, 1);
        return std::chrono::milliseconds(std::max<std::uint32_t>(2000 / chips, 10));
    }
    if (s.is_bm1368 || s.is_bm1370) return 25ms;
    return 50ms;
}

// ---- the work record -----------------------------------------------------------

swork::BlockHeader entry_header(const WorkEntry& e, std::uint32_t version, std::uint32_t nonce) {
    swork::BlockHeader h{};
    store_le32(&h[0], version);
    std::copy(e.prev_hash.begin(), e.prev_hash.end(), h.begin() + 4);
    std::copy(e.merkle_root.begin(), e.merkle_root.end(), h.begin() + 36);
    store_le32(&h[68], e.ntime);
    store_le32(&h[72], e.nbits);
    store_le32(&h[76], nonce);
    return h;
}

WorkHistory::WorkHistory(std::size_t depth) : m_depth(depth == 0 ? 1 : depth) {}

void WorkHistory::put(std::uint8_t job_id, WorkEntry entry) {
    if (job_id >= m_slots.size()) return;
    auto& slot = m_slots[job_id];
    if (slot.size() >= m_depth) slot.pop_front();
    slot.push_back(std::move(entry));
}

const WorkEntry* WorkHistory::newest(std::uint8_t job_id) const {
    if (job_id >= m_slots.size() || m_slots[job_id].empty()) return nullptr;
    return &m_slots[job_id].back();
}

void WorkHistory::clear() {
    for (auto& slot : m_slots) slot.clear();
}

std::size_t DuplicateSet::home(const Key& k) noexcept {
    std::uint64_t h = k.generation * 0x9E3779B97F4A7C15ULL ^ (std::uint64_t{k.nonce} << 8 | k.idx);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & (TABLE_SLOTS - 1);
}

void DuplicateSet::place(const Key& k) {
    std::size_t i = home(k);
    while (m_slots[i].used) i = (i + 1) & (TABLE_SLOTS - 1);
    m_slots[i] = k;
    m_slots[i].used = true;
}

void DuplicateSet::prune(std::uint64_t floor) {
    // The keys that stay are gathered, the table emptied and they are put
    // back. About half of the places hold a key, and which ones is random:
    // the gathering takes no branch per place, where moving keys back along
    // their runs mispredicted on nearly every one.
    std::size_t kept = 0;
    for (const Key& k : m_slots) {
        m_kept[kept] = k;
        kept += static_cast<std::size_t>(k.used) & static_cast<std::size_t>(k.generation >= floor);
    }
    for (Key& k : m_slots) k.used = false;
    for (std::size_t i = 0; i < kept; ++i) place(m_kept[i]);
    m_size = kept;
}

bool DuplicateSet::insert(std::uint64_t generation, std::uint32_t nonce, std::uint8_t idx, std::uint64_t current) {
    const Key key{generation, nonce, idx, true};
    std::size_t i = home(key);
    while (m_slots[i].used) {
        const Key& k = m_slots[i];
        if (k.generation == generation && k.nonce == nonce && k.idx == idx) return false;
        i = (i + 1) & (TABLE_SLOTS - 1);
    }
    m_slots[i] = key;
    ++m_size;
    if (m_size > DEDUP_PRUNE_AT) {
        prune(current > DEDUP_KEEP_GENERATIONS ? current - DEDUP_KEEP_GENERATIONS : 0);
        if (m_size > MAX_KEYS) prune(current > DEDUP_REACHABLE_GENERATIONS ? current - DEDUP_REACHABLE_GENERATIONS : 0);
        if (m_size > MAX_KEYS) clear();
    }
    return true;
}

void DuplicateSet::clear() {
    for (Key& k : m_slots) k.used = false;
    m_size = 0;
}

// ---- fans -------------------------------------------------------------------------

ThermalPath thermal_path(const SerialSelection& s, bool passthrough) {
    if (s.nopic) return ThermalPath::Amlogic;
    if (passthrough) return ThermalPath::None;
    // These boards' PSU is the Amlogic line whatever the NoPic mark says.
    if (s.is_bm1368 || s.is_bm1370) return ThermalPath::Amlogic;
    return ThermalPath::Am2;
}

std::uint8_t fan_cap(bool nopic, std::uint8_t fan_max_pwm) {
    if (!nopic) return fan_max_pwm;
    if (degraded_tach_accepted() || fan_max_pwm < 65) return fan_max_pwm;
    return NOPIC_FAN_CAP;
}

std::uint8_t fan_curve_pwm(float temp_c, std::uint8_t fan_min_pwm, std::uint8_t cap, std::uint8_t target_temp_c) {
    const float low = std::min(fan_min_pwm, cap);
    const float high = cap;
    const float span = std::max(static_cast<float>(target_temp_c) - 30.0F, 1.0F);
    const float fraction = std::clamp((temp_c - 30.0F) / span, 0.0F, 1.0F);
    const float pwm = low + (high - low) * fraction;
    return static_cast<std::uint8_t>(std::clamp(pwm, 0.0F, 255.0F));
}

brovand_common::Result<StartedFans> start_fans(const brovand::config::BrovandConfig& config, const SerialSelection& s,
                                               const brovand_hal::HwEnv& env, const FanOpener& open_fans) {
    const auto& th = config.thermal;
    StartedFans out;
    out.cap = fan_cap(s.nopic, th.fan_max_pwm);
    out.path = thermal_path(s, config.mining.passthrough);
    if (out.path == ThermalPath::None) return out;
    if (open_fans) {
        auto fans = open_fans();
        if (!fans) return std::unexpected(std::move(fans.error()));
        out.fan = std::move(*fans);
    } else if (out.path == ThermalPath::Amlogic) {
        auto platform = brovand_hal::platform::amlogic::AmlogicPlatform::detect(env);
        if (!platform) {
            return brovand_common::fail(fmt::format("Failed to initialize Amlogic platform for thermal control: {}",
                                                    platform.error().to_string()));
        }
        auto fans = brovand_hal::platform::amlogic::AmlogicPlatform::open_fan_backend(env);
        if (!fans) {
            return brovand_common::fail(
                fmt::format("Failed to open Amlogic fan control — refusing to mine without thermal control: {}",
                            fans.error().to_string()));
        }
        out.fan = std::shared_ptr<brovand_hal::FanBackend>(std::move(*fans));
    }
    if (out.path == ThermalPath::Amlogic && !out.fan) {
        return brovand_common::fail("Amlogic fan control is missing — refusing to mine without thermal control");
    }
    if (!out.fan) {
        events::am2_fans_uncontrolled();
        return out;
    }
    if (out.path == ThermalPath::Amlogic && out.cap < th.fan_max_pwm) events::fan_cap_clamped(th.fan_max_pwm, out.cap);
    out.fan->set_pwm(out.cap);
    if (out.fan->current_pwm_percent() == 0) {
        return brovand_common::fail(
            out.path == ThermalPath::Amlogic
                ? "Amlogic fan control did not latch safety PWM — refusing to mine without verified fan control"
                : "AM2 fan control did not latch safety PWM — refusing to mine without verified fan control");
    }
    if (out.path == ThermalPath::Amlogic) {
        events::fan_control_initialized(out.cap);
    } else {
        events::am2_fan_control_initialized(out.cap);
    }
    // A duty that latched proves nothing of the air: a unit whose every fan
    // stands still would cook its boards through the bring-up, before the
    // loop's stall check could see it. Judged where the tachometers are
    // measured, as the loop judges them; any fan turning clears. A chain
    // in passthrough is powered already: there the loop's stall check,
    // from its first tick, is what can cut the supply.
    if (out.fan->tach_available() && !config.mining.passthrough) {
        if (auto turning = brovand::modes::prove_fans_turn(*out.fan, *env.clock, TARGET); !turning) {
            return std::unexpected(std::move(turning.error()));
        }
    }
    return out;
}

brovand_api::FanState shown_fans(std::uint8_t pwm, const std::vector<std::pair<std::uint8_t, std::uint32_t>>& rpms) {
    brovand_api::FanState out;
    out.pwm_percent = std::min<std::uint8_t>(pwm, 100);
    std::uint32_t slowest = std::numeric_limits<std::uint32_t>::max();
    for (const auto& [id, rpm] : rpms) {
        out.per_fan.push_back(brovand_api::FanEntry{id, rpm, out.pwm_percent});
        slowest = std::min(slowest, rpm);
    }
    out.rpm = rpms.empty() ? 0 : slowest;
    return out;
}

// ---- the loop ----------------------------------------------------------------------

namespace {

struct ThermalStop {
    std::string message;
    ThermalStopCause cause = ThermalStopCause::None;
    float temp_c = 0;
};

LoopEnd thermal_end(ThermalStop stop) {
    return LoopEnd{LoopExit::ThermalStop, std::move(stop.message), stop.cause, stop.temp_c};
}

class Loop {
public:
    // Mining starts here: the missing-temperature grace, the uptime and the
    // first rate window count from this instant. The fans run at the cap
    // since before the boards were powered; every path that powers boards
    // gets the thermal tick.
    explicit Loop(MiningLoopInputs& in)
        : m_in(in),
          m_s(in.selection),
          m_clock(*in.clock),
          m_history(in.selection.is_bm1398 ? 96 : 32),
          m_window(m_clock.now()),
          m_start(m_window),
          m_cap(in.fans.cap),
          m_pwm(in.fans.path == ThermalPath::None ? 0 : in.fans.cap),
          m_fan(in.fans.fan),
          m_path(in.fans.path),
          m_thermal_on(in.fans.path != ThermalPath::None) {}

    Task<LoopEnd> run() {
        m_fan_reads.emplace(co_await boost::asio::this_coro::executor);
        if (m_thermal_on) publish_fans();
        const Instant start = m_clock.now();
        brovand::modes::TickSchedule work(start, work_tick_period(m_s));
        brovand::modes::TickSchedule stream(start, 250ms);
        brovand::modes::TickSchedule thermal(start, 2s);
        brovand::modes::TickSchedule status(start, 5s);
        m_thermal = &thermal;
        bool jobs_open = true;
        bool frames_open = m_in.frames != nullptr;
        for (;;) {
            if (m_in.shutdown.is_cancelled()) co_return shutdown_exit();
            // Ticks already due go first: a chain that floods the frame
            // channel must not starve the work, liveness or thermal ticks.
            {
                const Instant now = m_clock.now();
                bool ticked = false;
                if (m_thermal_on && thermal.take(now)) {
                    ticked = true;
                    Task<std::optional<ThermalStop>> ticking = thermal_tick();
                    if (auto stopped = co_await std::move(ticking)) co_return thermal_end(std::move(*stopped));
                }
                if (work.take(now)) {
                    ticked = true;
                    on_work_tick();
                }
                if (stream.take(now)) {
                    ticked = true;
                    on_stream_tick();
                }
                if (status.take(now)) {
                    ticked = true;
                    on_status_tick(now);
                }
                if (ticked) continue;
            }
            auto stop = m_in.shutdown.cancelled();
            auto job = brovand::modes::next_or_shutdown(&m_in.jobs, jobs_open, m_in.shutdown);
            auto frame = brovand::modes::next_or_shutdown(m_in.frames, frames_open, m_in.shutdown);
            const Instant due = m_thermal_on ? brovand::modes::earliest(work, stream, thermal, status)
                                      : brovand::modes::earliest(work, stream, status);
            auto tick = m_clock.sleep_until(due);
            auto woke = co_await brovand_common::runtime::select(std::move(stop), std::move(job), std::move(frame),
                                                                 std::move(tick));
            if (woke.index() == 0) co_return shutdown_exit();
            if (woke.index() == 1) {
                auto& got = std::get<1>(woke);
                if (got) {
                    on_job(std::move(*got));
                } else {
                    jobs_open = false;
                }
                continue;
            }
            if (woke.index() == 2) {
                auto& got = std::get<2>(woke);
                if (!got) {
                    frames_open = false;
                    continue;
                }
                auto handled = co_await handle_frame(std::move(*got));
                if (handled) co_return std::move(*handled);
                continue;
            }
            // The tick woke the loop: the next pass serves it.
        }
    }

private:
    LoopEnd shutdown_exit() {
        BROVAND_INFO(TARGET, "Shutdown");
        return LoopEnd{LoopExit::Shutdown, {}};
    }

    void publish(MiningSyncEventKind kind, float intensity) {
        WsMiningSyncMessage m;
        m.timestamp_ms = brovand_common::clock::unix_ms(m_clock.wall_now());
        m.event = kind;
        m.intensity = intensity;
        (void)m_in.events.send(m.to_json());
    }

    void clear_queue() { m_in.work_queue->clear(); }

    void on_job(swork::StratumJob job) {
        if (job.clean_jobs) {
            BROVAND_INFO(TARGET, "NEW BLOCK", blog::text("job_id", job.job_id));
            m_history.clear();
            m_dups.clear();
            m_counter.next_extranonce2 = 0;
            clear_queue();
        }
        publish(job.clean_jobs ? MiningSyncEventKind::CleanJob : MiningSyncEventKind::JobReceived,
                job.clean_jobs ? 1.0F : 0.45F);
        if (is_pool_switch_flush(job)) {
            BROVAND_INFO(TARGET, "Pool switch flush complete; serial dispatch paused until the next pool notify",
                         blog::text("job_id", job.job_id));
            m_job.reset();
            return;
        }
        m_job = std::move(job);
    }

    void on_work_tick() {
        if (!m_job) return;
        m_counter.version_mask = m_job->version_mask;
        const swork::StratumWork w = swork::build_work(m_counter, *m_job);
        const std::uint8_t job_id = m_job_id;
        WorkBody payload = encode_work_payload(m_s, w, job_id);
        m_history.put(job_id, WorkEntry{.target = m_job->target,
                                        .prev_hash = w.prev_hash,
                                        .merkle_root = w.merkle_root,
                                        .ntime = w.ntime(),
                                        .nbits = w.nbits(),
                                        .version = w.version,
                                        .version_mask = w.version_mask,
                                        .generation = m_generation,
                                        .pool_job_id = m_job->job_id,
                                        .extranonce2 = w.extranonce2});
        m_job_id = static_cast<std::uint8_t>((m_job_id + m_s.job_id_step) & 0x7F);
        ++m_total_work;
        if (m_dispatch_burst < UINT32_MAX) ++m_dispatch_burst;
        if (m_generation < UINT64_MAX) ++m_generation;
        if (m_total_work == 1) {
            const WorkBody wire = work_frame(payload);
            events::full_frame_on_wire(wire);
        }
        if (m_total_work <= 3) events::work_sent(m_total_work, job_id, m_job->job_id, payload);
        (void)m_in.work_queue->push(std::move(payload));
    }

    // A value: the loop ends with it.
    Task<std::optional<LoopEnd>> handle_frame(std::vector<std::uint8_t> body) {
        if (body.size() < m_s.response_len) co_return std::nullopt;
        ++m_total_nonces;
        ++m_window_nonces;
        if (m_nonce_burst < UINT32_MAX) ++m_nonce_burst;
        const ChipResponse r = decode_response(m_s, body);
        if (!r.is_nonce) co_return std::nullopt;
        if (m_total_nonces <= 10) {
            if (m_s.is_bm1398) {
                events::nonce_received_bm1398(m_total_nonces, r.nonce, r.job_id, r.midstate_idx, body);
            } else {
                events::nonce_received(m_total_nonces, r.nonce, r.job_id, r.midstate_idx, r.version_bits, body);
            }
        }
        if (r.job_id >= 128) {
            events::job_id_out_of_range(r.job_id);
            co_return std::nullopt;
        }
        const WorkEntry* e = m_history.newest(r.job_id);
        if (e == nullptr) {
            events::stale_no_work(r.job_id);
            co_return std::nullopt;
        }
        const RolledVersion rolled =
            rolled_version_for_response(e->version, e->version_mask, r.version_bits, m_s.is_bm1398, r.midstate_idx);
        if (!rolled.valid) {
            events::unsupported_version(r.midstate_idx, r.job_id, r.version_bits);
            co_return std::nullopt;
        }
        const swork::BlockHeader header = entry_header(*e, rolled.version, r.nonce);
        const bool meets = swork::header_meets_target(header, e->target);
        if (m_total_nonces <= 5 || meets) {
            events::validation(r.nonce, rolled.version, r.version_bits, r.midstate_idx, meets);
        }
        if (!meets) co_return std::nullopt;
        // A frame that carries no rolled version is the same header whatever
        // midstate index it reports: a BM1398 without rolling repeats
        // midstate 0 in all four slots and answers once per slot.
        const bool unrolled = m_s.is_bm1398 ? e->version_mask == 0 : r.version_bits == 0;
        const std::uint8_t key_idx = unrolled ? 0 : r.midstate_idx;
        if (!m_dups.insert(e->generation, r.nonce, key_idx, m_generation)) {
            events::duplicate_share(e->generation, r.nonce, r.midstate_idx);
            co_return std::nullopt;
        }
        brovand_stratum::ShareSubmission share;
        share.worker = m_in.config.pool.worker;
        share.job_id = e->pool_job_id;
        share.extranonce2 = e->extranonce2;
        share.ntime = fmt::format("{:08x}", e->ntime);
        share.nonce = fmt::format("{:08x}", r.nonce);
        if (const std::uint32_t bits = rolled.version ^ e->version; bits != 0) share.version_bits = fmt::format("{:08x}", bits);
        share.version = rolled.version;
        share.achieved_difficulty = brovand::am3_bb_mining::share_difficulty_from_header(header);
        auto handing = hand_off(std::move(share), r.nonce);
        std::optional<LoopEnd> out = co_await std::move(handing);
        co_return out;
    }

    // Waits for room in one-tick slices: the token and a due thermal tick
    // are served meanwhile (the liveness counter stays still, so a router
    // that never reads lets the watchdog act).
    Task<std::optional<LoopEnd>> hand_off(brovand_stratum::ShareSubmission share, std::uint32_t nonce) {
        using Kind = brovand_common::sync::mpsc::TrySendError<brovand_stratum::ShareSubmission>::Kind;
        for (;;) {
            auto sent = m_in.shares.try_send(std::move(share));
            if (sent) break;
            if (sent.error().kind == Kind::closed) {
                events::share_channel_closed("channel closed");
                co_return LoopEnd{LoopExit::SharesClosed, {}};
            }
            share = std::move(sent.error().value);
            if (m_in.shutdown.is_cancelled()) co_return shutdown_exit();
            Instant until = m_clock.now() + 250ms;
            if (m_thermal_on) until = std::min(until, m_thermal->next());
            auto stop = m_in.shutdown.cancelled();
            auto slice = m_clock.sleep_until(until);
            auto woke = co_await brovand_common::runtime::select(std::move(stop), std::move(slice));
            if (woke.index() == 0) co_return shutdown_exit();
            if (m_thermal_on && m_thermal->take(m_clock.now())) {
                Task<std::optional<ThermalStop>> ticking = thermal_tick();
                if (auto stopped = co_await std::move(ticking)) {
                    co_return thermal_end(std::move(*stopped));
                }
            }
        }
        ++m_shares_submitted;
        BROVAND_INFO(TARGET, "SHARE # {}", m_shares_submitted, blog::text("nonce", fmt::format("{:08X}", nonce)));
        co_return std::nullopt;
    }

    void on_stream_tick() {
        if (m_in.liveness) m_in.liveness->fetch_add(1);
        if (m_dispatch_burst != 0) {
            publish(MiningSyncEventKind::DispatchBurst, static_cast<float>(std::min<std::uint32_t>(m_dispatch_burst, 24)) / 24.0F);
            m_dispatch_burst = 0;
        }
        if (m_nonce_burst != 0) {
            publish(MiningSyncEventKind::NonceBurst, static_cast<float>(std::min<std::uint32_t>(m_nonce_burst, 64)) / 64.0F);
            m_nonce_burst = 0;
        }
    }

    void on_status_tick(Instant now) {
        const double window_s = std::chrono::duration<double>(now - m_window).count();
        const double uptime = std::chrono::duration<double>(now - m_start).count();
        const auto uptime_s = static_cast<std::uint64_t>(std::max(0.0, uptime));
        const double per_nonce = static_cast<double>(m_s.nonce_difficulty) * 4294967296.0;
        if (window_s > 0.0 && m_window_nonces != 0) {
            const double rate = static_cast<double>(m_window_nonces) * per_nonce / window_s / 1e12;
            events::status_line(rate, m_total_nonces, m_shares_submitted, uptime_s);
            m_window_nonces = 0;
            m_window = now;
        } else {
            BROVAND_INFO(TARGET, "Mining loop alive — {} work, {} nonces, {}s", m_total_work, m_total_nonces, uptime_s,
                         blog::field("total_work", m_total_work), blog::field("total_nonces", m_total_nonces),
                         blog::field("shares_submitted", m_shares_submitted), blog::field("uptime", uptime_s));
        }
        // Chips given no work for a whole status period hash nothing (the
        // pool is away, or its switch flushed the job): the average since
        // the start would show the chain at work all the while.
        const bool fed = m_total_work != m_work_at_status;
        m_work_at_status = m_total_work;
        const double ths = fed && window_s > 0.0 && uptime > 0.0
                               ? static_cast<double>(m_total_nonces) * per_nonce / uptime / 1e12
                               : 0.0;
        // The speeds the thermal tick last measured: a read here would hold
        // the loop for a tachometer window.
        brovand_api::FanState fans = shown_fans(m_pwm, m_fan_rpms);
        const auto& cfg = m_in.config.mining;
        const std::uint8_t chips = m_s.chip_count;
        const float temp = m_last_temp;
        m_in.miner.send_modify([&](brovand_api::MinerState& st) {
            st.hashrate_ghs = ths * 1000.0;
            st.hashrate_5s_ghs = ths * 1000.0;
            brovand_api::ChainState chain;
            chain.hashrate_ghs = ths * 1000.0;
            chain.status = ths > 0.0 ? "mining" : "active";
            // 0 stands for no reading yet: the chain then shows none, never a
            // 0 °C board.
            if (temp > 0.0F) {
                chain.temp_c = temp;
                chain.temp_source = "board_sensor";
            }
            chain.frequency_mhz = m_in.chain_frequency_mhz != 0 ? m_in.chain_frequency_mhz : cfg.frequency_mhz;
            chain.voltage_mv = m_in.chain_voltage_mv;
            chain.errors = 0;
            chain.chips = chips;
            st.chains.assign(1, chain);
            st.fans = std::move(fans);
            st.uptime_s = uptime_s;
            st.version = brovand_api::MinerState{}.version;
        });
    }

    // The duty and the last speeds read: the API shows each fan command and
    // each read at once, not at the next status tick.
    void publish_fans() {
        brovand_api::FanState fans = shown_fans(m_pwm, m_fan_rpms);
        m_in.miner.send_modify([&](brovand_api::MinerState& st) { st.fans = std::move(fans); });
    }

    void command_fans(std::uint8_t pwm) {
        m_pwm = pwm;
        if (m_fan) m_fan->set_pwm(m_pwm);
        publish_fans();
    }

    // The Am2 path's rails go off in the teardown that follows the loop's end.
    // False when the supply refused: the teardown tries again, and the fans
    // must not be lowered on boards that may still be powered.
    bool psu_off() {
        if (m_in.thermal.psu_disable) {
            if (m_in.thermal.psu_disable()) return true;
            events::stop_psu_disable_failed("the supply did not take the disable");
            return false;
        }
        if (m_path != ThermalPath::Amlogic) return true;
        auto off = brovand_hal::platform::amlogic::AmlogicPlatform::psu_disable(m_in.env);
        if (off) return true;
        events::stop_psu_disable_failed(off.error().to_string());
        return false;
    }

    Task<BoardReadings> read_temps() {
        if (m_in.thermal.read_temps_async) {
            Task<BoardReadings> reading = m_in.thermal.read_temps_async();
            co_return co_await std::move(reading);
        }
        if (m_in.thermal.read_temps) co_return m_in.thermal.read_temps();
        if (m_path != ThermalPath::Amlogic) co_return BoardReadings{};
        // The bus sensors are I2C transfers too: they run on the blocking
        // pool, as the Am2 path's do, not on the loop's thread.
        auto job = [env = m_in.env] {
            return brovand_hal::platform::amlogic::AmlogicPlatform::read_board_temps(env, BOARD_TEMP_BUS);
        };
        auto read = co_await brovand_common::runtime::run_blocking(std::move(job));
        if (!read) co_return BoardReadings{};
        co_return std::move(*read);
    }

    // One thermal tick: the boards' readings, and, when every sensor and
    // the chain were silent since the last tick, whether the supply still
    // shows its output up.
    Task<std::optional<ThermalStop>> thermal_tick() {
        Task<BoardReadings> reading = read_temps();
        BoardReadings temps = co_await std::move(reading);
        std::erase_if(temps, [](const auto& r) { return !std::isfinite(r.second); });
        const bool chain_replied = m_total_nonces != m_nonces_at_tick;
        m_nonces_at_tick = m_total_nonces;
        if (m_in.thermal.supply_up) {
            bool powered = !temps.empty() || chain_replied;
            if (!powered) {
                Task<bool> asking = m_in.thermal.supply_up();
                powered = co_await std::move(asking);
            }
            if (m_supply.tick(powered)) co_return supply_lost();
        }
        if (auto stalled = fan_check()) co_return stalled;
        co_return on_thermal_tick(std::move(temps));
    }

    // Every fan stopped under a commanded duty: no air over the boards,
    // whatever the sensors read; judged only where the tachometers are
    // measured. A measured tachometer counts edges over a window (a second
    // on the Amlogic lines), so the speeds are read on the blocking pool in
    // the background: each tick takes the read the previous one started and
    // starts the next, and the loop never waits for a window. The read it
    // takes gives the API its fans.
    std::optional<ThermalStop> fan_check() {
        if (!m_fan) return std::nullopt;
        if (m_fan_read.valid()) {
            auto landed = m_fan_read.try_join();
            // Still counting (a busy pool): the next tick takes it.
            if (!landed) return std::nullopt;
            m_fan_read = {};
            // A read that threw or was dropped proves nothing either way.
            if (!*landed || !**landed) {
                m_zero_rpm_ticks = 0;
            } else if (auto stalled = judge_fans(std::move(***landed))) {
                return stalled;
            }
        }
        start_fan_read();
        return std::nullopt;
    }

    struct FanRead {
        std::vector<std::pair<std::uint8_t, std::uint32_t>> rpms;
        bool measured = false;
        // The duty commanded when the read began.
        std::uint8_t pwm = 0;
    };

    // The read owns what it touches (the backend is shared), so a run that
    // ends while it counts frees nothing under it; the loop's scope cancels
    // the wait, and the pool discards the value.
    void start_fan_read() {
        auto job = [fan = m_fan, pwm = m_pwm] { return FanRead{fan->fan_rpms(), fan->tach_available(), pwm}; };
        m_fan_read = m_fan_reads->spawn(brovand_common::runtime::run_blocking(std::move(job)));
    }

    std::optional<ThermalStop> judge_fans(FanRead read) {
        const std::uint32_t fastest = brovand::modes::max_fan_rpm(read.rpms);
        m_fan_rpms = std::move(read.rpms);
        publish_fans();
        if (!read.measured || read.pwm == 0 || m_pwm == 0 || fastest != 0) {
            m_zero_rpm_ticks = 0;
            return std::nullopt;
        }
        if (++m_zero_rpm_ticks < FAN_FAILURE_TICKS) return std::nullopt;
        events::fan_failure(m_pwm, m_zero_rpm_ticks);
        psu_off();
        return ThermalStop{std::string(events::FAN_FAILURE_MESSAGE), ThermalStopCause::FanFailure};
    }

    ThermalStop supply_lost() {
        const std::string_view message =
            m_path == ThermalPath::Amlogic ? events::AMLOGIC_SUPPLY_LOST_MESSAGE : events::AM2_SUPPLY_LOST_MESSAGE;
        events::supply_output_lost(message, m_supply.silent_ticks());
        m_last_temp = 0;
        // The boards may still be hot: the fans keep cooling at the cap.
        command_fans(m_cap);
        psu_off();
        return ThermalStop{std::string(message), ThermalStopCause::SupplyLost};
    }

    // The powered boards with no reading of their own in `temps`.
    [[nodiscard]] std::vector<std::uint8_t> silent_boards(const BoardReadings& temps) const {
        std::vector<std::uint8_t> out;
        for (const std::uint8_t b : m_in.thermal.boards) {
            if (std::none_of(temps.begin(), temps.end(), [b](const auto& r) { return r.first == b; })) out.push_back(b);
        }
        return out;
    }

    std::optional<ThermalStop> on_thermal_tick(BoardReadings temps) {
        const auto& th = m_in.config.thermal;
        std::erase_if(temps, [](const auto& r) { return !std::isfinite(r.second); });
        // A board that reads nothing is blind whatever the others read; the
        // readings there are still judged for danger first.
        const std::vector<std::uint8_t> silent = silent_boards(temps);
        if (!temps.empty()) {
            float hottest = temps.front().second;
            for (const auto& [addr, t] : temps) hottest = std::max(hottest, t);
            m_last_temp = hottest;
            if (hottest >= static_cast<float>(th.dangerous_temp_c)) {
                events::dangerous_temp(hottest);
                // The NoPic supply goes off here; the Am2 rails only in the
                // teardown after the loop, and until then the boards at this
                // temperature are still powered: their fans keep cooling at
                // the cap, as they do over a supply that refused to go off.
                const bool off = psu_off();
                command_fans(m_path == ThermalPath::Am2 || !off ? m_cap : std::min(m_cap, THERMAL_STOP_PWM));
                return ThermalStop{std::string(events::DANGEROUS_TEMP_MESSAGE), ThermalStopCause::Dangerous, hottest};
            }
        }
        if (temps.empty() || !silent.empty()) {
            // Blind: the fans cool at the most the cap allows until a reading
            // returns or the grace ends the run.
            if (temps.empty()) m_last_temp = 0;
            if (m_missing_ticks == 0) {
                events::board_temps_lost(m_cap);
                if (!temps.empty()) events::am2_boards_silent(silent);
            }
            command_fans(m_cap);
            if (m_missing_ticks < 255) ++m_missing_ticks;
            const auto mined_s = std::chrono::duration_cast<std::chrono::seconds>(m_clock.now() - m_start).count();
            if (mined_s >= static_cast<std::int64_t>(MISSING_TEMP_GRACE_S) && m_missing_ticks >= 3) {
                const bool amlogic = m_path == ThermalPath::Amlogic;
                if (amlogic) {
                    events::board_temps_missing(m_missing_ticks, MISSING_TEMP_GRACE_S);
                } else {
                    events::am2_board_temps_missing(m_missing_ticks, MISSING_TEMP_GRACE_S);
                }
                psu_off();
                return ThermalStop{std::string(amlogic ? events::BOARD_TEMPS_MISSING_MESSAGE
                                                       : events::AM2_BOARD_TEMPS_MISSING_MESSAGE),
                                   ThermalStopCause::SensorsLost};
            }
            return std::nullopt;
        }
        m_missing_ticks = 0;
        const float hottest = m_last_temp;
        if (hottest >= static_cast<float>(th.hot_temp_c)) {
            events::hot_temp(hottest);
            command_fans(m_cap);
        } else {
            command_fans(fan_curve_pwm(hottest, th.fan_min_pwm, m_cap, th.target_temp_c));
        }
        return std::nullopt;
    }

    MiningLoopInputs& m_in;
    const SerialSelection& m_s;
    brovand_common::clock::Clock& m_clock;
    brovand::modes::TickSchedule* m_thermal = nullptr;
    std::optional<swork::StratumJob> m_job;
    swork::WorkCounter m_counter;
    std::uint64_t m_generation = 0;
    std::uint8_t m_job_id = 0;
    WorkHistory m_history;
    DuplicateSet m_dups;
    std::uint64_t m_total_work = 0;
    // The work count at the last status tick.
    std::uint64_t m_work_at_status = 0;
    std::uint64_t m_total_nonces = 0;
    std::uint64_t m_shares_submitted = 0;
    std::uint64_t m_window_nonces = 0;
    Instant m_window{};
    Instant m_start{};
    std::uint32_t m_dispatch_burst = 0;
    std::uint32_t m_nonce_burst = 0;
    std::uint8_t m_cap = 0;
    std::uint8_t m_pwm = 0;
    float m_last_temp = 0;
    std::uint8_t m_missing_ticks = 0;
    std::uint64_t m_nonces_at_tick = 0;
    std::uint8_t m_zero_rpm_ticks = 0;
    brovand::modes::SupplyLossWatch m_supply;
    // The speeds of the last fan read that landed.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> m_fan_rpms;
    // The fan read under way, in a scope of the loop's own: the loop's end
    // cancels its wait.
    std::optional<brovand_common::runtime::TaskScope> m_fan_reads;
    brovand_common::runtime::JoinHandle<brovand_common::runtime::JoinResult<FanRead>> m_fan_read;
    std::shared_ptr<brovand_hal::FanBackend> m_fan;
    ThermalPath m_path = ThermalPath::None;
    bool m_thermal_on = false;
};

}  // namespace

Task<LoopEnd> run_mining_loop(MiningLoopInputs in) {
    // Only ever set here: a BM1368 or BM1370 run on a board not marked NoPic
    // switched the Amlogic PSU on during bring-up, and clearing the flag
    // would leave that PSU on after the run.
    if (in.selection.nopic && in.nopic_psu_enabled != nullptr) *in.nopic_psu_enabled = true;
    events::mining_active(in.selection.chip_count, family_label(in.selection), in.device,
                          in.config.mining.frequency_mhz);
    auto loop = std::make_unique<Loop>(in);
    Task<LoopEnd> running = loop->run();
    LoopEnd out = co_await std::move(running);
    co_return out;
}

}  // namespace brovand::serial_mining
