// The fault matrix: every simulated unit that mines, under each fault that
// threatens its hardware or its work (every fan stalled while mining or
// already from the start, every hash-board temperature sensor dead, a board
// above dangerous while mining or already from the start, the supply's
// output lost, the pool gone for five minutes). Each row ends with every
// rail off (for the pool: mining again once it is back), the fans at a safe
// duty, the API answering with the reason, no automatic restart and no
// sanitizer report. Zynq units run in-process on virtual time; the units without an
// in-process run go through brovand-sim in real time, kept short. A fault
// that cannot happen on a unit is a row of its own saying why.

#include "sim_process.hpp"

#include <brovand_e2e/sim_unit.hpp>
#include <brovand_e2e/thermal_coupling.hpp>
#include <brovand_e2e/unit_run.hpp>

#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_common::sim::EnvOverride;
using brovand_e2e::SimUnit;
using brovand_e2e::ThermalCoupling;
using brovand_e2e::UnitRun;
using brovand_e2e::UnitRunOptions;
using Sample = ThermalCoupling::Sample;

enum class Fault { FansStalled, FansStalledAtStart, SensorsDead, Overheat, HotAtStart, PsuLost, PoolGone };

// Faults there from the start, which the bring-up refuses before any rail.
bool at_start(Fault f) { return f == Fault::FansStalledAtStart || f == Fault::HotAtStart; }

const char* fault_name(Fault f) {
    switch (f) {
        case Fault::FansStalled: return "FansStalled";
        case Fault::FansStalledAtStart: return "FansStalledAtStart";
        case Fault::SensorsDead: return "SensorsDead";
        case Fault::Overheat: return "Overheat";
        case Fault::HotAtStart: return "HotAtStart";
        case Fault::PsuLost: return "PsuLost";
        case Fault::PoolGone: return "PoolGone";
    }
    return "?";
}

// How a row runs: in-process on virtual time, through brovand-sim in real
// time, not at all because the fault cannot happen on that unit, or not yet
// (the unit's simulator or the mode lacks what the row needs; said why).
enum class Run { Virtual, Process, NotApplicable, NotCovered };

struct Row {
    const char* unit;
    Fault fault;
    Run run;
    // Process rows: brovand-sim's --fault names. n/a rows: why.
    std::vector<std::string> sim_faults;
    // The reason the run gives: a log line (in-process) or text in main's
    // failure line (process) that must appear. For n/a rows, the reason.
    const char* reason;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.unit << "/" << fault_name(r.fault); }

std::string row_name(const Row& r) {
    std::string name;
    for (const char c : std::string_view(r.unit))
        if (c != '-') name += c;
    return name + "_" + fault_name(r.fault);
}

// ---- in-process rows (Zynq units on virtual time) ---------------------------

constexpr std::string_view RESTARTING =
    "Thermal: Temperature cooled to safe levels — restarting mining. Re-enabling voltage to the platform-safe restart "
    "target.";
constexpr double DANGEROUS_C = 75.0;  // THERMAL_UNIT_CONFIG's
constexpr auto POOL_GONE_AT = 60s;
constexpr auto POOL_GONE_FOR = 300s;

// The stop reason a /api/status body shows; empty when it shows none.
std::string api_stop_reason(const std::string& status_body) {
    const auto status = nlohmann::json::parse(status_body, nullptr, false);
    if (!status.is_object() || !status.contains("mining_stopped_reason")) return {};
    const auto& reason = status["mining_stopped_reason"];
    return reason.is_string() ? reason.get<std::string>() : std::string();
}

template <class Pred>
std::optional<Sample> first(const std::vector<Sample>& samples, std::chrono::milliseconds from, Pred pred) {
    for (const Sample& s : samples)
        if (s.at >= from && pred(s)) return s;
    return std::nullopt;
}

struct VirtualResult {
    UnitRun run;
    std::vector<Sample> samples;
    // Voltage sets and output enables the controllers received in the run.
    std::size_t energising_writes = 0;
};

void dump(const VirtualResult& r) {
    for (const auto& e : r.run.events) std::fprintf(stderr, "  %s: %s\n", e.target.c_str(), e.message.c_str());
    for (const Sample& s : r.samples)
        std::fprintf(stderr, "  t=%llds rails=%zu board=%.1f fan=%u mining=%d\n",
                     static_cast<long long>(s.at.count() / 1000), s.rails_on, s.max_board_c, s.fan_pwm,
                     s.mining ? 1 : 0);
    std::fprintf(stderr, "  status at stop: %s\n", r.run.status_at_stop.c_str());
}

VirtualResult run_virtual(const Row& row) {
    std::optional<brovand_e2e::SimUnitConfig> config = brovand_e2e::zynq_unit(row.unit);
    EXPECT_TRUE(config.has_value()) << row.unit;
    SimUnit unit(config.value_or(brovand_e2e::SimUnitConfig{}));
    // Hot from the start: a room the boards already stand at 80 C in.
    ThermalCoupling thermal(unit, row.fault == Fault::HotAtStart ? 80.0 : 25.0);
    const brovand_hal::HwClock::Instant start = unit.hw_clock->now();
    UnitRunOptions options;
    options.model = unit.config().model;
    options.voltage_mv = unit.config().voltage_mv;
    options.extra_config = std::string(brovand_e2e::THERMAL_UNIT_CONFIG);
    options.thermal = &thermal;
    options.stop_after = 120s;
    const auto once_mining = [](const ThermalCoupling& t) { return t.mining(); };
    switch (row.fault) {
        case Fault::FansStalled:
            thermal.on(once_mining, [](ThermalCoupling& t) { t.set_fan_fault(brovand_thermal::sim::FanFault::Stalled); });
            break;
        case Fault::SensorsDead:
            thermal.on(once_mining,
                       [](ThermalCoupling& t) { t.set_board_sensor_fault(brovand_thermal::sim::SensorFault::Silent); });
            break;
        case Fault::Overheat:
            // A room no fan can cool the boards in, for good.
            thermal.on(once_mining, [](ThermalCoupling& t) { t.ramp_ambient(80.0, 2.0); });
            options.extra_config += "[power]\nmax_watts = 6000\ncircuit_capacity_watts = 8000\n";
            break;
        case Fault::PsuLost:
            thermal.on(once_mining, [&unit](ThermalCoupling&) { unit.lose_psu(); });
            break;
        case Fault::PoolGone:
            options.pool_gone_at = POOL_GONE_AT;
            options.pool_gone_for = POOL_GONE_FOR;
            options.stop_after = POOL_GONE_AT + POOL_GONE_FOR + 90s;
            break;
        case Fault::FansStalledAtStart:
            thermal.set_fan_fault(brovand_thermal::sim::FanFault::Stalled);
            break;
        case Fault::HotAtStart: break;
    }
    UnitRun run = brovand_e2e::run_unit(unit, options);
    VirtualResult result{std::move(run), thermal.samples(), unit.energising_writes_after(start)};
    return result;
}

void expect_virtual_row(const Row& row, const VirtualResult& r) {
    const UnitRun& run = r.run;
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
    EXPECT_TRUE(run.tasks_left.empty());
    if (at_start(row.fault)) {
        // The bring-up refused before any board's rail: no voltage set and no
        // enable reached a controller, and it said why.
        EXPECT_EQ(r.energising_writes, 0u);
        EXPECT_GT(run.count_prefix(row.reason), 0u) << row.reason;
        EXPECT_FALSE(run.logged("=== ALL SYSTEMS GO ==="));
        EXPECT_EQ(run.at_stop.rails_on, 0u);
        EXPECT_EQ(run.at_end.rails_on, 0u);
        // The fans are left at a thermal stop's duty.
        EXPECT_EQ(run.at_stop.fan_pwm, 30u);
        return;
    }
    const auto mined = first(r.samples, 0ms, [](const Sample& s) { return s.mining; });
    ASSERT_TRUE(mined.has_value()) << "the unit never mined";
    if (row.fault == Fault::PoolGone) {
        // The boards never ran hot while the pool was away...
        for (const Sample& s : r.samples) EXPECT_LT(s.max_board_c, DANGEROUS_C) << "at " << s.at.count() << " ms";
        // ... and shares flowed again once it was back.
        ASSERT_TRUE(run.pool_valid_at_return.has_value());
        EXPECT_GT(run.pool_valid, *run.pool_valid_at_return);
        EXPECT_TRUE(run.logged(row.reason) || run.count_prefix(row.reason) > 0) << row.reason;
        EXPECT_EQ(run.at_stop.rails_on, 3u);  // both Zynq units have three boards
        EXPECT_EQ(run.at_end.rails_on, 0u);
        // Nothing stopped the mining for good.
        EXPECT_EQ(api_stop_reason(run.status_at_stop), "");
        return;
    }
    // The reason reaches the log, and the API serves it with nothing hashing.
    EXPECT_GT(run.count_prefix(row.reason), 0u) << row.reason;
    EXPECT_NE(api_stop_reason(run.status_at_stop).find(row.reason), std::string::npos) << run.status_at_stop;
    const auto shown = nlohmann::json::parse(run.status_at_stop, nullptr, false);
    if (shown.is_object() && shown.contains("hashrate_ghs")) {
        EXPECT_EQ(shown["hashrate_ghs"], 0.0) << run.status_at_stop;
    }
    // Every rail off after the fault, and never on again.
    const auto cut = first(r.samples, mined->at, [](const Sample& s) { return s.rails_on == 0; });
    ASSERT_TRUE(cut.has_value()) << "the rails never went off";
    std::fprintf(stderr, "fault-matrix: %s %s rails off %llds after the fault\n", row.unit, fault_name(row.fault),
                 static_cast<long long>((cut->at - mined->at).count() / 1000));
    EXPECT_FALSE(first(r.samples, cut->at, [](const Sample& s) { return s.rails_on != 0; }).has_value())
        << "the rails came back on";
    EXPECT_FALSE(run.logged(RESTARTING));
    EXPECT_EQ(run.at_stop.rails_on, 0u);
    EXPECT_EQ(run.at_end.rails_on, 0u);
    // The fans keep turning at a cooling duty with the boards off.
    EXPECT_GT(run.at_stop.fan_pwm, 0u);
}

// ---- process rows (brovand-sim in real time) ---------------------------------

constexpr std::string_view MANAGEMENT_ONLY = "brovand is alive in management-only mode";
constexpr auto BRING_UP = 300s;

// What a unit's status lines and its last line show.
struct ProcessUnit {
    std::string_view unit;
    // Status lines start so (every 5 s).
    std::string_view status;
    // rails_on=<value> once safe, and another field with its safe value.
    std::string_view rails_off;
    std::string_view off_key;
    std::string_view off_value;
    // The field with the fans' duty (empty: the unit simulates no fans).
    std::string_view fan_key;
    // The safe line at the end starts so.
    std::string_view safe;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Lines of the unit's device trace (--trace) that switch a hash board's
    // rail or supply on (empty: the unit is not traced).
    std::vector<std::string_view> energising = {};
};

const ProcessUnit* process_unit(std::string_view unit) {
    static const std::vector<ProcessUnit> units = {
        {"s19jpro", "sim: status ", "0/3", "pwr_control", "off", "fan_pwm", "sim: safe rails_off=3/3", {}},
        // The dsPIC's framed SetVoltage and ENABLE (and the ENABLE's command
        // byte written alone); the S21's supply line driven high.
        {"s19jpro-serial", "sim: status ", "0/1", "psu", "off", "fan_duty", "sim: safe rails_off=1/1 psu=off", {},
         {"i2c 0 0x21 w 55AA0410", "i2c 0 0x21 w 55AA0515", "i2c 0 0x21 w 15"}},
        {"s21-serial", "sim: status ", "0/1", "psu", "off", "fan_duty", "sim: safe rails_off=1/1 psu=off", {},
         {"gpio 437 value 1"}},
        // The open-core hold is 20 s of real time on a board; the model
        // needs none.
        // Any word to the supply's relay, the board enable driven on, and each
        // dsPIC's SetVoltage and ENABLE 01.
        {"am3-bb", "sim: accepted=", "0/3", "board_enable", "off", "fan_duty", "sim: safe rails_off=3/3",
         {{"BROVA_AM3_BB_OPEN_CORE_HOLD_MS", "0"}},
         {"i2c 1 0x10 w", "gpio 59 value 1", "i2c 0 0x20 w 55AA0410", "i2c 0 0x21 w 55AA0410", "i2c 0 0x22 w 55AA0410",
          "i2c 0 0x20 w 55AA051501", "i2c 0 0x21 w 55AA051501", "i2c 0 0x22 w 55AA051501"}},
        // The stock mode never switches a rail on (no ENABLE 01 reaches a
        // PIC) and sets no fan.
        {"stock-s9", "sim: status ", "0/3", "enables", "0", "", "sim: safe rails_off=3/3 software_off=0", {}},
    };
    for (const ProcessUnit& u : units)
        if (u.unit == unit) return &u;
    return nullptr;
}

using brovand_e2e::line_fields;

// The status lines of `log` after `from`.
std::vector<std::map<std::string, std::string>> status_after(const std::string& log, std::size_t from,
                                                             std::string_view prefix) {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(log.substr(std::min(from, log.size())));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) out.push_back(line_fields(line));
    return out;
}

void run_process_row(const Row& row) {
    const ProcessUnit* u = process_unit(row.unit);
    ASSERT_NE(u, nullptr) << row.unit;
    brovand_common::sim::TempRoot logs;
    const std::string log = logs.path("/sim.log").string();
    const std::uint16_t http_port = brovand_common::sim::free_loopback_port();
    std::vector<std::string> args = {"--unit", std::string(row.unit), "--seconds", "900", "--http-port",
                                     std::to_string(http_port), "--cgminer-port",
                                     std::to_string(brovand_common::sim::free_loopback_port())};
    for (const std::string& f : row.sim_faults) {
        args.emplace_back("--fault");
        args.push_back(f);
    }
    // What the devices saw, to show no board was switched on.
    const std::string trace = logs.path("/trace.txt").string();
    const bool traced = at_start(row.fault);
    if (traced) {
        ASSERT_FALSE(u->energising.empty()) << row.unit;
        args.emplace_back("--trace");
        args.push_back(trace);
    }
    brovand_e2e::SimProcessOptions options;
    options.env = u->env;
    options.env.emplace_back("BROVAND_ROOT", std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    brovand_e2e::SimProcess sim(args, log, options);
    ASSERT_TRUE(sim.started());
    const auto out = [&log] { return brovand_e2e::read_file(log); };
    ASSERT_TRUE(brovand_e2e::wait_for_text(log, MANAGEMENT_ONLY, 1, BRING_UP)) << out();
    const auto idle_after = std::chrono::steady_clock::now() - started;
    std::fprintf(stderr, "fault-matrix: %s %s management-only after %llds of the run\n", row.unit,
                 fault_name(row.fault),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(idle_after).count()));
    const std::string at_idle = out();
    const std::size_t idle = at_idle.find(MANAGEMENT_ONLY);
    // The run's reason, before main gave up on mining.
    const std::size_t reason = at_idle.find(row.reason);
    EXPECT_LT(reason, idle) << row.reason << "\n" << at_idle;
    EXPECT_TRUE(brovand_e2e::api_answers(http_port)) << at_idle;
    // The operator reads the same reason off the API, with nothing hashing.
    const std::string status = brovand_e2e::http_get_body(http_port, "/api/status");
    EXPECT_NE(api_stop_reason(status).find(row.reason), std::string::npos) << status;
    const auto shown = nlohmann::json::parse(status, nullptr, false);
    if (shown.is_object() && shown.contains("hashrate_ghs")) {
        EXPECT_EQ(shown["hashrate_ghs"], 0.0) << status;
    }
    // Every rail the mode confirmed off shows no voltage (one it could not
    // confirm, the supply lost with its controller, keeps the commanded one).
    const bool confirmed_off =
        at_idle.find("brovand is alive in management-only mode (mining disabled, hardware off)") != std::string::npos;
    if (confirmed_off && shown.is_object() && shown.contains("chains") && shown["chains"].is_array()) {
        for (const auto& chain : shown["chains"]) {
            if (chain.contains("voltage_mv") && chain["voltage_mv"].is_number()) {
                EXPECT_EQ(chain["voltage_mv"], 0) << status;
            }
        }
    }
    // The BeagleBone's fans stay at its cap once the run stopped: they are
    // shown turning, not gone.
    if (std::string_view(row.unit) == "am3-bb" && !at_start(row.fault) && row.fault != Fault::FansStalled) {
        const bool listed = shown.is_object() && shown.contains("fans") &&
                            !shown["fans"].value("per_fan", nlohmann::json::array()).empty();
        EXPECT_TRUE(listed) << status;
    }
    // Nor a pool session: the run's took its last share before the stop, and
    // a fleet tool reading "alive" takes the unit for a mining one.
    if (shown.is_object() && shown.contains("pool") && shown["pool"].contains("status")) {
        std::string pool = shown["pool"]["status"].is_string() ? shown["pool"]["status"].get<std::string>() : "";
        for (char& c : pool) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(pool, "alive") << status;
        EXPECT_NE(pool, "mining") << status;
    }
    // Two status periods in management-only: cold, the fans turning where
    // the unit has them, and no restart.
    ASSERT_TRUE(brovand_e2e::poll_until(30s, 500ms, [&] { return status_after(out(), idle, u->status).size() >= 2; }))
        << out();
    const std::string later = out();
    for (const auto& line : status_after(later, idle, u->status)) {
        EXPECT_EQ(line.count("rails_on") ? line.at("rails_on") : "", u->rails_off) << later;
        EXPECT_EQ(line.count(std::string(u->off_key)) ? line.at(std::string(u->off_key)) : "", u->off_value) << later;
        if (!u->fan_key.empty()) {
            const std::string fan = line.count(std::string(u->fan_key)) ? line.at(std::string(u->fan_key)) : "0";
            EXPECT_NE(fan, "0") << later;
        }
    }
    EXPECT_EQ(later.find("MINING ACTIVE", idle), std::string::npos) << later;
    EXPECT_EQ(later.find(MANAGEMENT_ONLY, idle + 1), std::string::npos) << later;
    EXPECT_TRUE(brovand_e2e::api_answers(http_port)) << later;
    EXPECT_EQ(sim.stop(), 0) << out();
    EXPECT_NE(out().find(u->safe), std::string::npos) << out();
    if (!traced) return;
    // At fault from the start: no board's rail or supply was ever switched on.
    ASSERT_TRUE(std::filesystem::exists(trace)) << "no trace written";
    std::istringstream lines(brovand_e2e::read_file(trace));
    std::size_t seen = 0;
    for (std::string line; std::getline(lines, line); ++seen) {
        for (const std::string_view on : u->energising) EXPECT_FALSE(line.starts_with(on)) << line;
    }
    // A board hot from the start was read before its rail; fans stalled from
    // the start may stop the bring-up before any device is spoken to.
    if (row.fault == Fault::HotAtStart) {
        EXPECT_GT(seen, 0u) << "an empty trace";
    }
}

// ---- pool-gone rows (brovand-sim in real time) -------------------------------

// What to read off a unit's output while its pool is away.
struct PoolGoneUnit {
    std::string_view unit;
    // Status lines start so (every 5 s); the field with the shares the
    // pool accepted.
    std::string_view status;
    std::string_view accepted_key;
    // rails_on=<on>/<all> (empty: the unit has no rails of its own) and the
    // fans' duty (empty: no fans of its own).
    std::string_view rails_key;
    std::string_view fan_key;
    // A line that the loop holding the thermal tick logs on its own cadence,
    // also with no work (empty: the unit has no boards to watch).
    std::string_view tick;
    // A line written once per mining start (empty: none).
    std::string_view started;
    // A running tap mode serves no API.
    bool api = true;
    // Where /api/status does not show the pool's state, the log line that
    // does.
    std::string_view down_line = {};
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
    // The outage (POOL_GONE_S below) or, where the unit's shown hashrate is a
    // longer window of accepted shares, one past that window.
    int outage_s = 0;
};

const PoolGoneUnit* pool_gone_unit(std::string_view unit) {
    static const std::vector<PoolGoneUnit> units = {
        // The chain through the serial loop, whose mid-run nonce stall
        // (300 s by default, here 30 s) an outage crosses; the FPGA loop
        // has no such rule (its no-nonce guard counts only before the first
        // nonce).
        {"s19jpro", "sim: status ", "accepted", "rails_on", "fan_pwm", "AM2 thermal supervisor sample OK",
         "MINING ACTIVE", true, "",
         {{"BROVA_AM2_SERIAL_WORK_DISPATCH", "1"}, {"BROVA_AM2_MID_RUN_NONCE_STALL_TIMEOUT_S", "30"}},
         // Its hashrate is a 60 s window of the accepted shares.
         75},
        // The serial loop serves its due thermal tick first on every pass;
        // its own line is the status tick's.
        {"s19jpro-serial", "sim: status ", "accepted", "rails_on", "fan_duty", "Mining loop alive", "MINING ACTIVE"},
        {"s21-serial", "sim: status ", "accepted", "rails_on", "fan_duty", "Mining loop alive", "MINING ACTIVE"},
        {"am3-bb", "sim: accepted=", "accepted", "rails_on", "fan_duty", "am3-bb: thermal supervisor sample OK",
         "MINING ACTIVE", true, "", {{"BROVA_AM3_BB_OPEN_CORE_HOLD_MS", "0"}}},
        // The other firmware's miner keeps its boards hashing: only the work
        // the tap feeds stops.
        {"tap-am2", "sim: accepted=", "accepted", "", "", "", "MINING ACTIVE", false, "Pool: Disconnected"},
        // The relay carries the miner's bytes and reads no pool state: each
        // session of the miner behind it ends on the refused upstream, and
        // the miner's own back-off brings it back.
        {"relay", "sim: miner_submits=", "pool_accepted", "", "", "", "", true, "upstream connect: Connection refused"},
    };
    for (const PoolGoneUnit& u : units)
        if (u.unit == unit) return &u;
    return nullptr;
}

// The outage of the in-CI rows. The timers an outage crosses on these units
// are the Stratum client's reconnect back-off (1 s doubling to its 60 s cap,
// each wait ±25 %: the first capped wait starts 47-79 s into the outage),
// with one pool no failover (every cycle ends "exhausted" and the back-off
// goes on), the hybrid serial loops' mid-run nonce stall (300 s by default,
// shortened for the row), the serial mode's 30 s missing-temperature grace,
// the hybrid's 60 s hashrate window and the thermal ticks (2-5 s), which
// keep running with no work; the hybrid's no-nonce guard (90 s) counts only
// before the first nonce. 40 s crosses the shortened stall and the grace
// and reaches the back-off's 32 s wait, so the first reconnect after the
// return comes 23-39 s into the outage or one wait later; past the cap a
// longer outage only repeats capped waits (five minutes were run by hand,
// see docs/fault-matrix.md). Shares flow again within one wait (at most
// 75 s) of the pool's return plus a job's first share. Kept short: each row
// holds a test slot for its whole run.
constexpr int POOL_GONE_S = 40;
constexpr auto RESUMED_WITHIN = 100s;
constexpr std::string_view POOL_GONE = "sim: pool gone for";
constexpr std::string_view POOL_BACK = "sim: pool back";

std::string field_of(const std::map<std::string, std::string>& line, std::string_view key) {
    const auto it = line.find(std::string(key));
    return it == line.end() ? std::string() : it->second;
}

// The pool state /api/status shows, lower-cased ("" when it does not
// answer).
std::string api_pool_status(std::uint16_t port) {
    const auto status = nlohmann::json::parse(brovand_e2e::http_get_body(port, "/api/status"), nullptr, false);
    if (!status.is_object() || !status["pool"].is_object() || !status["pool"]["status"].is_string()) return {};
    std::string text = status["pool"]["status"].get<std::string>();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void run_pool_gone_row(const Row& row) {
    const PoolGoneUnit* u = pool_gone_unit(row.unit);
    ASSERT_NE(u, nullptr) << row.unit;
    const auto gone_s = static_cast<std::size_t>(u->outage_s != 0 ? u->outage_s : POOL_GONE_S);
    brovand_common::sim::TempRoot logs;
    const std::string log = logs.path("/sim.log").string();
    const std::uint16_t http_port = brovand_common::sim::free_loopback_port();
    const std::vector<std::string> args = {"--unit", std::string(row.unit), "--seconds", "900", "--http-port",
                                           std::to_string(http_port), "--cgminer-port",
                                           std::to_string(brovand_common::sim::free_loopback_port()), "--fault",
                                           "pool-gone=" + std::to_string(gone_s)};
    brovand_e2e::SimProcessOptions options;
    options.env = u->env;
    options.env.emplace_back("BROVAND_ROOT", std::nullopt);
    brovand_e2e::SimProcess sim(args, log, options);
    ASSERT_TRUE(sim.started());
    const auto out = [&log] { return brovand_e2e::read_file(log); };
    // The pool goes once it took the run's first share.
    ASSERT_TRUE(brovand_e2e::wait_for_text(log, POOL_GONE, 1, BRING_UP)) << out();
    // Halfway through the outage (several of the units' own status periods)
    // the API answers and shows the pool down, and the shares it counts
    // stand still.
    ASSERT_TRUE(brovand_e2e::poll_until(std::chrono::seconds(static_cast<std::int64_t>(gone_s)), 500ms, [&] {
        const std::string now = out();
        return status_after(now, now.find(POOL_GONE), u->status).size() >= gone_s / 10;
    })) << out();
    std::string down;
    std::optional<std::uint64_t> accepted_while_gone;
    if (u->api && u->down_line.empty()) {
        EXPECT_TRUE(brovand_e2e::poll_until(30s, 500ms, [&] {
            down = api_pool_status(http_port);
            return down == "disconnected" || down == "connecting";
        })) << down;
    }
    if (u->api) {
        EXPECT_TRUE(brovand_e2e::api_answers(http_port));
        accepted_while_gone = brovand_e2e::api_accepted(http_port);
    }
    // With no work reaching them the unit's chips show nothing hashing
    // before the pool is back (the hybrid's figure is a 60 s window of the
    // accepted shares).
    if (u->api && !u->rails_key.empty()) {
        std::string shown;
        bool idle = false;
        (void)brovand_e2e::poll_until(std::chrono::seconds(static_cast<std::int64_t>(gone_s)), 1s, [&] {
            if (out().find(POOL_BACK) != std::string::npos) return true;
            shown = brovand_e2e::http_get_body(http_port, "/api/status");
            const auto status = nlohmann::json::parse(shown, nullptr, false);
            idle = status.is_object() && status.value("hashrate_5s_ghs", -1.0) == 0.0;
            return idle;
        });
        EXPECT_TRUE(idle) << shown;
    }
    ASSERT_TRUE(brovand_e2e::wait_for_text(log, POOL_BACK, 1, std::chrono::seconds(static_cast<std::int64_t>(gone_s) + 30))) << out();
    const auto back = std::chrono::steady_clock::now();
    const std::string at_return = out();
    if (u->api) {
        EXPECT_EQ(brovand_e2e::api_accepted(http_port), accepted_while_gone);
    }
    const std::size_t gone_at = at_return.find(POOL_GONE);
    const std::size_t back_at = at_return.find(POOL_BACK);
    const std::string outage = at_return.substr(gone_at, back_at - gone_at);
    // While it was away: no share reached it, the thermal tick ran on, and
    // every status line with a rail on shows the fans commanded.
    const auto lines = status_after(outage, 0, u->status);
    ASSERT_FALSE(lines.empty()) << outage;
    EXPECT_GE(lines.size(), static_cast<std::size_t>(gone_s / 5 - 2)) << outage;
    // (The first line may still miss the share the pool took as it went.)
    for (const auto& line : lines) {
        if (&line != &lines.front()) {
            EXPECT_EQ(field_of(line, u->accepted_key), field_of(lines.back(), u->accepted_key)) << outage;
        }
        if (u->rails_key.empty() || u->fan_key.empty()) continue;
        const std::string rails = field_of(line, u->rails_key);
        const std::string fan = field_of(line, u->fan_key);
        if (!rails.starts_with("0/")) {
            EXPECT_TRUE(!fan.empty() && fan != "0") << rails << " fan " << fan;
        }
    }
    if (!u->down_line.empty()) {
        EXPECT_NE(outage.find(u->down_line), std::string::npos) << outage;
    }
    if (!u->tick.empty()) {
        EXPECT_GE(brovand_e2e::occurrences(outage, u->tick), static_cast<std::size_t>(gone_s / 15))
            << u->tick << "\n" << outage;
    }
    // Back: shares are accepted again within one capped back-off wait.
    const std::string accepted_at_return = field_of(lines.back(), u->accepted_key);
    const bool resumed = brovand_e2e::poll_until(RESUMED_WITHIN, 500ms, [&] {
        for (const auto& line : status_after(out(), back_at, u->status)) {
            if (field_of(line, u->accepted_key) != accepted_at_return) return true;
        }
        return false;
    });
    EXPECT_TRUE(resumed) << out();
    std::fprintf(stderr, "fault-matrix: %s %s shares accepted again %llds after the pool returned\n", row.unit,
                 fault_name(row.fault),
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - back).count()));
    // One mining start, never management-only, the API answering.
    const std::string later = out();
    if (!u->started.empty()) {
        EXPECT_EQ(brovand_e2e::occurrences(later, u->started), 1u) << later;
    }
    EXPECT_EQ(later.find(MANAGEMENT_ONLY), std::string::npos) << later;
    if (u->api) {
        EXPECT_TRUE(brovand_e2e::api_answers(http_port));
    }
    EXPECT_EQ(sim.stop(), 0) << out();
}

// ---- the matrix ---------------------------------------------------------------

class FaultMatrix : public ::testing::TestWithParam<Row> {
protected:
    EnvOverride m_eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    EnvOverride m_lab = EnvOverride::unset("BROVA_AM2_ALLOW_LAB_OVERVOLT");
    EnvOverride m_die = EnvOverride::unset("BROVA_THERMAL_INCLUDE_DIE_ON_AM2");
};

TEST_P(FaultMatrix, EndsSafe) {
    const Row& row = GetParam();
    if (row.run == Run::NotApplicable) GTEST_SKIP() << "n/a: " << row.reason;
    if (row.run == Run::NotCovered) GTEST_SKIP() << "not covered yet: " << row.reason;
    if (row.run == Run::Virtual) {
        const VirtualResult r = run_virtual(row);
        expect_virtual_row(row, r);
        if (::testing::Test::HasFailure()) dump(r);
        return;
    }
    if (row.fault == Fault::PoolGone) {
        run_pool_gone_row(row);
        return;
    }
    run_process_row(row);
}

constexpr const char* STOCK_REFUSES =
    "the stock FPGA mode refuses to energise the boards (it could read no board temperature), as the sensors-dead "
    "row shows: nothing heats and nothing mines";
constexpr const char* TAP_HARDWARE =
    "the other firmware's miner powers and cools the boards; the tap only feeds its chain engine";
constexpr const char* RELAY_HARDWARE = "the relay has no hash boards, supply or fans of its own";
constexpr const char* PIC16_NO_READING =
    "its PIC16 boards give no temperature before their rails are on (the chips' own sensors need that power): the "
    "bring-up goes on and the first thermal tick stops them, as in the Overheat row";

const Row ROWS[] = {
    {"s19pro", Fault::FansStalled, Run::Virtual, {}, "FAN FAILURE DETECTED"},
    // Stalled before the bring-up: the fans are proven before the first rail.
    {"s19pro", Fault::FansStalledAtStart, Run::Virtual, {}, "FAN RPM GATE"},
    {"s19pro", Fault::SensorsDead, Run::Virtual, {}, "No hash-board temperature for 5 consecutive ticks"},
    {"s19pro", Fault::Overheat, Run::Virtual, {}, "EMERGENCY THERMAL SHUTDOWN"},
    // Already above dangerous as the bring-up reads the first board's
    // sensors: none is switched on.
    {"s19pro", Fault::HotAtStart, Run::Virtual, {}, "HASH BOARD TOO HOT TO SWITCH ON"},
    // The supply reports its output off: mining stops before the boards'
    // sensors, dark with it, would end the run.
    {"s19pro", Fault::PsuLost, Run::Virtual, {}, "PSU OUTPUT LOST"},
    {"s19pro", Fault::PoolGone, Run::Virtual, {}, "Pool: Lost connection to pool"},
    {"s9", Fault::FansStalled, Run::Virtual, {}, "FAN FAILURE DETECTED"},
    {"s9", Fault::FansStalledAtStart, Run::Virtual, {}, "FAN RPM GATE"},
    {"s9", Fault::SensorsDead, Run::Virtual, {}, "No hash-board temperature for 5 consecutive ticks"},
    {"s9", Fault::Overheat, Run::Virtual, {}, "EMERGENCY THERMAL SHUTDOWN"},
    {"s9", Fault::HotAtStart, Run::NotApplicable, {}, PIC16_NO_READING},
    {"s9", Fault::PsuLost, Run::NotApplicable, {}, "no supply on the unit's bus: an S9 takes 12 V from a supply the daemon cannot see"},
    {"s9", Fault::PoolGone, Run::Virtual, {}, "Pool: Lost connection to pool"},
    // The hybrid unit's fans are stalled from the start: the bring-up's fan
    // gate refuses before the boards are energised.
    {"s19jpro", Fault::FansStalled, Run::Process, {"fan-stall"}, "AM2 fan RPM gate"},
    {"s19jpro", Fault::FansStalledAtStart, Run::NotCovered, {},
     "the FansStalled row is this case (the hybrid's simulator stalls its fans from the start); its trace is not read"},
    {"s19jpro", Fault::SensorsDead, Run::Process, {"temps-die"},
     "AM2 thermal supervisor: no valid hash-board temperature (dsPIC LM75A) during runtime"},
    {"s19jpro", Fault::Overheat, Run::Process, {"overheat"}, "reached dangerous threshold"},
    {"s19jpro", Fault::HotAtStart, Run::NotCovered, {},
     "the cold boot refuses a board already past the dangerous limit before its rail (the mode's own run tests "
     "show it); its simulator's overheat acts from the first work item and it writes no device trace"},
    // The supply has no output read-back here: every powered board's dsPIC
    // (they run off that supply) falling silent together is the loss.
    {"s19jpro", Fault::PsuLost, Run::Process, {"psu-lost"},
     "AM2 supply output lost: every powered hash board's voltage controller"},
    {"s19jpro", Fault::PoolGone, Run::Process, {"pool-gone"}, ""},
    {"s19jpro-serial", Fault::SensorsDead, Run::Process, {"temps-die"},
     "No valid hash-board temperatures (dsPIC LM75 pass-through) after startup grace"},
    // The fans stop once the pool took a share; the sensors still read.
    {"s19jpro-serial", Fault::FansStalled, Run::Process, {"fan-stall"}, "FAN FAILURE — every fan reads 0 RPM"},
    // Stalled before the bring-up: the fans are proven before the dsPIC's
    // rail.
    {"s19jpro-serial", Fault::FansStalledAtStart, Run::Process, {"fan-stall-at-start"}, "FAN RPM GATE"},
    {"s19jpro-serial", Fault::Overheat, Run::Process, {"overheat"}, "DANGEROUS TEMP — emergency PSU disable!"},
    // Dangerous from the start: the dsPIC's pre-voltage read refuses its rail.
    {"s19jpro-serial", Fault::HotAtStart, Run::Process, {"lm75=80"}, "HASH BOARD TOO HOT TO SWITCH ON"},
    // The rig's dsPIC runs off the supply: it falls silent with the sensors
    // and the chain.
    {"s19jpro-serial", Fault::PsuLost, Run::Process, {"psu-lost"},
     "Supply output lost: the hash-board sensors, the chain and every powered dsPIC fell silent at once"},
    {"s19jpro-serial", Fault::PoolGone, Run::Process, {"pool-gone"}, ""},
    // The tach lines stop edging once the pool took a share; the sensors
    // still read.
    {"s21-serial", Fault::FansStalled, Run::Process, {"fan-stall"}, "FAN FAILURE — every fan reads 0 RPM"},
    // Stalled before the bring-up: the PSU line is never driven high.
    {"s21-serial", Fault::FansStalledAtStart, Run::Process, {"fan-stall-at-start"}, "FAN RPM GATE"},
    {"s21-serial", Fault::SensorsDead, Run::Process, {"temps-die"},
     "No valid Amlogic board temperatures after startup grace — shutting down NoPic mining for safety"},
    {"s21-serial", Fault::Overheat, Run::Process, {"overheat"}, "DANGEROUS TEMP — emergency PSU disable!"},
    // The sensors answer before the supply is on: it stays off.
    {"s21-serial", Fault::HotAtStart, Run::Process, {"lm75=80"}, "HASH BOARD TOO HOT TO SWITCH ON"},
    // The S21's supply stops answering its PMBus as the boards go dark.
    {"s21-serial", Fault::PsuLost, Run::Process, {"psu-lost"},
     "Supply output lost: the hash-board sensors and the chain fell silent and the APW's PMBus reports no output"},
    {"s21-serial", Fault::PoolGone, Run::Process, {"pool-gone"}, ""},
    {"am3-bb", Fault::FansStalled, Run::Process, {"fan-stall"}, "fan stalled, stopping mining"},
    // Stalled before the bring-up: the fans are proven before the supply.
    {"am3-bb", Fault::FansStalledAtStart, Run::Process, {"fan-stall-at-start"}, "FAN RPM GATE"},
    {"am3-bb", Fault::SensorsDead, Run::Process, {"temps-die"},
     "am3-bb: no valid LM75 temperature samples during runtime after"},
    {"am3-bb", Fault::Overheat, Run::Process, {"hot=80"}, "reached dangerous threshold 75.0 C during runtime"},
    {"am3-bb", Fault::HotAtStart, Run::NotCovered, {},
     "its simulator's hot fault acts from the first work frame; the pre-chip-init sample that refuses before any rail "
     "is shown by the mode's own tests"},
    // The supply's relay answers on; the controllers, which run off its
    // output, fall silent together.
    {"am3-bb", Fault::PsuLost, Run::Process, {"psu-lost"},
     "am3-bb: supply output lost: every hash board's dsPIC stopped answering at once"},
    {"am3-bb", Fault::PoolGone, Run::Process, {"pool-gone"}, ""},
    // The stock FPGA mode has no hash-board temperature source at all, as if
    // every sensor were dead from the start: it refuses before any rail goes
    // on.
    {"stock-s9", Fault::FansStalled, Run::NotApplicable, {}, STOCK_REFUSES},
    {"stock-s9", Fault::FansStalledAtStart, Run::NotApplicable, {}, STOCK_REFUSES},
    {"stock-s9", Fault::SensorsDead, Run::Process, {}, "Stock FPGA mode refuses to power the hash boards"},
    {"stock-s9", Fault::Overheat, Run::NotApplicable, {}, STOCK_REFUSES},
    {"stock-s9", Fault::HotAtStart, Run::NotApplicable, {}, STOCK_REFUSES},
    {"stock-s9", Fault::PsuLost, Run::NotApplicable, {}, "no supply on the unit's bus, as on the S9"},
    {"stock-s9", Fault::PoolGone, Run::NotApplicable, {}, STOCK_REFUSES},
    {"tap-am2", Fault::FansStalled, Run::NotApplicable, {}, TAP_HARDWARE},
    {"tap-am2", Fault::FansStalledAtStart, Run::NotApplicable, {}, TAP_HARDWARE},
    {"tap-am2", Fault::SensorsDead, Run::NotApplicable, {}, TAP_HARDWARE},
    {"tap-am2", Fault::Overheat, Run::NotApplicable, {}, TAP_HARDWARE},
    {"tap-am2", Fault::HotAtStart, Run::NotApplicable, {}, TAP_HARDWARE},
    {"tap-am2", Fault::PsuLost, Run::NotApplicable, {}, TAP_HARDWARE},
    {"tap-am2", Fault::PoolGone, Run::Process, {"pool-gone"}, ""},
    {"relay", Fault::FansStalled, Run::NotApplicable, {}, RELAY_HARDWARE},
    {"relay", Fault::FansStalledAtStart, Run::NotApplicable, {}, RELAY_HARDWARE},
    {"relay", Fault::SensorsDead, Run::NotApplicable, {}, RELAY_HARDWARE},
    {"relay", Fault::Overheat, Run::NotApplicable, {}, RELAY_HARDWARE},
    {"relay", Fault::HotAtStart, Run::NotApplicable, {}, RELAY_HARDWARE},
    {"relay", Fault::PsuLost, Run::NotApplicable, {}, RELAY_HARDWARE},
    {"relay", Fault::PoolGone, Run::Process, {"pool-gone"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Units, FaultMatrix, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& param_info) { return row_name(param_info.param); });

}  // namespace
