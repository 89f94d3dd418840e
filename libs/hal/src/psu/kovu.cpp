// Kovu cold-wake frames, the standard cold engage and the standalone cold
// boot of an APW12 session.

#include <brovand_hal/psu/kovu.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/psu_gpio_i2c.hpp>

#include <brovand_common/hex.hpp>

namespace blog = brovand_common::log;
namespace text = brovand_common::text;

namespace brovand_hal::psu {

using brovand_common::hex2;
namespace {

constexpr std::string_view TARGET = "brovand_hal::psu";
constexpr std::string_view T_ENGAGE = "wave56_apw12_standard_engage";
constexpr std::string_view T_CHIP_RAIL = "wave55f_kovu_setvoltage_chip_rail";

constexpr std::array<std::uint8_t, 7> INIT_FRAME = {0x55, 0xAA, 0x04, 0x02, 0x06, 0x00, 0x0C};
constexpr std::array<std::uint8_t, 7> FOLLOW_FRAME = {0x55, 0xAA, 0x04, 0x02, 0x04, 0x02, 0x0E};
constexpr auto POLL_PAUSE = std::chrono::milliseconds(8);
constexpr std::uint64_t DEFAULT_CYCLE_GAP_MS = 500;
constexpr std::uint64_t MAX_CYCLE_GAP_MS = 60000;
constexpr std::uint32_t DEFAULT_ITERATIONS = 8;
constexpr std::uint32_t MAX_ITERATIONS = 128;

constexpr int FW_ATTEMPTS = 8;
constexpr std::uint8_t EXPECTED_FW = 0x71;
constexpr double V_MAX = 15.2;
constexpr double V_MIN = 11.96;
constexpr double RAMP_STEP_V = 0.1;
constexpr auto RAMP_PAUSE = std::chrono::milliseconds(200);
constexpr auto FW_RETRY_PAUSE = std::chrono::milliseconds(100);
constexpr auto ENABLE_SETTLE = std::chrono::milliseconds(300);
constexpr double CHIP_RAIL_V = 13.7;
constexpr std::uint32_t CHIP_RAIL_MV = 13700;

void sleep_for(const Apw121215a& session, HwClock::Duration d) { session.env().clock->sleep(d); }

// The same refusal as the other cold sequences: a NaN target would saturate
// to DAC 0, the highest output.
HalResult<void> check_finite(double volts) {
    if (std::isfinite(volts)) return {};
    return std::unexpected(HalError::other(fmt::format(
        "APW121215a cold boot refused: target voltage {} is not a finite number", text::display_f64(volts))));
}

std::string first_non_nak_field(const std::optional<std::uint8_t>& b) { return b ? hex2(*b) : "none"; }

}  // namespace

std::uint64_t kovu_cold_wake_gap_ms() {
    const auto raw = brovand_common::env::var("BROVA_AM2_PSU_KOVU_COLD_WAKE_GAP_MS");
    if (!raw) return DEFAULT_CYCLE_GAP_MS;
    const auto parsed = text::parse_int<std::uint64_t>(text::trim(*raw));
    if (!parsed || *parsed > MAX_CYCLE_GAP_MS) return DEFAULT_CYCLE_GAP_MS;
    return *parsed;
}

std::uint32_t kovu_cold_wake_iterations() {
    const auto raw = brovand_common::env::var("BROVA_AM2_PSU_KOVU_COLD_WAKE_ITERATIONS");
    if (!raw) return DEFAULT_ITERATIONS;
    const auto parsed = text::parse_int<std::uint32_t>(text::trim(*raw));
    if (!parsed || *parsed < 1 || *parsed > MAX_ITERATIONS) return DEFAULT_ITERATIONS;
    return *parsed;
}

// ---- cold-wake frames --------------------------------------------------------------

HalResult<void> kovu_cold_wake_init_frame(Apw121215a& session) {
    const std::uint8_t addr = session.addr();
    BROVAND_INFO("wave55e_cold_wake_init_frame_entry", "Wave-55e: kovu_cold_wake_init_frame ENTRY",
                 blog::display("addr", hex2(addr)),
                 blog::field("kovu_per_byte_mode", session.kovu_per_byte_mode()),
                 blog::text("transport", session.io().name()));
    if (!session.kovu_per_byte_mode()) {
        BROVAND_ERROR("wave55e_cold_wake_init_frame_gate_failed",
                      "Wave-55e: kovu_cold_wake_init_frame REFUSED — kovu_per_byte_mode is false. The standalone "
                      "orchestrator (cold_boot_sequence_kovu_standalone) should have force-enabled this via "
                      "enable_kovu_per_byte_mode_for_wave55b_standalone() BEFORE calling this helper. Direct caller "
                      "bypassed the orchestrator — this is a wiring bug.",
                      blog::display("addr", hex2(addr)));
        return std::unexpected(HalError::psu_unsupported(
            "Wave-55b kovu_cold_wake_init_frame requires kovu_per_byte_mode (the standalone orchestrator must call "
            "enable_kovu_per_byte_mode_for_wave55b_standalone() first, or open via open_gpio_bitbang_at + "
            "BROVA_AM2_PSU_KOVU_REGISTER_POINTER=1 + BROVA_AM2_PSU_KOVU_OK_TO_BRICK_SPOOF=1)"));
    }
    BROVAND_INFO("wave55e_cold_wake_init_frame_write",
                 "Wave-55e: emitting Kovu cold-wake INIT frame (Wave-38 #1-6 / #49-54, byte-exact) — about to call "
                 "write_apw12_kovu_frame",
                 blog::display("wire_bytes", text::debug_hex_bytes(INIT_FRAME)), blog::text("transport", "prefixed_per_byte"),
                 blog::display("addr", hex2(addr)), blog::field("byte_count", INIT_FRAME.size()));
    HalResult<void> result;
    if (auto* master = session.io().gpio(); master == nullptr) {
        result = std::unexpected(
            HalError::psu_unsupported("Wave-55b kovu_cold_wake_init_frame requires ApwIo::Gpio transport"));
    } else if (auto written = psu_gpio_i2c::write_apw12_kovu_frame(*master, addr, INIT_FRAME); !written) {
        result = std::unexpected(HalError::i2c(
            1, addr, fmt::format("Wave-55b init-frame prefixed write: {}", written.error().to_string())));
    }
    if (result) {
        BROVAND_INFO("wave55e_cold_wake_init_frame_exit",
                     "Wave-55e: kovu_cold_wake_init_frame EXIT — write_apw12_kovu_frame returned OK",
                     blog::display("addr", hex2(addr)), blog::text("result", "ok"));
    } else {
        BROVAND_ERROR("wave55e_cold_wake_init_frame_exit",
                      "Wave-55e: kovu_cold_wake_init_frame EXIT — write_apw12_kovu_frame returned ERROR",
                      blog::display("addr", hex2(addr)), blog::text("result", "err"),
                      blog::text("error", result.error().to_string()));
    }
    return result;
}

HalResult<void> kovu_cold_wake_follow_frame(Apw121215a& session) {
    const std::uint8_t addr = session.addr();
    BROVAND_INFO("wave55e_cold_wake_follow_frame_entry", "Wave-55e: kovu_cold_wake_follow_frame ENTRY",
                 blog::display("addr", hex2(addr)),
                 blog::field("kovu_per_byte_mode", session.kovu_per_byte_mode()),
                 blog::text("transport", session.io().name()));
    if (!session.kovu_per_byte_mode()) {
        BROVAND_ERROR("wave55e_cold_wake_follow_frame_gate_failed",
                      "Wave-55e: kovu_cold_wake_follow_frame REFUSED — kovu_per_byte_mode is false. The standalone "
                      "orchestrator should have enabled it via enable_kovu_per_byte_mode_for_wave55b_standalone().",
                      blog::display("addr", hex2(addr)));
        return std::unexpected(
            HalError::psu_unsupported("Wave-55b kovu_cold_wake_follow_frame requires kovu_per_byte_mode"));
    }
    BROVAND_INFO("wave55e_cold_wake_follow_frame_write",
                 "Wave-55e: emitting Kovu cold-wake FOLLOW-UP frame (Wave-38 #9-14 / #57-62, byte-exact) — about to "
                 "call write_apw12_kovu_frame_bare",
                 blog::display("wire_bytes", text::debug_hex_bytes(FOLLOW_FRAME)), blog::text("transport", "bare_per_byte"),
                 blog::display("addr", hex2(addr)), blog::field("byte_count", FOLLOW_FRAME.size()));
    HalResult<void> result;
    if (auto* master = session.io().gpio(); master == nullptr) {
        result = std::unexpected(
            HalError::psu_unsupported("Wave-55b kovu_cold_wake_follow_frame requires ApwIo::Gpio transport"));
    } else if (auto written = psu_gpio_i2c::write_apw12_kovu_frame_bare(*master, addr, FOLLOW_FRAME); !written) {
        result = std::unexpected(HalError::i2c(
            1, addr, fmt::format("Wave-55b follow-up-frame bare write: {}", written.error().to_string())));
    }
    if (result) {
        BROVAND_INFO("wave55e_cold_wake_follow_frame_exit",
                     "Wave-55e: kovu_cold_wake_follow_frame EXIT — write_apw12_kovu_frame_bare returned OK",
                     blog::display("addr", hex2(addr)), blog::text("result", "ok"));
    } else {
        BROVAND_ERROR("wave55e_cold_wake_follow_frame_exit",
                      "Wave-55e: kovu_cold_wake_follow_frame EXIT — write_apw12_kovu_frame_bare returned ERROR",
                      blog::display("addr", hex2(addr)), blog::text("result", "err"),
                      blog::text("error", result.error().to_string()));
    }
    return result;
}

HalResult<ColdWakePollOutcome> kovu_cold_wake_poll(Apw121215a& session) {
    const std::uint8_t addr = session.addr();
    BROVAND_INFO("wave55e_cold_wake_poll_entry", "Wave-55e: kovu_cold_wake_poll ENTRY",
                 blog::display("addr", hex2(addr)),
                 blog::field("kovu_per_byte_mode", session.kovu_per_byte_mode()),
                 blog::text("transport", session.io().name()), blog::field("max_reads", KOVU_POLL_READS_PER_WINDOW));
    if (!session.kovu_per_byte_mode()) {
        BROVAND_ERROR("wave55e_cold_wake_poll_gate_failed",
                      "Wave-55e: kovu_cold_wake_poll REFUSED — kovu_per_byte_mode is false.",
                      blog::display("addr", hex2(addr)));
        return std::unexpected(HalError::psu_unsupported("Wave-55b kovu_cold_wake_poll requires kovu_per_byte_mode"));
    }
    auto* master = session.io().gpio();
    if (master == nullptr) {
        return std::unexpected(
            HalError::psu_unsupported("Wave-55b kovu_cold_wake_poll requires ApwIo::Gpio transport"));
    }
    ColdWakePollOutcome outcome;
    for (std::uint32_t read_index = 1; read_index <= KOVU_POLL_READS_PER_WINDOW; ++read_index) {
        std::array<std::uint8_t, 1> byte{0};
        const auto got = psu_gpio_i2c::read_kovu_reply(*master, addr, byte);
        if (got && byte[0] != KOVU_NAK_MARKER) {
            BROVAND_INFO(TARGET, "Wave-55b: cold-wake poll got non-NAK byte — spoof responded",
                         blog::field("read_index", read_index), blog::field("max_reads", KOVU_POLL_READS_PER_WINDOW),
                         blog::display("byte", hex2(byte[0])), blog::field("nak_count", outcome.nak_count));
            outcome.first_non_nak = byte[0];
            break;
        }
        if (got) {
            ++outcome.nak_count;
            BROVAND_TRACE("wave55l_patch6_kovu_f5_poll",
                          "Wave-55l Patch 6: F5 sentinel (no data yet) — continuing poll per Wave-38 ground-truth",
                          blog::field("read_index", read_index), blog::field("max_reads", KOVU_POLL_READS_PER_WINDOW),
                          blog::field("nak_count", outcome.nak_count), blog::display("addr", hex2(addr)));
        } else {
            BROVAND_TRACE(TARGET, "Wave-55b: cold-wake poll read error (continuing)",
                          blog::field("read_index", read_index), blog::field("max_reads", KOVU_POLL_READS_PER_WINDOW),
                          blog::text("error", got.error().to_string()));
        }
        if (read_index < KOVU_POLL_READS_PER_WINDOW) sleep_for(session, POLL_PAUSE);
    }
    if (!outcome.first_non_nak) {
        BROVAND_WARN(TARGET,
                     "Wave-55b: cold-wake poll exhausted with only NAK markers — spoof did not respond within budget "
                     "(will retry cycle if iterations remain)",
                     blog::field("max_reads", KOVU_POLL_READS_PER_WINDOW), blog::field("nak_count", outcome.nak_count));
    }
    BROVAND_INFO("wave55e_cold_wake_poll_exit", "Wave-55e: kovu_cold_wake_poll EXIT",
                 blog::display("addr", hex2(addr)), blog::field("max_reads", KOVU_POLL_READS_PER_WINDOW),
                 blog::field("nak_count", outcome.nak_count),
                 blog::display("first_non_nak", first_non_nak_field(outcome.first_non_nak)));
    return outcome;
}

HalResult<bool> kovu_cold_wake_full_cycle(Apw121215a& session, std::uint32_t iterations) {
    const std::uint64_t gap_ms = kovu_cold_wake_gap_ms();
    BROVAND_INFO("wave55e_cold_wake_full_cycle_entry", "Wave-55e: kovu_cold_wake_full_cycle ENTRY",
                 blog::display("addr", hex2(session.addr())),
                 blog::field("kovu_per_byte_mode", session.kovu_per_byte_mode()),
                 blog::text("transport", session.io().name()), blog::field("iterations", iterations),
                 blog::field("poll_reads_per_window", KOVU_POLL_READS_PER_WINDOW), blog::field("cycle_gap_ms", gap_ms));
    BROVAND_INFO(TARGET,
                 "Wave-55b: standalone Kovu cold-wake cycle START — expecting spoof to respond with 0x71 within budget "
                 "(Wave-55h EE-E1: iter default 4→8, gap_ms default 500)",
                 blog::field("iterations", iterations),
                 blog::field("poll_reads_per_window", KOVU_POLL_READS_PER_WINDOW), blog::field("cycle_gap_ms", gap_ms));
    bool responded = false;
    for (std::uint32_t cycle = 1; cycle <= iterations && !responded; ++cycle) {
        BROVAND_INFO(TARGET, "Wave-55b: cold-wake cycle {}/{}", cycle, iterations, blog::field("cycle", cycle),
                     blog::field("iterations", iterations));
        if (auto init = kovu_cold_wake_init_frame(session); !init) return std::unexpected(std::move(init.error()));
        auto after_init = kovu_cold_wake_poll(session);
        if (!after_init) return std::unexpected(std::move(after_init.error()));
        if (after_init->first_non_nak) {
            BROVAND_INFO(TARGET, "Wave-55b: spoof responded after init-frame — cold-wake SUCCEEDED",
                         blog::field("cycle", cycle),
                         blog::display("spoof_byte", hex2(*after_init->first_non_nak)),
                         blog::field("nak_count", after_init->nak_count));
            responded = true;
            break;
        }
        if (auto follow = kovu_cold_wake_follow_frame(session); !follow) {
            return std::unexpected(std::move(follow.error()));
        }
        auto after_follow = kovu_cold_wake_poll(session);
        if (!after_follow) return std::unexpected(std::move(after_follow.error()));
        if (after_follow->first_non_nak) {
            BROVAND_INFO(TARGET, "Wave-55b: spoof responded after follow-up-frame — cold-wake SUCCEEDED",
                         blog::field("cycle", cycle),
                         blog::display("spoof_byte", hex2(*after_follow->first_non_nak)),
                         blog::field("nak_count", after_follow->nak_count));
            responded = true;
            break;
        }
        BROVAND_WARN(TARGET, "Wave-55b: cycle {} exhausted with only NAKs — retrying after {} ms gap", cycle, gap_ms,
                     blog::field("cycle", cycle), blog::field("nak_count_init_window", after_init->nak_count),
                     blog::field("nak_count_follow_window", after_follow->nak_count),
                     blog::field("cycle_gap_ms", gap_ms));
        if (cycle < iterations && gap_ms != 0) sleep_for(session, std::chrono::milliseconds(gap_ms));
    }
    if (!responded) {
        BROVAND_WARN(TARGET,
                     "Wave-55b: cold-wake EXHAUSTED — spoof never returned non-NAK. Caller will proceed to "
                     "disable+ramp+enable anyway (best-effort)",
                     blog::field("iterations", iterations));
    }
    BROVAND_INFO("wave55e_cold_wake_full_cycle_exit", "Wave-55e: kovu_cold_wake_full_cycle EXIT",
                 blog::field("iterations", iterations), blog::field("spoof_responded", responded));
    return responded;
}

// ---- standard cold engage ------------------------------------------------------------

namespace {

// Step 2: up to eight GetFwVersion attempts. The firmware byte seen, if any.
std::optional<std::uint8_t> fw_version_gate(Apw121215a& session) {
    for (int attempt = 1; attempt <= FW_ATTEMPTS; ++attempt) {
        auto fw = session.get_fw_version();
        if (fw) {
            const PsuModel model = PsuModel::from_fw_byte(fw->fw_byte);
            session.assume_firmware(fw->fw_byte, model);
            if (fw->fw_byte == EXPECTED_FW) {
                BROVAND_INFO(T_ENGAGE,
                             "Wave-56 step 2: GetFwVersion HANDSHAKE OK — Kovu spoof returned 0x71 (APW121215a). GATE "
                             "PASSED — SetVoltage/Enable should now be accepted.",
                             blog::field("step", 2), blog::field("attempt", attempt),
                             blog::display("fw", hex2(fw->fw_byte)), blog::text("model", model.display_name()),
                             blog::text("ascii", fw->model_text));
            } else {
                BROVAND_WARN(T_ENGAGE,
                             "Wave-56 step 2: GetFwVersion returned 0x{:02X} (expected 0x71). Proceeding best-effort — "
                             "the spoof responded with a non-NAK byte, so the GATE is likely satisfied even if the FW "
                             "byte differs.",
                             fw->fw_byte, blog::field("step", 2), blog::field("attempt", attempt),
                             blog::display("fw", hex2(fw->fw_byte)),
                             blog::text("model", model.display_name()));
            }
            return fw->fw_byte;
        }
        const std::string error = fw.error().to_string();
        if (attempt < FW_ATTEMPTS) {
            const bool is_nak = error.find("PSU NAK") != std::string::npos || error.find("0xF5") != std::string::npos;
            BROVAND_WARN(T_ENGAGE,
                         "Wave-56 step 2: GetFwVersion attempt {} returned {} ({}=NAK) — retrying in {} ms "
                         "(bosminer-tolerance pattern; the spoof may need a few reads to settle after AC-cycle)",
                         attempt, is_nak ? "0xF5" : "error", is_nak, 100, blog::field("step", 2),
                         blog::field("attempt", attempt), blog::field("retries", FW_ATTEMPTS),
                         blog::field("is_nak", is_nak), blog::text("error", error));
            sleep_for(session, FW_RETRY_PAUSE);
        } else {
            BROVAND_ERROR(T_ENGAGE,
                          "Wave-56 step 2: GetFwVersion handshake EXHAUSTED after {} attempts — spoof never returned "
                          "a valid frame (last reply: NAK or short read). Proceeding best-effort to SetVoltage/Enable, "
                          "but the rail may NOT engage (chain-enum will reveal the truth). This is the symptom the "
                          "standard cold-engage is meant to fix — if it persists, capture bosminer's exact "
                          "GetFwVersion bytes via ftrace (RE-018).",
                          FW_ATTEMPTS, blog::field("step", 2), blog::field("attempt", attempt),
                          blog::field("retries", FW_ATTEMPTS), blog::text("error", error));
        }
    }
    return std::nullopt;
}

// Step 3: read only to advance the supply's state machine; nothing is
// decoded or applied.
void calibration_read(Apw121215a& session) {
    constexpr std::array<std::uint8_t, 2> payload = {0x40, 0x08};
    auto table = session.txrx_once(APW12_READ_CALIBRATION, payload);
    const auto empty = [&session] {
        session.set_calibration_valid(false);
        BROVAND_INFO(T_ENGAGE,
                     "Wave-56 step 3: calibration table empty/0xFF (unprogrammed Kovu, expected) — falling back to "
                     "dac_offset_mv=0, linear formula",
                     blog::field("step", 3));
    };
    if (table) {
        const bool programmed = std::any_of(table->begin(), table->end(), [](std::uint8_t b) { return b != 0xFF; });
        if (!programmed) return empty();
        session.set_calibration_valid(true);
        BROVAND_INFO(T_ENGAGE,
                     "Wave-56 step 3: calibration table read returned a non-0xFF table — no validated Kovu curve "
                     "decoder, falling back to dac_offset_mv=0 (linear formula is the fleet-proven path)",
                     blog::field("step", 3), blog::display("bytes_hex", brovand_common::text::debug_hex_bytes(*table)));
        return;
    }
    if (table.error().kind() == HalError::Kind::PsuProtocol) {
        BROVAND_WARN(TARGET, "APW121215a calibration read failed — falling back to linear formula",
                     blog::text("reason", table.error().text()));
        return empty();
    }
    BROVAND_WARN(T_ENGAGE,
                 "Wave-56 step 3: calibration read errored at the I²C/protocol layer — NON-fatal, the read's purpose "
                 "is to advance the PSU state machine. Falling back to dac_offset_mv=0.",
                 blog::field("step", 3), blog::text("error", table.error().to_string()));
}

}  // namespace

HalResult<void> cold_engage_standard(Apw121215a& session, double volts) {
    if (auto finite = check_finite(volts); !finite) return finite;
    BROVAND_WARN(T_ENGAGE,
                 "Wave-56: STANDARD APW12 cold-engage path START — bosminer's recovered power-on protocol over the "
                 "Kovu bit-bang transport (GetFwVersion gate → calibration read → SetVoltage MAX 15.2V → ramp to "
                 "target → Enable → blind settle → heartbeat). This is the RE-established replacement for the partial "
                 "Wave-38 cold-wake (cold_boot_sequence_kovu_standalone).",
                 blog::field("target_v", volts), blog::text("env_gate", "BROVA_AM2_APW12_STANDARD_COLD_ENGAGE=1"));
    if (auto mode = session.enable_kovu_per_byte_mode_for_wave55b_standalone(); !mode) {
        BROVAND_ERROR(T_ENGAGE,
                      "Wave-56: orchestrator FAILED to enable kovu_per_byte_mode — fatal: the framed APW12 opcodes "
                      "cannot reach the Kovu spoof without it. Likely cause: PSU transport is not ApwIo::Gpio.",
                      blog::text("error", mode.error().to_string()));
        return mode;
    }
    session.assume_firmware(EXPECTED_FW, PsuModel(PsuModel::Kind::Apw121215a));
    if (auto gate = session.ensure_gate_asserted(); !gate) return gate;
    (void)session.flush_buffer();
    BROVAND_INFO(T_ENGAGE, "Wave-56 step 1: PSU bus reset/flush complete (PWR_CONTROL asserted, buffer drained)",
                 blog::field("step", 1));

    const std::optional<std::uint8_t> fw_seen = fw_version_gate(session);
    calibration_read(session);

    BROVAND_INFO(T_ENGAGE,
                 "Wave-56 step 4: SetVoltage MAX 15.200 V (DAC=0x00) FIRST — bosminer cold-boot top-of-range (121215a "
                 "OCP less prone to trip on cold caps)",
                 blog::field("step", 4), blog::field("voltage", V_MAX), blog::text("dac", "0x00"),
                 blog::text("opcode", "0x83"));
    if (auto top = session.set_voltage(V_MAX); !top) return top;

    const double target = std::clamp(volts, V_MIN, V_MAX);
    const double dac_exact = std::round((15.1084 - target) / 0.013046);
    const auto target_dac = static_cast<std::uint8_t>(std::clamp(dac_exact, 0.0, 255.0));
    BROVAND_INFO(T_ENGAGE, "Wave-56 step 5: ramping SetVoltage 15.200 V → target (DAC=0x6C-class) at ≤0.5 V/s",
                 blog::field("step", 5), blog::field("from_v", V_MAX), blog::field("to_v", target),
                 blog::field("target_dac", target_dac), blog::field("dac_offset_mv", 0),
                 blog::field("ramp_cap_v_per_s", 0.5), blog::text("opcode", "0x83"));
    double v = V_MAX;
    while (v - target > RAMP_STEP_V) {
        v -= RAMP_STEP_V;
        if (auto step = session.set_voltage(v); !step) return step;
        sleep_for(session, RAMP_PAUSE);
    }
    if (auto last = session.set_voltage(target); !last) return last;
    sleep_for(session, RAMP_PAUSE);

    BROVAND_INFO(T_ENGAGE, "Wave-56 step 6: output-Enable (watchdog arm) — PSU output-on", blog::field("step", 6),
                 blog::text("opcode", "0x81"));
    if (auto enabled = session.enable(); !enabled) return enabled;

    BROVAND_INFO(T_ENGAGE,
                 "Wave-56 step 7: blind settle (no voltage feedback on 121215a/Kovu — ReadVoltage returns zeros, so "
                 "we delay instead of polling)",
                 blog::field("step", 7), blog::field("settle_ms", 300));
    sleep_for(session, ENABLE_SETTLE);

    if (auto beat = session.heartbeat(); beat) {
        BROVAND_INFO(T_ENGAGE,
                     "Wave-56 step 8: primed first heartbeat (opcode 0x84) — caller spawns the sustained 1 Hz loop "
                     "(≤30 s feed cadence or the PSU self-disables)",
                     blog::field("step", 8), blog::text("opcode", "0x84"));
    } else {
        BROVAND_WARN(T_ENGAGE,
                     "Wave-56 step 8: first heartbeat after enable failed — heartbeat thread will retry (the 0x84/0x81 "
                     "fallback is handled in heartbeat())",
                     blog::field("step", 8), blog::text("error", beat.error().to_string()));
    }
    BROVAND_WARN(T_ENGAGE,
                 "Wave-56: STANDARD APW12 cold-engage COMPLETE — GetFwVersion gate + calibration read + "
                 "SetVoltage(15.2→target) + Enable + settle + heartbeat all emitted over the Kovu bit-bang transport. "
                 "Chain-enum downstream is the true rail-engage verdict.",
                 blog::display("target_v", fmt::format("{:.3f}", target)),
                 blog::display("fw_seen", fw_seen ? hex2(*fw_seen) : std::string("none")));
    return {};
}

// ---- standalone cold boot ------------------------------------------------------------

HalResult<void> cold_boot_sequence_kovu_standalone(Apw121215a& session, double volts) {
    if (auto finite = check_finite(volts); !finite) return finite;
    BROVAND_WARN(TARGET,
                 "Wave-55b: standalone Kovu cold-boot path START — emitting Wave-38 cold-wake bytes before standard "
                 "disable+ramp+enable. This path is for cold-AC-cycled `.25`-class XIL units with NO bosminer "
                 "pre-engagement; if bosminer pre-engaged the chip rail, use cold_boot_sequence_write_only instead.",
                 blog::field("target", volts));
    if (auto mode = session.enable_kovu_per_byte_mode_for_wave55b_standalone(); !mode) {
        BROVAND_ERROR(TARGET,
                      "Wave-55e: orchestrator FAILED to enable kovu_per_byte_mode — this is fatal because the "
                      "cold-wake helpers cannot fire without it. Likely cause: PSU transport is not ApwIo::Gpio (the "
                      "standalone path should only be reachable when the `gpio_bitbang` branch in "
                      "s19j_hybrid_mining fires).",
                      blog::text("error", mode.error().to_string()));
        return mode;
    }
    BROVAND_INFO(TARGET, "Wave-55e: kovu_per_byte_mode confirmed ENABLED prior to cold-wake cycle",
                 blog::field("kovu_per_byte_mode", true));
    const std::uint32_t iterations = kovu_cold_wake_iterations();
    auto responded = kovu_cold_wake_full_cycle(session, iterations);
    if (!responded) return std::unexpected(std::move(responded.error()));
    BROVAND_INFO(TARGET, "Wave-55b: cold-wake cycle complete — proceeding to standard cold-boot body",
                 blog::field("spoof_responded", *responded), blog::field("iterations", iterations));
    if (auto body = session.cold_boot_sequence_write_only(volts); !body) return body;

    const auto re_fix = brovand_common::env::var("BROVA_AM2_STANDALONE_RE_FIX");
    if (!re_fix || text::trim(*re_fix) != "1") {
        BROVAND_DEBUG(TARGET,
                      "Wave-55f: chip-rail SetVoltage SKIPPED — BROVA_AM2_STANDALONE_RE_FIX env unset; preserving "
                      "byte-identical behavior to Wave-55b/55c/55d/55e standalone path.");
        return {};
    }
    BROVAND_WARN(T_CHIP_RAIL,
                 "Wave-55f: emitting Kovu SetVoltage(13700) via opcode 0x83 — RE finding H3 says the chip rail engages "
                 "HERE (Kovu spoof's 0x83 SetVoltageStep), NOT through dsPIC 0x10 (which is a no-op on cold-boot "
                 "fw=0x82). See PHASE2C-DSPIC-RAIL-FAILURE-RE.md.",
                 blog::field("target_mv", CHIP_RAIL_MV), blog::text("env_gate", "BROVA_AM2_STANDALONE_RE_FIX=1"));
    const std::uint8_t dac = session.dac_for_voltage(CHIP_RAIL_V);
    BROVAND_INFO(TARGET,
                 "Wave-55c: apw12_set_voltage_transient — PWM-only, no EEPROM commit (preferred for runtime tuning; "
                 "see PHASE2B-APW12-PIC-PROTOCOL.md §'Opcode table' — opcode 0x83 = SetVoltageStep, opcode 0x86 = "
                 "SetVoltage+persist)",
                 blog::text("opcode", "0x83"), blog::text("opcode_name", "SetVoltageStep_transient_PWM"),
                 blog::field("dac", dac), blog::field("voltage_mv", CHIP_RAIL_MV),
                 blog::field("voltage_clamped", CHIP_RAIL_V));
    const std::array<std::uint8_t, 1> payload = {dac};
    if (auto sent = session.tx_once(APW12_SET_VOLTAGE, payload); sent) {
        session.record_last_dac(dac);
        BROVAND_INFO(T_CHIP_RAIL,
                     "Wave-55f: Kovu SetVoltage(13700) opcode 0x83 ACK — chip-rail engagement requested (CRC + "
                     "byte-level audit via wave55c_crc_diagnostic)",
                     blog::field("target_mv", CHIP_RAIL_MV));
    } else {
        BROVAND_ERROR(T_CHIP_RAIL,
                      "Wave-55f: Kovu SetVoltage(13700) FAILED — non-fatal at PSU layer (chain-enum will reveal "
                      "whether chip rail engaged). Likely cause: CRC mismatch or spoof rejected opcode 0x83 under "
                      "current state machine. See wave55c_crc_diagnostic for exact bytes.",
                      blog::field("target_mv", CHIP_RAIL_MV), blog::text("error", sent.error().to_string()));
    }
    return {};
}

}  // namespace brovand_hal::psu
