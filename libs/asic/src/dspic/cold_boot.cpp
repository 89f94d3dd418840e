/*
 * Brings one dsPIC controller through its start-up sequence until its rail is enabled. On the
 * normal path control runs in a fixed order: choose bare or framed protocol, prove the link with
 * heartbeats, read the LM75A sensors where the protocol allows it, set the voltage, then ENABLE.
 * DspicHandle carries the state between steps: its bare flag and firmware decide how later frames
 * are built, so whatever changes them must finish before the voltage commands go out. Keep-alive
 * ticks fill the gaps between the longer steps. A stop request, a hot board or an unstable link
 * ends the sequence before ENABLE.
 */
#include <brovand_asic/dspic/bosminer_warmup.hpp>
#include <brovand_asic/dspic/dspic.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>

#include "../controller_common.hpp"

namespace brovand_asic::dspic {

using brovand_common::hex2;
namespace blog = brovand_common::log;

namespace {

constexpr std::string_view TARGET = "brovand_asic::dspic";
blog::Field addr_field(std::uint8_t addr) { return blog::display("addr", hex2(addr)); }

// Waits on the clock held by the handle instead of sleeping the thread directly, so whoever builds
// the handle decides how time passes during a boot.
void sleep_ms(const DspicHandle& h, std::int64_t ms) { h.clock->sleep(std::chrono::milliseconds(ms)); }

// The same wait in tenths of a second, ending at the first tenth after a stop
// is asked for. Only for a wait whose caller checks the stop next and gives
// up: anywhere else a shortened wait would cut a settle the device needs.
void sleep_ms_until_stopped(const DspicHandle& h, std::int64_t ms) {
    // The stop is checked before each slice, so a request that is already pending returns without
    // sleeping. A wait of 250 ms runs as 100, 100 and 50; nothing is checked after the last slice,
    // which is why the caller has to look again.
    constexpr std::int64_t SLICE_MS = 100;
    while (ms > 0) {
        if (h.stop_requested && h.stop_requested()) return;
        const std::int64_t step = std::min(ms, SLICE_MS);
        sleep_ms(h, step);
        ms -= step;
    }
}

std::string temps_text(const Lm75Temps& t) {
    std::string out = "[";
    for (int i = 0; i < 4; ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("{}", t.t[i]);
    }
    return out + "]";
}

std::string hot_board_refusal(double temp_c, double limit_c) {
    return fmt::format("hash board reads {:.1f} °C before its rail is switched on, at or above the dangerous limit of "
                       "{} °C — rail left off",
                       temp_c, limit_c);
}

// Recognises the range refusal by its wording, which checked_set_voltage_mv in dspic.cpp produces.
// The two texts have to change together: if they drift apart, cold_boot_init takes a refused
// voltage for a harmless SetVoltage failure and goes on to ENABLE.
bool is_out_of_range_refusal(const AsicError& e) {
    return e.to_string().find("outside safe range 11940..=15140 mV") != std::string::npos;
}

}  // namespace

// Sends one framed 0x16 heartbeat if the handle asks for post-JUMP keep-alives. Bare handles are
// skipped because the frame is the framed form: length 0x04, opcode 0x16, argument 0x00 and
// checksum 0x04 + 0x16 + 0x00 = 0x1A. A failed write is logged and dropped, so a tick cannot end
// the boot.
void keepalive_tick(const DspicHandle& handle, std::string_view at) {
    if (!handle.postjump_keepalive || handle.bare) return;
    static constexpr std::uint8_t framed[] = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
    if (auto r = write_frame_guarded(handle, framed); r) {
        BROVAND_INFO(TARGET,
                     "dsPIC post-JUMP heartbeat keep-alive tick (framed 0x16) — refreshing fw=0x89 app-mode watchdog "
                     "so the cold-engaged chip does not drift back to fw=0x82 bootloader before ENABLE",
                     addr_field(handle.addr), blog::display("at", at));
    } else {
        BROVAND_WARN(TARGET, "dsPIC post-JUMP heartbeat keep-alive tick failed (non-fatal; continuing)",
                     addr_field(handle.addr), blog::display("at", at), blog::display("error", r.error().to_string()));
    }
}

// A 50 ms settle that is cut into pieces with a tick after each one when keep-alives are on, and
// is a plain sleep otherwise.
void keepalive_sleep(const DspicHandle& handle, std::string_view at) {
    if (!handle.postjump_keepalive || handle.bare) {
        sleep_ms(handle, 50);
        return;
    }
    // A zero interval becomes 1 ms, because a zero piece would leave the remaining time unchanged
    // and the loop would not end. An interval of 20 gives sleeps of 20, 20 and 10 ms with three
    // ticks; an interval of 50 or more gives one sleep and one tick.
    const std::uint64_t piece = handle.keepalive_interval_ms == 0 ? 1 : handle.keepalive_interval_ms;
    std::uint64_t left = 50;
    while (left > 0) {
        const std::uint64_t d = std::min(piece, left);
        sleep_ms(handle, static_cast<std::int64_t>(d));
        keepalive_tick(handle, at);
        left -= d;
    }
}

// Runs the whole sequence and returns an error as soon as a step that must hold has failed;
// heartbeats after ENABLE and most keep-alive traffic are only logged. It changes the handle as it
// goes: bare and firmware by probing, refused_temp_c on a hot board, last_set_mv through
// set_voltage and voltage_enabled through enable_voltage. Pass skip_warmup_loop when the caller
// has already run its own warm-up, otherwise at least five seconds go into the heartbeat loop.
AsicResult<void> cold_boot_init(DspicHandle& handle, std::uint16_t voltage_mv, bool skip_warmup_loop) {
    using Kind = DspicFirmware::Kind;
    if (auto g = check_degraded_firmware(handle.addr, handle.firmware, "service cold_boot_init"); !g) return g;
    // Nothing more is switched on once the caller asked for a stop.
    const auto stopped = [&handle](std::string_view before) -> std::optional<AsicError> {
        // A handle without a stop callback counts as not stopped. The text in before serves both
        // the log field and the returned error, so it should name the step that was about to run.
        if (!handle.stop_requested || !handle.stop_requested()) return std::nullopt;
        BROVAND_WARN(TARGET, "dsPIC service init: stop requested — rail left off", addr_field(handle.addr),
                     blog::display("before", before));
        return AsicError::pic(handle.addr, fmt::format("stop requested before {}", before));
    };
    if (auto s = stopped("the dsPIC init")) return std::unexpected(std::move(*s));
    BROVAND_INFO(TARGET, "dsPIC service init starting (write-only, no RESET/JUMP)", addr_field(handle.addr),
                 blog::display("target_voltage", static_cast<double>(voltage_mv) / 1000.0),
                 blog::display("voltage_mv", voltage_mv), blog::display("skip_warmup_loop", skip_warmup_loop));

    if (handle.bosminer_minimal_enable) {
        if (!handle.firmware.is_bare()) {
            // The frames on this path must be framed, and bare may still be set from earlier use.
            // The path ends in its own return, so the LM75A check and set_voltage do not run,
            // voltage_mv reaches nothing but the log, and last_set_mv keeps its old value.
            handle.bare = false;
            BROVAND_INFO(TARGET,
                         "dsPIC BOSMINER-MINIMAL ENABLE: GET_VERSION(0x89, external warmup) → ENABLE(0x15) directly — "
                         "sending the dsPIC NOTHING in between (no flush, no 0x16 heartbeat, no 0x30 LM75A, no second "
                         "GET_VERSION/0x06 JUMP, no 0x10 SetVoltage), exactly like bosminer, so the cold-engaged "
                         "fw=0x89 app cannot be faulted back to fw=0x82 before the ENABLE (ENABLE-DRIFT-DIFF.md / LIVE "
                         "TEST 6). Rail energizes via the unchanged ENABLE at the dsPIC power-on default voltage",
                         addr_field(handle.addr), blog::display("firmware", handle.firmware.to_string()),
                         blog::display("voltage_mv", voltage_mv),
                         blog::display("env_gate", "BROVA_AM2_DSPIC_BOSMINER_MINIMAL_ENABLE=1"));
            if (auto s = stopped("ENABLE")) return std::unexpected(std::move(*s));
            if (auto e = enable_voltage(handle); !e) return e;
            sleep_ms(handle, 1000);
            if (auto hb = send_heartbeat(handle); !hb) {
                BROVAND_WARN(TARGET, "dsPIC service heartbeat after BOSMINER-MINIMAL ENABLE failed; continuing",
                             addr_field(handle.addr), blog::display("error", hb.error().to_string()));
            }
            return {};
        }
        BROVAND_INFO(TARGET,
                     "dsPIC BOSMINER-MINIMAL ENABLE gate set but chip is BARE protocol — NOT applying the framed-only "
                     "minimal window; proceeding on the unchanged legacy path",
                     addr_field(handle.addr), blog::display("firmware", handle.firmware.to_string()));
    }

    {
        // Sixteen zero bytes flush the controller's input before the first real frame. The result
        // is ignored on purpose: the heartbeats that follow decide whether the link works.
        const std::vector<std::uint8_t> zeros(16, 0x00);
        (void)handle.service.write(handle.addr, zeros);
    }
    sleep_ms(handle, 10);

    if (handle.firmware.kind == Kind::Unknown) {
        handle.bare = false;
        // With an unknown firmware the protocol is found by trying. send_heartbeat picks its frame
        // from handle.bare, so flipping the flag and sending again tests the other form. No reply
        // is read, so a form is accepted once its write goes through, and framed wins when both
        // would. If both fail the flag returns to framed and the warm-up below gives the verdict.
        auto framed = send_heartbeat(handle);
        if (!framed) {
            handle.bare = true;
            auto bare = send_heartbeat(handle);
            if (!bare) {
                handle.bare = false;
                BROVAND_WARN(TARGET, "dsPIC service heartbeat failed on both protocols; continuing framed",
                             addr_field(handle.addr), blog::display("framed_error", framed.error().to_string()),
                             blog::display("bare_error", bare.error().to_string()));
            }
        }
    } else {
        // A known firmware fixes the protocol, so the flag is overwritten even if the caller set
        // it. A failure here is only logged, since the heartbeats below are the ones that must
        // succeed.
        handle.bare = handle.firmware.is_bare();
        if (auto hb = send_heartbeat(handle); !hb) {
            BROVAND_WARN(TARGET, "dsPIC service heartbeat failed using firmware-selected protocol; continuing",
                         addr_field(handle.addr), blog::display("firmware", handle.firmware.to_string()),
                         blog::display("bare", handle.bare), blog::display("error", hb.error().to_string()));
        }
    }

    if (skip_warmup_loop) {
        BROVAND_INFO(TARGET,
                     "dsPIC service cold_boot_init: skip_warmup_loop=true — 5×1Hz pre-voltage warmup loop SKIPPED "
                     "(external Phase 0d warmup already ran); single sanity heartbeat only",
                     addr_field(handle.addr), blog::display("bare", handle.bare));
        // One success among four attempts is enough, unlike the full loop in the other branch. The
        // 1100 ms settle follows each failure, the fourth included, so a dead bus takes at least
        // 4400 ms to report, and the error carries the last failure's text.
        std::optional<AsicError> last;
        bool ok = false;
        for (int attempt = 1; attempt <= 4; ++attempt) {
            auto hb = send_heartbeat(handle);
            if (hb) {
                ok = true;
                break;
            }
            BROVAND_WARN(TARGET,
                         "dsPIC sanity heartbeat EIO after external warmup; settling 1100ms for the rate-limited I2C "
                         "bus fd-reopen, then retrying",
                         addr_field(handle.addr), blog::display("attempt", attempt),
                         blog::display("error", hb.error().to_string()));
            last = std::move(hb.error());
            sleep_ms(handle, 1100);
        }
        if (!ok) {
            return std::unexpected(AsicError::pic(
                handle.addr, fmt::format("dsPIC sanity heartbeat after external warmup failed: {} (external Phase 0d "
                                         "warmup did not produce a stable bus)",
                                         last ? last->to_string() : std::string())));
        }
    } else {
        // Counts successes in a row, and a failure sets it back to zero. With exactly five ticks
        // and five required, one failure anywhere fails the boot: a miss at tick 2 leaves the
        // count at 3 after tick 5. The loop still runs to its end, so the log shows whether the
        // link recovered.
        std::uint8_t stable = 0;
        for (int tick = 1; tick <= 5; ++tick) {
            sleep_ms_until_stopped(handle, 1000);
            if (auto s = stopped("the pre-voltage warm-up's end")) return std::unexpected(std::move(*s));
            if (auto hb = send_heartbeat(handle); hb) {
                ++stable;
                BROVAND_INFO(TARGET, "dsPIC service pre-voltage heartbeat tick", addr_field(handle.addr),
                             blog::display("tick", tick), blog::display("stable_heartbeats", stable),
                             blog::display("bare", handle.bare));
            } else {
                stable = 0;
                BROVAND_WARN(TARGET, "dsPIC service pre-voltage heartbeat failed", addr_field(handle.addr),
                             blog::display("tick", tick), blog::display("error", hb.error().to_string()));
            }
        }
        if (stable < 5) {
            return std::unexpected(AsicError::pic(
                handle.addr,
                fmt::format("dsPIC service did not complete 5 stable pre-voltage heartbeats (stable={})", stable)));
        }
    }

    // Covers the gap between the last warm-up heartbeat and the sensor reads.
    keepalive_tick(handle, "post-warmup");

    if (handle.bare) {
        BROVAND_INFO(TARGET,
                     "dsPIC service bare LM75A pre-voltage read SKIPPED (bare echoes 0x86 only — bus writes appear to "
                     "corrupt dsPIC parser for following SetVoltage on fw=0x86; see "
                     "project_s19jpro_139_progress_2026_04_26_evening)",
                     addr_field(handle.addr), blog::display("bare", handle.bare));
    } else {
        Lm75Temps temps;
        if (handle.postjump_keepalive) {
            // Reads the sensors one at a time here so that a tick can go out after each read,
            // successful or not. A sensor that fails keeps the default entry in temps and does not
            // stop the boot.
            for (std::size_t i = 0; i < 4; ++i) {
                auto t = read_lm75_passthrough(handle, LM75_SENSORS[i]);
                if (t) {
                    temps.t[i] = *t;
                } else {
                    BROVAND_DEBUG(TARGET, "dsPIC LM75A read failed — sensor may not be present",
                                  addr_field(handle.addr),
                                  blog::display("sensor", hex2(LM75_SENSORS[i])),
                                  blog::display("error", t.error().to_string()));
                }
                keepalive_tick(handle, "lm75-interleave");
            }
        } else {
            temps = read_lm75_temperatures(handle);
        }
        BROVAND_INFO(TARGET, "dsPIC service LM75A pre-voltage wiring read complete (4x passthrough at 0x48-0x4B)",
                     addr_field(handle.addr), blog::display("temps", temps_text(temps)),
                     blog::display("bare", handle.bare));
        // A board already this hot would only heat further under voltage,
        // and the thermal supervision starts after the bring-up: its rail
        // stays off.
        if (const std::optional<double> hottest = hottest_lm75(temps);
            hottest && handle.dangerous_temp_c && *hottest >= *handle.dangerous_temp_c) {
            // Reached when the hottest reading equals or exceeds the limit; without a reading or
            // without a limit the boot carries on. The value is also stored on the handle, so a
            // caller can get the number without parsing the error text.
            handle.refused_temp_c = hottest;
            const std::string refusal = hot_board_refusal(*hottest, *handle.dangerous_temp_c);
            BROVAND_ERROR(TARGET, "dsPIC {}: {}", hex2(handle.addr), refusal, addr_field(handle.addr),
                          blog::display("temp_c", *hottest), blog::display("dangerous_temp_c", *handle.dangerous_temp_c));
            return std::unexpected(AsicError::pic(handle.addr, refusal));
        }
    }

    keepalive_sleep(handle, "post-lm75-settle");

    // This exit comes after the warm-up and the temperature check, so both still apply. It reports
    // success although no voltage command was sent, and voltage_enabled is not touched.
    if (controller::switch_trimmed_one(ENV_SENSOR_ONLY)) {
        BROVAND_INFO(TARGET,
                     "BROVA_AM2_DSPIC_SENSOR_ONLY=1: skipping dsPIC SetVoltage/ENABLE on .25 — rail is engaged "
                     "Kovu-side per bosminer RE; dsPIC used for sensor passthrough only. cold_boot_init completes Ok; "
                     "chain enum is the rail proof. "
                     "(reference_am2_25_bosminer_uses_kovu_rail_not_dspic_setvoltage.md)",
                     addr_field(handle.addr), blog::display("voltage_mv", voltage_mv),
                     blog::display("env_gate", "BROVA_AM2_DSPIC_SENSOR_ONLY=1"));
        if (auto hb = send_heartbeat(handle); !hb) {
            BROVAND_WARN(TARGET, "dsPIC service heartbeat after SENSOR_ONLY cold_boot_init failed; continuing",
                         addr_field(handle.addr), blog::display("error", hb.error().to_string()));
        }
        return {};
    }

    keepalive_tick(handle, "pre-setvoltage");

    if (handle.rejump_before_enable && !handle.bare) {
        // get_version rewrites handle.firmware and handle.bare whether it succeeds or fails, so
        // the firmware is saved first. The checks below use the byte it returns, because
        // handle.firmware may show 0x82 remapped to the 0x89 encoding.
        const DspicFirmware remembered = handle.firmware;
        auto v = get_version(handle);
        if (!v) {
            BROVAND_WARN(TARGET,
                         "dsPIC re-JUMP-before-ENABLE: pre-check GET_VERSION unreadable; NOT re-JUMPing, proceeding "
                         "fail-closed (no RESET)",
                         addr_field(handle.addr), blog::display("error", v.error().to_string()));
        } else if (*v == 0x89) {
            BROVAND_INFO(TARGET,
                         "dsPIC re-JUMP-before-ENABLE: chip already fw=0x89 APP mode — no re-JUMP needed (good chip "
                         "undisturbed)",
                         addr_field(handle.addr));
        } else if (*v == 0x82) {
            BROVAND_WARN(TARGET,
                         "dsPIC re-JUMP-before-ENABLE: chip drifted back to fw=0x82 BOOTLOADER between warmup and "
                         "ENABLE; re-JUMPing (flush → framed JUMP, NO RESET) up to {} time(s) to re-transition to "
                         "fw=0x89 before SetVoltage/ENABLE",
                         3, addr_field(handle.addr));
            bool reached = false;
            for (int attempt = 1; attempt <= 3 && !reached; ++attempt) {
                // A failed JUMP does not end the attempt. The version read that follows is the
                // real test, since the chip may have changed mode even though the call reported an
                // error.
                if (auto j = bosminer_warmup::jump_only_reverify(handle.service, handle.addr); !j) {
                    BROVAND_WARN(TARGET,
                                 "dsPIC re-JUMP-before-ENABLE: JUMP-only re-verify attempt failed (non-fatal); "
                                 "re-reading GET_VERSION anyway",
                                 addr_field(handle.addr), blog::display("attempt", attempt),
                                 blog::display("error", j.error().to_string()));
                }
                auto again = get_version(handle);
                if (again && *again == 0x89) {
                    BROVAND_INFO(TARGET,
                                 "dsPIC re-JUMP-before-ENABLE: chip re-transitioned to fw=0x89 APP mode — "
                                 "SetVoltage/ENABLE will land in app mode",
                                 addr_field(handle.addr), blog::display("attempt", attempt));
                    reached = true;
                } else if (again) {
                    BROVAND_WARN(TARGET, "dsPIC re-JUMP-before-ENABLE: still not fw=0x89 after JUMP; retrying",
                                 addr_field(handle.addr), blog::display("attempt", attempt),
                                 blog::display("fw", hex2(*again)));
                } else {
                    BROVAND_WARN(TARGET, "dsPIC re-JUMP-before-ENABLE: GET_VERSION unreadable after JUMP; retrying",
                                 addr_field(handle.addr), blog::display("attempt", attempt),
                                 blog::display("error", again.error().to_string()));
                }
            }
            // Running out of attempts is not an error here: the boot continues, and the reply to
            // ENABLE decides the outcome.
            if (!reached) {
                BROVAND_WARN(TARGET,
                             "dsPIC re-JUMP-before-ENABLE: chip did NOT reach fw=0x89 after {} re-JUMP attempt(s); "
                             "proceeding fail-closed (ENABLE will land on bootloader as before — no RESET issued)",
                             3, addr_field(handle.addr), blog::display("attempts", 3));
            }
        } else {
            BROVAND_WARN(TARGET,
                         "dsPIC re-JUMP-before-ENABLE: unexpected fw (not 0x89/0x82); NOT re-JUMPing, proceeding",
                         addr_field(handle.addr), blog::display("fw", hex2(*v)));
        }
        // Puts back the firmware that the version reads replaced, so the voltage frames are
        // encoded as the caller's handle intended. Clearing bare restores its old value too, as
        // this block is entered only with bare unset.
        handle.firmware = remembered;
        handle.bare = false;
    }

    // Asked again here because the re-JUMP rounds can take a long time and SetVoltage is the first
    // command aimed at the rail.
    if (auto s = stopped("SetVoltage")) return std::unexpected(std::move(*s));
    // The skip applies to framed handles alone; a bare handle gets its SetVoltage even with the
    // flag set.
    if (!handle.skip_setvoltage_keep_enable || handle.bare) {
        // The voltage written can be lower than voltage_mv, because set_voltage applies the hard
        // cap first. last_set_mv holds the value that was really sent, while the log line here
        // shows the requested one.
        if (auto sv = set_voltage(handle, voltage_mv); sv) {
            BROVAND_INFO(TARGET, "dsPIC SetVoltage OK", addr_field(handle.addr),
                         blog::display("voltage_mv", voltage_mv));
        } else {
            // ENABLE would energize the rail at whatever the controller holds,
            // not at the voltage asked for: a refused request ends the boot.
            if (is_out_of_range_refusal(sv.error())) return sv;
            BROVAND_WARN(TARGET,
                         "dsPIC SetVoltage failed (non-fatal — VNish does not send opcode 0x10; ENABLE_VOLTAGE alone "
                         "engages the chain)",
                         addr_field(handle.addr), blog::display("error", sv.error().to_string()));
        }
    } else {
        BROVAND_INFO(TARGET,
                     "dsPIC SetVoltage (0x10) SKIPPED — bosminer never sends 0x10 to the `.25` dsPIC (rail is "
                     "APW-PSU-side); the 0x10 faults the cold-engaged fw=0x89 app back to fw=0x82 bootloader → ENABLE "
                     "reads [82,82]. Going GET_VERSION(0x89) → ENABLE(0x15) directly like bosminer; rail energizes via "
                     "the unchanged ENABLE at the dsPIC power-on default voltage (ENABLE-DRIFT-DIFF.md)",
                     addr_field(handle.addr), blog::display("voltage_mv", voltage_mv),
                     blog::display("env_gate", "BROVA_AM2_DSPIC_SKIP_SETVOLTAGE_KEEP_ENABLE=1"));
    }

    keepalive_sleep(handle, "post-setvoltage-settle");
    keepalive_tick(handle, "pre-enable");

    // Last chance to stop. Once ENABLE is sent, the remaining second and the heartbeat run without
    // looking at the stop request.
    if (auto s = stopped("ENABLE")) return std::unexpected(std::move(*s));
    if (auto e = enable_voltage(handle); !e) return e;
    sleep_ms(handle, 1000);
    // Only logged on failure, because ENABLE has been accepted by now and voltage_enabled is
    // already set.
    if (auto hb = send_heartbeat(handle); !hb) {
        BROVAND_WARN(TARGET, "dsPIC service heartbeat after enable failed; continuing", addr_field(handle.addr),
                     blog::display("error", hb.error().to_string()));
    }
    return {};
}

}  // namespace brovand_asic::dspic
