#include <brovand/modes/s19j_hybrid/thermal.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include <brovand/modes/energise_gate.hpp>
#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_hal/adc.hpp>

namespace blog = brovand_common::log;
namespace dspic = brovand_asic::dspic;
namespace ctext = brovand_common::text;

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr auto BRIDGE_MAX_AGE = std::chrono::milliseconds(15000);
constexpr std::uint8_t BRIDGE_MAX_MISSES = 3;

bool in_lm75a_window(double t) { return std::isfinite(t) && t >= -20.0 && t <= 125.0; }
bool in_die_window(float t) { return std::isfinite(t) && t >= 0.0F && t < 125.0F; }

}  // namespace

std::string DieCalibrationOutcome::debug() const {
    using K = Kind;
    switch (kind) {
        case K::Disabled: return "Disabled";
        case K::Captured: return ctext::debug_struct("Captured").field("chips", ctext::debug(chips)).finish();
        case K::RejectedNoSample: return "RejectedNoSample";
        case K::RejectedReferenceNonFinite: return "RejectedReferenceNonFinite";
        case K::RejectedRawNonFinite: return "RejectedRawNonFinite";
        case K::RejectedNotCold:
            return ctext::debug_struct("RejectedNotCold")
                .field("reference_c", ctext::debug(value_c))
                .field("max_c", ctext::debug(max_c))
                .finish();
        case K::RejectedOffsetTooLarge:
            return ctext::debug_struct("RejectedOffsetTooLarge")
                .field("worst_abs_c", ctext::debug(value_c))
                .field("max_c", ctext::debug(max_c))
                .finish();
        case K::RejectedImplausibleSpread:
            return ctext::debug_struct("RejectedImplausibleSpread")
                .field("spread_c", ctext::debug(value_c))
                .field("max_c", ctext::debug(max_c))
                .finish();
    }
    return "Disabled";
}

namespace {

// What a tick's reads touch, copied out of the supervisor: a read on the
// blocking pool owns all of it, so a run that stops while the read is under
// way frees nothing the read still uses.
struct SensorAccess {
    brovand_common::fs::Root root;
    std::shared_ptr<brovand_hal::HwClock> clock;
    std::optional<brovand_hal::i2c::I2cServiceHandle> pic_service;
    std::uint8_t dspic_addr = 0;
    bool fw_version_known = false;
    std::uint8_t fw_version = 0;
    // The controllers of the boards this run powers; the selected one where
    // the run did not list them.
    std::vector<std::uint8_t> powered;
};

SensorAccess sensor_access(const Am2ThermalSupervisor& supervisor) {
    SensorAccess access{supervisor.root,       supervisor.clock,      supervisor.pic_service,
                        supervisor.dspic_addr, supervisor.fw_version_known, supervisor.fw_version,
                        supervisor.powered_dspic_addrs};
    if (access.powered.empty()) access.powered = {supervisor.dspic_addr};
    return access;
}

// Only the selected controller's version byte is known; without one the
// framed 0x89 encoding is the safe guess: the pass-through read and the
// heartbeat need no voltage command.
dspic::DspicHandle board_controller(const SensorAccess& access, std::uint8_t addr) {
    const bool known = access.fw_version_known && addr == access.dspic_addr;
    return dspic::DspicHandle::create(*access.pic_service, access.clock, addr,
                                      known ? std::optional<std::uint8_t>(access.fw_version) : std::nullopt);
}

Am2TemperatureSample sample_temperatures(const SensorAccess& access) {
    Am2TemperatureSample sample;
    if (access.pic_service) {
        // Every board this run powers reads on its own: one whose sensors
        // went silent is blind whatever the others read.
        for (const std::uint8_t addr : access.powered) {
            const dspic::Lm75Temps temps = dspic::read_lm75_temperatures(board_controller(access, addr));
            std::optional<float> own;
            for (const double t : temps.t) {
                if (!in_lm75a_window(t)) continue;
                const auto c = static_cast<float>(t);
                own = own ? std::max(*own, c) : c;
            }
            if (own) {
                sample.board_c = sample.board_c ? std::max(*sample.board_c, *own) : *own;
                sample.by_board.emplace_back(addr, *own);
            } else {
                sample.silent_boards.push_back(addr);
            }
        }
    }
    if (auto die = brovand_hal::adc::read_soc_temperature_c(access.root); die && in_die_window(*die)) {
        sample.die_c = *die;
    }
    return sample;
}

// Whether any powered controller still acknowledges a heartbeat. The
// controllers run off the boards' supply: all of them silent together means
// that supply's output is gone, where dead sensors leave them answering.
bool any_controller_answers(const SensorAccess& access) {
    for (const std::uint8_t addr : access.powered) {
        if (dspic::send_heartbeat(board_controller(access, addr))) return true;
    }
    return false;
}

// What one supervisor step reads off the hardware, before any judgement.
struct TickReading {
    Am2TemperatureSample sample;
    // Asked only of a runtime tick that watches the supply and found no
    // board reading.
    std::optional<bool> controllers_answer;
};

// The supply watch judges runtime ticks of a run that powers the boards.
bool watches_supply(const Am2ThermalSupervisor& supervisor, std::string_view stage) {
    return stage == "runtime" && supervisor.pic_service && !supervisor.die_guards_passthrough;
}

// The step's reads in the step's order: the boards' sensors, the die, then,
// with no board reading, the controllers' heartbeats.
TickReading read_tick(const SensorAccess& access, bool watch_supply) {
    TickReading reading{sample_temperatures(access), std::nullopt};
    if (watch_supply && !reading.sample.board_c) reading.controllers_answer = any_controller_answers(access);
    return reading;
}

brovand_common::Result<float> judge_tick(Am2ThermalSupervisor& supervisor, std::string_view stage,
                                         const TickReading& reading);

}  // namespace

Am2TemperatureSample sample_am2_temperatures(const Am2ThermalSupervisor& supervisor) {
    return sample_temperatures(sensor_access(supervisor));
}

void calibrate_die_temperature(Am2ThermalSupervisor& supervisor) {
    if (!supervisor.die_calibration_enabled || supervisor.die_offsets) return;
    const Am2TemperatureSample sample = sample_am2_temperatures(supervisor);
    if (!sample.board_c || !sample.die_c) {
        BROVAND_INFO(TARGET,
                     "R-13 die-calibration baseline skipped — need BOTH a board (reference) and XADC die reading; "
                     "staying on RAW die temp",
                     blog::field("board_present", sample.board_c.has_value()),
                     blog::field("die_present", sample.die_c.has_value()));
        return;
    }
    const float reference = *sample.board_c;
    const float raw = *sample.die_c;
    const std::vector<float> offsets{reference - raw};
    DieCalibrationOutcome outcome;
    const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    float worst_abs = 0.0F;
    for (const float o : offsets) worst_abs = std::max(worst_abs, std::fabs(o));
    const float spread = *hi - *lo;
    if (reference > supervisor.baseline_max_reference_c) {
        outcome = {DieCalibrationOutcome::Kind::RejectedNotCold, 0, reference, supervisor.baseline_max_reference_c};
    } else if (worst_abs > supervisor.max_abs_offset_c) {
        outcome = {DieCalibrationOutcome::Kind::RejectedOffsetTooLarge, 0, worst_abs, supervisor.max_abs_offset_c};
    } else if (spread > supervisor.max_chip_spread_c) {
        outcome = {DieCalibrationOutcome::Kind::RejectedImplausibleSpread, 0, spread, supervisor.max_chip_spread_c};
    } else {
        supervisor.die_offsets = offsets;
        BROVAND_INFO(TARGET,
                     "R-13 die-calibration cold baseline captured — die temp is now offset-corrected (never below raw)",
                     blog::field("chips", offsets.size()), blog::field("reference_pcb_c", reference),
                     blog::field("raw_die_c", raw));
        return;
    }
    BROVAND_WARN(TARGET, "R-13 die-calibration baseline NOT captured — staying on RAW die temp (fail-safe)",
                 blog::display("outcome", outcome.debug()), blog::field("reference_pcb_c", reference),
                 blog::field("raw_die_c", raw));
}

namespace {

// The curve's duty for a proven board temperature, on the fan block.
// True when the controller finds the fans stopped: three ticks in a row
// with a duty commanded and every tachometer at 0 RPM.
bool drive_fans_from(Am2ThermalSupervisor& supervisor, float board_c) {
    if (!supervisor.fan_curve) return false;
    auto fans = open_am2_fan_controller(supervisor.root, "thermal-curve");
    if (!fans) return false;
    const std::uint32_t rpm = brovand::modes::max_fan_rpm(*fans);
    const float temps[] = {board_c};
    const brovand_thermal::ThermalDecision decision = supervisor.fan_curve->update(supervisor.clock->now(), temps, rpm);
    // An emergency verdict carries no duty: the supervisor stops the run on
    // its own rule, the fans meanwhile at the most allowed.
    const std::uint8_t max = std::min<std::uint8_t>(supervisor.fan_curve->limits().fan_max_pwm, 100);
    fans->set_pwm(decision.kind == brovand_thermal::DecisionKind::EmergencyShutdown ? max : decision.fan_pwm);
    return decision.kind == brovand_thermal::DecisionKind::FanFailure;
}

std::string addr_list(const std::vector<std::uint8_t>& addrs) {
    std::string out;
    for (const std::uint8_t addr : addrs) out += fmt::format("{}0x{:02X}", out.empty() ? "" : ", ", addr);
    return out;
}

}  // namespace

std::optional<float> Am2ThermalSupervisor::board_temp_c(std::uint8_t board) const {
    for (const auto& [addr, c] : board_temps_c) {
        if (addr == board) return c;
    }
    return std::nullopt;
}

brovand_common::Result<float> thermal_supervisor_sample(Am2ThermalSupervisor& supervisor, std::string_view stage) {
    return judge_tick(supervisor, stage, read_tick(sensor_access(supervisor), watches_supply(supervisor, stage)));
}

brovand_common::runtime::Task<brovand_common::Result<float>> thermal_supervisor_sample_async(
    Am2ThermalSupervisor* supervisor, std::string stage) {
    auto job = [access = sensor_access(*supervisor), watch = watches_supply(*supervisor, stage)] {
        return read_tick(access, watch);
    };
    auto read = co_await brovand_common::runtime::run_blocking(std::move(job));
    // A read that threw proves no temperature (a blind tick) and says
    // nothing of the supply.
    TickReading reading;
    if (read) {
        reading = std::move(*read);
    } else if (watches_supply(*supervisor, stage)) {
        reading.controllers_answer = true;
    }
    co_return judge_tick(*supervisor, stage, reading);
}

namespace {

brovand_common::Result<float> judge_tick(Am2ThermalSupervisor& supervisor, std::string_view stage,
                                         const TickReading& reading) {
    const Am2TemperatureSample& sample = reading.sample;
    if (watches_supply(supervisor, stage)) {
        if (supervisor.supply_watch.tick(sample.board_c || reading.controllers_answer.value_or(false))) {
            return std::unexpected(brovand_common::Error(fmt::format(
                "AM2 supply output lost: every powered hash board's voltage controller ({}) stopped answering at "
                "once for {} thermal ticks — stopping mining with the rails off, no automatic restart",
                addr_list(sensor_access(supervisor).powered), supervisor.supply_watch.silent_ticks())));
        }
    }
    // Every powered board reads on each tick, so its figures are the ones
    // shown: a silent board, or a tick whose read failed, shows none.
    supervisor.board_temps_c = sample.by_board;
    // Only a hash-board sensor proves the boards' temperature: the SoC die
    // sits on the control board and may only raise the figure beside one.
    const bool board = sample.board_c && std::isfinite(*sample.board_c);
    // Some powered boards read, others not: the readings are judged for
    // danger, and the tick is blind all the same.
    const bool partial = board && !sample.silent_boards.empty();
    if (partial && *sample.board_c >= supervisor.dangerous_temp_c) {
        supervisor.dangerous_trip_c = *sample.board_c;
        return std::unexpected(brovand_common::Error(
            fmt::format("AM2 thermal supervisor: max temp {:.1f}C reached dangerous threshold {:.1f}C during {}",
                        *sample.board_c, supervisor.dangerous_temp_c, stage)));
    }
    if ((board && !partial) || (supervisor.die_guards_passthrough && !supervisor.pic_service && sample.die_c)) {
        float temp = board ? *sample.board_c : -std::numeric_limits<float>::infinity();
        if (sample.die_c) {
            float die = *sample.die_c;
            if (supervisor.die_calibration_enabled && supervisor.die_offsets && !supervisor.die_offsets->empty()) {
                const float offset = supervisor.die_offsets->front();
                const float corrected = die + offset;
                if (std::isfinite(die) && std::isfinite(offset) && std::isfinite(corrected)) die = std::max(die, corrected);
            }
            temp = std::max(temp, die);
        }
        supervisor.consecutive_misses = 0;
        supervisor.last_good_at = supervisor.clock->now();
        supervisor.last_good_temp_c = temp;
        if (temp >= supervisor.dangerous_temp_c) {
            supervisor.dangerous_trip_c = temp;
            return std::unexpected(brovand_common::Error(
                fmt::format("AM2 thermal supervisor: max temp {:.1f}C reached dangerous threshold {:.1f}C during {}",
                            temp, supervisor.dangerous_temp_c, stage)));
        }
        // The curve follows the boards alone: the die only guards. Stopped
        // fans stop the run at any temperature: the boards heat from then on.
        if (board && drive_fans_from(supervisor, *sample.board_c)) {
            supervisor.fans_failed = true;
            return std::unexpected(brovand_common::Error(fmt::format(
                "AM2 thermal supervisor: fan failure — every fan reads 0 RPM with a duty commanded, three "
                "ticks in a row, during {} (hash board at {:.1f}C)",
                stage, *sample.board_c)));
        }
        if (temp >= supervisor.hot_temp_c) {
            BROVAND_WARN(TARGET, "AM2 thermal supervisor: hot — fail-closed arms at the dangerous threshold",
                         blog::field("max_temp_c", temp), blog::field("hot_temp_c", supervisor.hot_temp_c),
                         blog::field("dangerous_temp_c", supervisor.dangerous_temp_c), blog::text("stage", stage));
        } else {
            BROVAND_INFO(TARGET, "AM2 thermal supervisor sample OK", blog::field("max_temp_c", temp),
                         blog::text("stage", stage));
        }
        return temp;
    }
    if (supervisor.consecutive_misses < 255) ++supervisor.consecutive_misses;
    // Blind: the fans cool at the profile's maximum from the first miss on.
    if (supervisor.blind_fan_pwm != 0) {
        if (auto fans = open_am2_fan_controller(supervisor.root, "thermal-blind")) {
            fans->set_pwm(supervisor.blind_fan_pwm);
            if (supervisor.consecutive_misses == 1 && !partial) {
                BROVAND_WARN(TARGET, "AM2 thermal supervisor: no hash-board temperature — fans to the profile maximum",
                             blog::field("fan_pwm", supervisor.blind_fan_pwm), blog::text("stage", stage));
            }
            if (supervisor.consecutive_misses == 1 && partial) {
                BROVAND_WARN(TARGET,
                             "AM2 thermal supervisor: hash board without a temperature reading of its own while "
                             "another reads — it is blind",
                             blog::text("boards", addr_list(sample.silent_boards)), blog::text("stage", stage));
            }
        }
    }
    if (stage == "runtime" && supervisor.last_good_at && supervisor.consecutive_misses <= BRIDGE_MAX_MISSES) {
        const auto age = supervisor.clock->now() - *supervisor.last_good_at;
        if (age <= BRIDGE_MAX_AGE) {
            BROVAND_WARN(TARGET, "AM2 thermal supervisor: runtime poll empty — using bounded last-known-good",
                         blog::field("consecutive_misses", supervisor.consecutive_misses),
                         blog::field("last_good_age_ms",
                                     static_cast<std::uint64_t>(
                                         std::chrono::duration_cast<std::chrono::milliseconds>(age).count())),
                         blog::field("last_good_temp_c", supervisor.last_good_temp_c));
            return partial ? std::max(supervisor.last_good_temp_c, *sample.board_c) : supervisor.last_good_temp_c;
        }
    }
    if (partial) {
        return std::unexpected(brovand_common::Error(fmt::format(
            "AM2 thermal supervisor: hash board {} without a valid temperature of its own (dsPIC LM75A) during {} "
            "after {} consecutive miss(es) — refusing to mine without thermal proof",
            addr_list(sample.silent_boards), stage, supervisor.consecutive_misses)));
    }
    return std::unexpected(brovand_common::Error(fmt::format(
        "AM2 thermal supervisor: no valid hash-board temperature (dsPIC LM75A) during {} after {} consecutive "
        "miss(es) — refusing to mine without thermal proof",
        stage, supervisor.consecutive_misses)));
}

}  // namespace

std::pair<double, std::uint8_t> read_board_temps_max(const dspic::DspicHandle& handle) {
    double max = std::numeric_limits<double>::quiet_NaN();
    std::uint8_t count = 0;
    for (const std::uint8_t sensor : dspic::LM75_SENSORS) {
        const auto t = dspic::lm75_passthrough(handle, sensor);
        if (!t || !std::isfinite(*t) || *t < 5.0 || *t > 110.0) continue;
        ++count;
        max = std::isnan(max) ? *t : std::max(max, *t);
    }
    return {max, count};
}

}  // namespace brovand::s19j_hybrid_mining
