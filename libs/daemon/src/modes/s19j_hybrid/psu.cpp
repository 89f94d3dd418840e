#include <brovand/modes/s19j_hybrid/psu.hpp>

#include <algorithm>
#include <system_error>

#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/psu/kovu.hpp>

namespace blog = brovand_common::log;
using brovand_common::sync::CancellationToken;

namespace brovand::s19j_hybrid_mining {

// ---- HeartbeatThread ---------------------------------------------------------

brovand_common::Result<HeartbeatThread> HeartbeatThread::spawn(std::string name, const CancellationToken& run,
                                                               Body body, std::string_view spawn_context) {
    HeartbeatThread handle;
    handle.m_stop = run.child_token();
    handle.m_error = std::make_shared<ErrorSlot>();
    std::function<void(std::string)> record = [slot = handle.m_error](std::string text) {
        std::lock_guard lock(slot->mutex);
        slot->text = std::move(text);
    };
    try {
        handle.m_thread = std::thread([body = std::move(body), stop = *handle.m_stop, record = std::move(record),
                                       thread_name = name]() mutable {
            brovand_common::runtime::name_this_thread(thread_name);
            body(stop, record);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(brovand_common::Error(e.what()).context(std::string(spawn_context)));
    }
    return handle;
}

HeartbeatThread& HeartbeatThread::operator=(HeartbeatThread&& other) noexcept {
    if (this == &other) return *this;
    release();
    m_stop = std::move(other.m_stop);
    other.m_stop.reset();
    m_error = std::move(other.m_error);
    m_thread = std::move(other.m_thread);
    return *this;
}

HeartbeatThread::~HeartbeatThread() { release(); }

void HeartbeatThread::release() {
    if (m_stop) m_stop->cancel();
    if (!m_thread.joinable()) return;
    // Released by its own body, the thread cannot join itself: it is let go
    // and ends on its own once the body returns.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

std::optional<std::string> HeartbeatThread::error() const {
    if (!m_error) return std::nullopt;
    std::lock_guard lock(m_error->mutex);
    return m_error->text;
}

// ---- PSU heartbeat -------------------------------------------------------------

std::chrono::milliseconds psu_heartbeat_interval(std::uint8_t heartbeat_hz) {
    return std::chrono::milliseconds(1000 / std::max<unsigned>(heartbeat_hz, 1));
}

void psu_heartbeat_thread(std::chrono::milliseconds interval, SharedPsuSession psu, CancellationToken cancel,
                          std::shared_ptr<brovand_hal::HwClock> clock, std::string_view log_target) {
    std::uint64_t fails = 0;
    while (!cancel.is_cancelled()) {
        clock->sleep(interval);
        brovand_hal::HalResult<void> beat;
        {
            std::lock_guard lock(psu->mutex);
            beat = psu->psu.heartbeat();
        }
        if (beat) {
            if (fails > 0) {
                BROVAND_INFO(log_target, "PSU heartbeat recovered after {} fails", fails, blog::field("fails", fails));
            }
            fails = 0;
            continue;
        }
        ++fails;
        if (fails <= 2) {
            BROVAND_WARN(log_target, "PSU heartbeat fail: {}", beat.error().to_string(), blog::field("fails", fails));
        } else if (fails == 3) {
            BROVAND_ERROR(log_target, "PSU heartbeat failing {} consecutive — PSU watchdog will cut in <30s", fails,
                          blog::field("fails", fails));
        } else if (fails == 25) {
            BROVAND_ERROR(log_target, "PSU heartbeat dead for 25s — voltage likely already cut. Consider shutdown.",
                          blog::field("fails", fails));
        }
    }
    BROVAND_INFO(log_target, "PSU heartbeat thread shutting down");
}

brovand_common::Result<HeartbeatThread> spawn_psu_heartbeat(std::string name, std::chrono::milliseconds interval,
                                                            SharedPsuSession psu, const CancellationToken& run,
                                                            std::shared_ptr<brovand_hal::HwClock> clock) {
    auto body = [interval, psu = std::move(psu), clock = std::move(clock)](CancellationToken stop,
                                                                         std::function<void(std::string)>) {
        psu_heartbeat_thread(interval, psu, std::move(stop), clock);
    };
    return HeartbeatThread::spawn(std::move(name), run, std::move(body), "Failed to spawn PSU heartbeat thread");
}

void shut_down_psu_after_pic_preflight_failure(const CancellationToken& cancel, const SharedPsuSession& psu,
                                               std::optional<HeartbeatThread>& heartbeat) {
    cancel.cancel();
    if (psu) {
        std::lock_guard lock(psu->mutex);
        if (auto off = psu->psu.write_0x81(); !off) {
            BROVAND_WARN(TARGET, "PSU watchdog disable failed after PIC preflight failure",
                         blog::text("error", off.error().to_string()));
        }
        if (auto min = psu->psu.set_voltage_min(); !min) {
            BROVAND_WARN(TARGET, "PSU set_voltage_min failed after PIC preflight failure",
                         blog::text("error", min.error().to_string()));
        }
    }
    if (heartbeat) {
        std::optional<HeartbeatThread> taken = std::move(heartbeat);
        heartbeat.reset();
        taken->release();
        BROVAND_INFO(TARGET, "PSU heartbeat thread joined after PIC preflight failure");
    }
}

// ---- bring-up ----------------------------------------------------------------

namespace {

using brovand_common::hex2;
std::string fw_text(const brovand_hal::psu::Apw121215a& session) { return hex2(session.fw_byte().value_or(0)); }
blog::Field volts(std::string_view name, double v) { return blog::display(name, v); }

// The session shared with its heartbeat; the outcome holds both.
PsuBringUpOutcome share_and_beat(const brovand_hal::HwEnv& env, brovand_hal::psu::Apw121215a session,
                                 std::string name, std::chrono::milliseconds interval, const CancellationToken& cancel,
                                 std::string_view spawned, std::string_view failed) {
    PsuBringUpOutcome out;
    out.psu = std::make_shared<SharedPsu>(std::move(session));
    auto beat = spawn_psu_heartbeat(std::move(name), interval, out.psu, cancel, env.clock);
    if (beat) {
        BROVAND_INFO(TARGET, "{}", spawned, blog::field("interval_ms", static_cast<std::uint64_t>(interval.count())));
        out.heartbeat = std::move(*beat);
    } else {
        BROVAND_WARN(TARGET, "{}", failed);
    }
    return out;
}

PsuBringUpOutcome bring_up_over_service(const brovand_hal::HwEnv& env,
                                        const brovand_hal::i2c::I2cServiceHandle& i2c_service, std::uint8_t addr,
                                        double target_rail_v, std::chrono::milliseconds interval,
                                        const CancellationToken& cancel) {
    // Opening a service session sends nothing and cannot fail.
    auto session = brovand_hal::psu::Apw121215a::open_service_at(env, i2c_service, addr);
    const auto deadline = env.clock->now() + std::chrono::milliseconds(200);
    (void)session.flush_buffer();
    for (;;) {
        if (env.clock->now() >= deadline) {
            BROVAND_INFO(TARGET,
                         "smart-APW12 lenient: probe deadline expired (200 ms) — assuming Kovu-removed / "
                         "genuinely-silent bus; falling through with psu=None (PWR_CONTROL-only mode, byte-identical "
                         "to legacy psu_override branch)");
            return {};
        }
        auto model = session.read_version();
        if (model) {
            BROVAND_INFO(TARGET,
                         "smart-APW12 lenient: probe OK (Kovu spoof responded — proceeding to disable/ramp/enable)",
                         blog::display("model", model->display_name()), blog::display("fw", fw_text(session)));
            break;
        }
        BROVAND_DEBUG(TARGET, "smart-APW12 lenient: probe attempt failed; checking deadline",
                      blog::text("error", model.error().to_string()));
        env.clock->sleep(std::chrono::milliseconds(50));
    }
    if (auto booted = session.cold_boot_sequence(target_rail_v); booted) {
        BROVAND_INFO(TARGET,
                     "smart-APW12 lenient: 3×Disable → Ramp → Enable sequence completed — bosminer-parity init "
                     "achieved on Kovu spoof",
                     volts("target_rail_v", target_rail_v));
    } else {
        BROVAND_WARN(TARGET,
                     "smart-APW12 lenient: cold_boot_sequence_gated failed AFTER successful probe — this is a "
                     "partial-handshake state; spawning heartbeat anyway to keep the spoof acknowledged "
                     "(PsuBypassGate still owns PWR_CONTROL)",
                     blog::text("error", booted.error().to_string()));
    }
    return share_and_beat(
        env, std::move(session), "s19j-psu-hb-lenient", interval, cancel,
        "smart-APW12 lenient: 1 Hz heartbeat thread spawned (keeps Kovu spoof acknowledged)",
        "smart-APW12 lenient: heartbeat thread spawn FAILED — spoof watchdog will cut in ~30s; continuing with "
        "psu=Some but heartbeat=None");
}

PsuBringUpOutcome bring_up_over_bitbang(const brovand_hal::HwEnv& env, std::uint8_t addr, double target_rail_v,
                                        std::chrono::milliseconds interval, const CancellationToken& cancel) {
    auto opened = brovand_hal::psu::Apw121215a::open_gpio_bitbang_at(env, addr);
    if (!opened) {
        BROVAND_WARN(TARGET,
                     "smart-APW12 lenient (gpio_bitbang): open_gpio_bitbang_at FAILED — falling through with "
                     "psu=None (PWR_CONTROL-only mode)",
                     blog::text("error", opened.error().to_string()), blog::display("addr", hex2(addr)));
        return {};
    }
    auto session = std::move(*opened);
    BROVAND_INFO(TARGET,
                 "smart-APW12 lenient (gpio_bitbang) — Wave-31+34: emitting initial Detect READ with NAK-tolerant "
                 "retry (8 × 250 ms) — bosminer-pattern wake for Kovu spoof");
    constexpr std::uint32_t BUDGET = 8;
    for (std::uint32_t attempt = 1; attempt <= BUDGET; ++attempt) {
        auto model = session.read_version();
        if (model) {
            BROVAND_INFO(TARGET,
                         "smart-APW12 lenient (gpio_bitbang) Wave-31+34: Detect READ succeeded on attempt {} — Kovu "
                         "spoof responded; proceeding to write-only cold-boot",
                         attempt, blog::field("attempt", attempt), blog::display("model", model->display_name()),
                         blog::display("fw", fw_text(session)));
            break;
        }
        const std::string error = model.error().to_string();
        const bool nak = error.find("PSU NAK") != std::string::npos || error.find("0xF5") != std::string::npos;
        if (nak && attempt < BUDGET) {
            BROVAND_INFO(TARGET,
                         "smart-APW12 lenient (gpio_bitbang) Wave-34: NAK on Detect READ attempt {} — sleeping {}ms "
                         "then retrying (bosminer-tolerance pattern; spoof may need ~4 retries to wake)",
                         attempt, 250, blog::field("attempt", attempt), blog::field("budget", BUDGET));
            env.clock->sleep(std::chrono::milliseconds(250));
            continue;
        }
        BROVAND_INFO(TARGET,
                     "smart-APW12 lenient (gpio_bitbang) Wave-31+34: Detect READ returned error (expected on bare-APW3 "
                     "/ silent bus, OR NAK budget exhausted on Kovu spoof) — proceeding to write-only cold-boot anyway",
                     blog::field("attempt", attempt), blog::text("error", error));
        break;
    }

    const auto gated = [&](std::string_view name) {
        return env_flag(name) && matches_xil25_kovu_fingerprint(env.root) &&
               !env_flag("BROVA_AM2_TRUST_RAIL_FALLBACK");
    };
    const bool standard = gated("BROVA_AM2_APW12_STANDARD_COLD_ENGAGE");
    const bool kovu_full = gated("BROVA_AM2_PSU_KOVU_COLD_BOOT_FULL");
    if (standard) {
        BROVAND_WARN(TARGET,
                     "Wave-56 STANDARD APW12 cold-engage ENGAGED (gpio_bitbang transport) — running bosminer's "
                     "recovered power-on protocol (GetFwVersion handshake gate → calibration read → SetVoltage 15.2V "
                     "FIRST → ramp to target → output-Enable → blind settle → heartbeat) IN PLACE OF the partial "
                     "Wave-38 cold-wake. This is the RE-established standalone bring-up path for cold-cold .25-class "
                     "XIL.",
                     volts("target_v", target_rail_v),
                     blog::text("env_gate", "BROVA_AM2_APW12_STANDARD_COLD_ENGAGE=1"));
        if (auto r = brovand_hal::psu::cold_engage_standard(session, target_rail_v); r) {
            BROVAND_INFO(TARGET,
                         "Wave-56 STANDARD APW12 cold-engage complete on gpio_bitbang transport — GetFwVersion gate + "
                         "calibration read + SetVoltage(15.2→target) + Enable + settle + heartbeat all emitted "
                         "(chain-enum downstream is the rail verdict)",
                         volts("target_rail_v", target_rail_v));
        } else {
            BROVAND_WARN(TARGET,
                         "Wave-56 STANDARD APW12 cold-engage FAILED on gpio_bitbang transport — partial-handshake "
                         "state; spawning heartbeat anyway to keep the spoof acknowledged (PsuBypassGate still owns "
                         "PWR_CONTROL)",
                         blog::text("error", r.error().to_string()));
        }
    } else if (kovu_full) {
        BROVAND_WARN(TARGET,
                     "Wave-55b STANDALONE Kovu cold-boot path ENGAGED (gpio_bitbang transport) — emitting Wave-38 "
                     "cold-wake bytes before standard 3× Disable + Ramp + Enable. This is the no-bosminer-handoff "
                     "bring-up path for cold-cold .25-class XIL.",
                     volts("target_v", target_rail_v), blog::text("env_gate", "BROVA_AM2_PSU_KOVU_COLD_BOOT_FULL=1"));
        if (auto r = brovand_hal::psu::cold_boot_sequence_kovu_standalone(session, target_rail_v); r) {
            BROVAND_INFO(TARGET,
                         "Wave-55b standalone Kovu cold-boot complete on gpio_bitbang transport — Wave-38 cold-wake "
                         "bytes emitted + write-only body (3× Disable → Ramp → Enable) done",
                         volts("target_rail_v", target_rail_v));
        } else {
            BROVAND_WARN(TARGET,
                         "Wave-55b standalone Kovu cold-boot FAILED on gpio_bitbang transport — partial-handshake "
                         "state; spawning heartbeat anyway to keep the spoof acknowledged (PsuBypassGate still owns "
                         "PWR_CONTROL)",
                         blog::text("error", r.error().to_string()));
        }
    } else {
        BROVAND_INFO(TARGET,
                     "smart-APW12 lenient (gpio_bitbang): running cold_boot_sequence_write_only (3× Disable → Ramp → "
                     "Enable) after Wave-31 Detect-READ wake (legacy path — Wave-55b not gated for this run)",
                     volts("target_rail_v", target_rail_v), blog::text("assumed_fw", "0x71"));
        if (auto r = session.cold_boot_sequence_write_only(target_rail_v); r) {
            BROVAND_INFO(TARGET,
                         "smart-APW12 lenient (gpio_bitbang): write-only cold-boot complete — bosminer-parity init "
                         "achieved on Kovu spoof (or silently absorbed by bare-APW3 fleet — write-only is safe either "
                         "way)",
                         volts("target_rail_v", target_rail_v));
        } else {
            BROVAND_WARN(TARGET,
                         "smart-APW12 lenient (gpio_bitbang): cold_boot_sequence_write_only FAILED — partial-handshake "
                         "state; spawning heartbeat anyway to keep the spoof acknowledged (PsuBypassGate still owns "
                         "PWR_CONTROL)",
                         blog::text("error", r.error().to_string()));
        }
    }
    return share_and_beat(env, std::move(session), "s19j-psu-hb-lenient-bitbang", interval, cancel,
                          "smart-APW12 lenient (gpio_bitbang): 1 Hz heartbeat thread spawned (keeps Kovu spoof "
                          "acknowledged so it doesn't self-disable the rail)",
                          "smart-APW12 lenient (gpio_bitbang): heartbeat thread spawn FAILED — spoof watchdog will "
                          "cut in ~30 s; continuing with psu=Some, heartbeat=None");
}

}  // namespace

PsuBringUpOutcome psu_bring_up(const brovand_hal::HwEnv& env, const brovand_hal::i2c::I2cServiceHandle& i2c_service,
                               std::uint8_t addr, double target_rail_v, std::chrono::milliseconds heartbeat_interval,
                               const CancellationToken& cancel, std::string_view transport) {
    BROVAND_INFO(TARGET,
                 "Phase 0 (b): smart-APW12 opportunistic handshake on Kovu spoof — transport-aware (Wave-30); "
                 "gpio_bitbang skips probe + write-only cold-boot, i2c0 path keeps 200 ms lenient probe",
                 blog::display("addr", hex2(addr)), volts("target_rail_v", target_rail_v),
                 blog::text("transport", transport));
    if (transport == "gpio_bitbang") {
        return bring_up_over_bitbang(env, addr, target_rail_v, heartbeat_interval, cancel);
    }
    return bring_up_over_service(env, i2c_service, addr, target_rail_v, heartbeat_interval, cancel);
}

}  // namespace brovand::s19j_hybrid_mining
