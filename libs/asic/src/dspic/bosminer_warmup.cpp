#include <brovand_asic/dspic/bosminer_warmup.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>

#include "../controller_common.hpp"

namespace brovand_asic::dspic::bosminer_warmup {

using brovand_common::hex2;
namespace blog = brovand_common::log;
namespace i2c = brovand_hal::i2c;
using i2c::I2cStep;
using Bytes = std::vector<std::uint8_t>;
using Ops = std::vector<I2cStep>;

namespace {

constexpr std::string_view TARGET = "brovand_asic::dspic::bosminer_warmup";
constexpr std::string_view AUDIT = "i2c_audit";
constexpr std::string_view LM75_TARGET = "wave55f_lm75_passthrough_warmup";
constexpr std::string_view ENV_READ_CONFIG_LATCH = "BROVA_AM2_DSPIC_READ_CONFIG_LATCH";
constexpr std::string_view ENV_FORCE_REDO = "BROVA_AM2_PIC_RESET_FORCE_REDO";
constexpr std::string_view ENV_MINIMAL_ENABLE = "BROVA_AM2_DSPIC_BOSMINER_MINIMAL_ENABLE";
constexpr std::string_view ENV_RESET_DWELL = "BROVA_AM2_DSPIC_RESET_DWELL_MS";

const Bytes FRAMED_RESET{0x55, 0xAA, 0x04, 0x07, 0x00, 0x0B};
const Bytes FRAMED_JUMP{0x55, 0xAA, 0x04, 0x06, 0x00, 0x0A};
const Bytes READ_CONFIG_LATCH{0xAA, 0x04, 0x00, 0x0A};

blog::Field addr_field(std::uint8_t addr) { return blog::display("addr", hex2(addr)); }

bool eeprom_addr(std::uint8_t addr) { return (addr & 0xF8) == 0x50; }
constexpr std::string_view THIS_WARMUP_WRITES = "this warmup writes only to dsPIC addresses";
constexpr std::string_view REVERIFY_WRITES = "the re-verify writes only to dsPIC addresses";

Ops sync_step() { return {i2c::I2cStepSetTimeout{10}, i2c::I2cStepWriteByteByByte{Bytes{0x00}}}; }

Ops framed_ack_step(const Bytes& frame, std::uint64_t dwell) {
    return {i2c::I2cStepSetTimeout{10}, i2c::I2cStepWriteByteByByte{frame}, i2c::I2cStepDelayMs{70},
            i2c::I2cStepRead{1},        i2c::I2cStepDelayMs{7},             i2c::I2cStepRead{1},
            i2c::I2cStepDelayMs{dwell}};
}

Ops bare_dwell_step(Bytes frame, std::uint64_t dwell) {
    return {i2c::I2cStepSetTimeout{10}, i2c::I2cStepWriteByteByByte{std::move(frame)}, i2c::I2cStepDelayMs{dwell}};
}

std::string decimal_list(const std::vector<Bytes>& reads) {
    std::string out = "[";
    bool first = true;
    for (const auto& r : reads) {
        for (const std::uint8_t b : r) {
            if (!first) out += ", ";
            first = false;
            out += std::to_string(b);
        }
    }
    return out + "]";
}

// How a step-by-step warm-up reports itself.
struct Runner {
    std::string_view emitting;   // TRACE, empty: none
    std::string_view ack;        // INFO after each step, empty: none
    std::string_view retry;      // WARN on failure
    std::string_view prefix;     // failure detail prefix
};

AsicResult<void> run_steps(const i2c::I2cServiceHandle& service, std::uint8_t addr, const WarmupPlan& plan,
                           const std::vector<std::string>& labels, const Runner& r) {
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        const std::string& label = labels[i];
        if (!r.emitting.empty()) {
            BROVAND_TRACE(AUDIT, "{}", r.emitting, addr_field(addr), blog::display("step", i),
                          blog::display("label", label), blog::display("attempt", 1));
        }
        auto result = service.transaction(addr, plan.steps[i]);
        if (!result) {
            const std::string error = result.error().text();
            BROVAND_WARN(AUDIT, "{}", r.retry, addr_field(addr), blog::display("step", i),
                         blog::display("label", label), blog::display("attempt", 1), blog::display("error", error));
            return std::unexpected(AsicError::pic(
                addr, fmt::format("{} step {} ({}) failed after {} attempt(s): {}", r.prefix, i, label, 1, error)));
        }
        if (!r.ack.empty()) {
            BROVAND_INFO(AUDIT, "{}", r.ack, addr_field(addr), blog::display("step", i), blog::display("label", label),
                         blog::display("attempt", 1), blog::display("ack", decimal_list(*result)));
        }
    }
    return {};
}

std::vector<std::string> sync_labels(std::string_view stem) {
    std::vector<std::string> out;
    for (int i = 1; i <= 8; ++i) out.push_back(fmt::format("{}[{}/{}]", stem, i, 8));
    return out;
}

// True when the controller already runs its application (the probe's byte
// is an app-mode byte); the byte is returned for the log.
std::optional<std::uint8_t> app_mode_probe(const i2c::I2cServiceHandle& service, std::uint8_t addr) {
    Ops probe{i2c::I2cStepSetTimeout{10}, i2c::I2cStepWriteByteByByte{Bytes{0x55, 0xAA, 0x17}},
              i2c::I2cStepDelayMs{70}, i2c::I2cStepRead{1}};
    auto r = service.transaction(addr, std::move(probe));
    if (!r || r->empty() || r->front().empty()) return std::nullopt;
    const std::uint8_t b = r->front().front();
    if (std::find(std::begin(APP_MODE_FW_BYTES), std::end(APP_MODE_FW_BYTES), b) == std::end(APP_MODE_FW_BYTES)) {
        return std::nullopt;
    }
    return b;
}

std::vector<std::string> framed_labels(bool latch) {
    auto labels = sync_labels("sync-heartbeat");
    labels.emplace_back("FRAMED_RESET[6B]+ACK+500ms");
    if (latch) labels.emplace_back("FRAMED_READ_CONFIG_LATCH[4B]+ACK+500ms");
    labels.emplace_back("FRAMED_START_APP[6B]+ACK+500ms");
    return labels;
}

// The refusal of a warm-up aimed at the hashboard EEPROM's addresses; none
// for a dsPIC address. `writer` says what the warm-up writes to, for the
// texts that explain it.
std::optional<AsicError> eeprom_refusal(std::uint8_t addr, std::string_view what, std::string_view writer = {},
                                        std::string_view end = {}) {
    if (!eeprom_addr(addr)) return std::nullopt;
    std::string text = fmt::format(
        "{} refused: addr 0x{:02X} is in the AM2 hashboard EEPROM write-denylist range (0x50..=0x57)", what, addr);
    if (!writer.empty()) {
        text += fmt::format("; {} (0x20/0x21/0x22). Refusing fail-closed before any wire byte "
                            "(feedback_eeprom_addresses_protected.md){}",
                            writer, end);
    }
    return AsicError::pic(addr, std::move(text));
}

// True when the controller already runs its application and the warm-up is
// skipped, which the operator's force switch overrides; `text` takes the
// address and the probe's byte.
bool skipped_in_app_mode(const i2c::I2cServiceHandle& service, std::uint8_t addr, std::string_view text) {
    if (controller::switch_trimmed_one(ENV_FORCE_REDO)) return false;
    const auto fw = app_mode_probe(service, addr);
    if (!fw) return false;
    BROVAND_WARN(AUDIT, "{}", fmt::format(fmt::runtime(text), addr, *fw), addr_field(addr),
                 blog::display("observed_fw", hex2(*fw)));
    return true;
}

// The eight sync heartbeats every framed plan starts with.
WarmupPlan synced_plan() {
    WarmupPlan plan;
    for (int i = 0; i < 8; ++i) plan.steps.push_back(sync_step());
    return plan;
}

// A warm-up whose steps go one transaction each: what its refusal of an
// EEPROM address says (eeprom_refusal's texts), the WARN of a skip when the
// controller already runs its application (empty: never skipped) and how
// its steps report themselves.
struct StepWarmup {
    std::string_view what;
    std::string_view writer = {};
    std::string_view end = {};
    std::string_view app_mode_skip = {};
    Runner runner;
};

// Refuses an EEPROM address before any wire byte, skips a controller in app
// mode where the warm-up allows it, runs the plan's steps and logs `done`
// with `fields` once every step was answered.
template <class... Fields>
AsicResult<void> run_step_warmup(const i2c::I2cServiceHandle& service, std::uint8_t addr, const StepWarmup& warmup,
                                 const WarmupPlan& plan, const std::vector<std::string>& labels, std::string_view done,
                                 Fields&&... fields) {
    if (auto refused = eeprom_refusal(addr, warmup.what, warmup.writer, warmup.end)) {
        return std::unexpected(std::move(*refused));
    }
    if (!warmup.app_mode_skip.empty() && skipped_in_app_mode(service, addr, warmup.app_mode_skip)) return {};
    if (auto r = run_steps(service, addr, plan, labels, warmup.runner); !r) return r;
    BROVAND_INFO(TARGET, "{}", done, addr_field(addr), std::forward<Fields>(fields)...);
    return {};
}

}  // namespace

std::uint64_t reset_dwell_ms() {
    const auto v = brovand_common::env::var(ENV_RESET_DWELL);
    if (!v) return 1000;
    std::string_view s = controller::trim(*v);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 1000;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return 1000;
    return std::clamp<std::uint64_t>(value, 100, 5000);
}

bool minimal_enable_enabled() { return controller::switch_trimmed_one(ENV_MINIMAL_ENABLE); }

WarmupPlan framed_warmup_plan() {
    WarmupPlan plan = synced_plan();
    plan.steps.push_back(framed_ack_step(FRAMED_RESET, 500));
    if (controller::switch_trimmed_one(ENV_READ_CONFIG_LATCH)) {
        plan.steps.push_back(framed_ack_step(READ_CONFIG_LATCH, 500));
    }
    plan.steps.push_back(framed_ack_step(FRAMED_JUMP, 500));
    return plan;
}

WarmupPlan bosminer_warmup_plan() {
    Bytes flush{0x55, 0xAA};
    flush.resize(19, 0x00);
    WarmupPlan plan;
    plan.steps.push_back({i2c::I2cStepSetTimeout{10}, i2c::I2cStepWriteByteByByte{flush}});
    plan.steps.push_back(bare_dwell_step({0x55, 0xAA, 0x07}, 500));
    plan.steps.push_back(bare_dwell_step({0x55, 0xAA, 0x06}, 100));
    return plan;
}

void lm75_passthrough_step(WarmupPlan& plan, std::uint8_t cmd, std::uint8_t sensor, std::uint8_t flag) {
    const auto chk = static_cast<std::uint8_t>(0x06 + cmd + sensor + flag);
    Bytes frame{0x55, 0xAA, 0x06, cmd, sensor, flag, 0x00, chk};
    plan.steps.push_back({i2c::I2cStepSetTimeout{10}, i2c::I2cStepWriteByteByByte{std::move(frame)},
                          i2c::I2cStepDelayMs{70}, i2c::I2cStepRead{cmd == 0x3C ? 6U : 1U}, i2c::I2cStepDelayMs{6}});
}

AsicResult<void> run_strace_derived_warmup(const i2c::I2cServiceHandle& service, std::uint8_t addr) {
    const WarmupPlan plan = framed_warmup_plan();
    return run_step_warmup(
        service, addr,
        {.what = "Wave-28 strace-derived warmup",
         .writer = THIS_WARMUP_WRITES,
         .app_mode_skip =
             "Wave-55a precondition guard: dsPIC at 0x{:02X} is already in app mode (fw=0x{:02X}) — SKIPPING "
             "Wave-28 framed RESET to avoid transitioning chip from fw=0x89 back to fw=0x82. Set "
             "BROVA_AM2_PIC_RESET_FORCE_REDO=1 to override (lab only).",
         .runner = {"Wave-28 strace-derived warmup: emitting prelude transaction",
                    "Wave-28 strace-derived warmup: prelude ACK bytes (real ACK = [07/06, 01]; all-fw-byte echo = "
                    "frame not recognized)",
                    "Wave-28 strace-derived warmup: prelude transaction failed; clean retry",
                    "Wave-28 strace-derived warmup"}},
        plan, framed_labels(plan.steps.size() == 11),
        "Phase 0-pre (Wave-28 strace-derived): bosminer-plus-tuner 0.9.0 FRAMED PIC reset+start-app chain emitted "
        "(8×0x00 sync + framed[55 AA 04 07 00 0B]+ACK+500ms + framed[55 AA 04 06 00 0A]+ACK+500ms — expected to "
        "land fw=0x89 on .25-class AM2)",
        blog::display("sync_heartbeats", 8), blog::display("reset_dwell_ms", 500),
        blog::display("start_app_settle_ms", 500));
}

AsicResult<void> run_exclusive_warmup(const i2c::I2cServiceHandle& service, std::uint8_t addr) {
    if (auto refused = eeprom_refusal(addr, "COLD-BYTE-DIFF Fix B exclusive warmup", THIS_WARMUP_WRITES)) {
        return std::unexpected(std::move(*refused));
    }
    if (skipped_in_app_mode(service, addr,
                            "COLD-BYTE-DIFF Fix B precondition guard: dsPIC at 0x{:02X} is already in app mode "
                            "(fw=0x{:02X}) — SKIPPING exclusive framed RESET to avoid transitioning chip from fw=0x89 "
                            "back to fw=0x82. Set BROVA_AM2_PIC_RESET_FORCE_REDO=1 to override (lab only).")) {
        return {};
    }
    WarmupPlan plan = framed_warmup_plan();
    const bool latch = plan.steps.size() == 11;
    Ops all;
    for (auto& step : plan.steps) {
        for (auto& op : step) all.push_back(std::move(op));
    }
    plan.steps.clear();
    BROVAND_INFO(AUDIT,
                 "COLD-BYTE-DIFF Fix B: emitting the ENTIRE strace-derived warmup as ONE atomic i2c.transaction() (no "
                 "interleave point for foreign i2c-0 producers; wire bytes + dwells identical to the N-transaction "
                 "form)",
                 addr_field(addr), blog::display("steps", all.size()), blog::display("read_config_latch", latch));
    auto r = service.transaction(addr, std::move(all));
    if (!r) {
        const std::string error = r.error().text();
        BROVAND_WARN(AUDIT, "COLD-BYTE-DIFF Fix B exclusive warmup: atomic transaction failed; clean retry",
                     addr_field(addr), blog::display("attempt", 1), blog::display("error", error));
        return std::unexpected(AsicError::pic(
            addr, fmt::format("COLD-BYTE-DIFF Fix B exclusive warmup failed after {} attempt(s): {}", 1, error)));
    }
    BROVAND_INFO(AUDIT,
                 "COLD-BYTE-DIFF Fix B exclusive warmup: atomic prelude ACK bytes (real ACK = [07/06, 01]; "
                 "all-fw-byte echo = frame not recognized)",
                 addr_field(addr), blog::display("attempt", 1), blog::display("ack", decimal_list(*r)));
    BROVAND_INFO(TARGET,
                 "Phase 0-pre (COLD-BYTE-DIFF Fix B): strace-derived FRAMED warmup chain emitted as ONE atomic "
                 "transaction (8×0x00 sync + framed[55 AA 04 07 00 0B]+ACK + framed[55 AA 04 06 00 0A]+ACK — "
                 "expected to land fw=0x89 on .25-class AM2)",
                 addr_field(addr), blog::display("sync_heartbeats", 8), blog::display("reset_dwell_ms", 500),
                 blog::display("start_app_settle_ms", 500));
    return {};
}

AsicResult<void> run_bosminer_warmup(const i2c::I2cServiceHandle& service, std::uint8_t addr) {
    return run_step_warmup(
        service, addr,
        {.what = "bosminer warmup",
         .writer = "the bosminer-faithful prelude writes only to dsPIC addresses",
         .runner = {"bosminer warmup: emitting prelude transaction", "",
                    "bosminer warmup: prelude transaction failed; clean retry", "bosminer warmup"}},
        bosminer_warmup_plan(), {"parser-flush[19B]", "RESET[3B]+500ms", "JUMP[3B]+100ms"},
        "Phase 0-pre: bosminer-faithful PIC reset_and_start_app chain emitted (flush + 0x07 + 500ms + 0x06 + 100ms "
        "— fw=0x89-safe, parser primed)",
        blog::display("flush_bytes", 19), blog::display("reset_delay_ms", 500), blog::display("jump_settle_ms", 100));
}

AsicResult<void> run_bosminer_warmup_no_jump(const i2c::I2cServiceHandle& service, std::uint8_t addr) {
    WarmupPlan plan = bosminer_warmup_plan();
    plan.steps.resize(2);
    return run_step_warmup(
        service, addr,
        {.what = "bosminer warmup (no-jump variant)",
         .runner = {"bosminer warmup (no-jump): emitting prelude transaction", "",
                    "bosminer warmup (no-jump): prelude transaction failed; clean retry",
                    "bosminer warmup (no-jump)"}},
        plan, {"parser-flush[19B]", "RESET[3B]+500ms"},
        "Phase 0-pre (Wave-25.5 no-jump): bosminer-faithful PIC parser-flush+RESET emitted (flush + 0x07 + 500ms — "
        "JUMP SKIPPED so PIC stays in fw=0x89 bootloader mode)",
        blog::display("flush_bytes", 19), blog::display("reset_delay_ms", 500));
}

AsicResult<void> warmup_with_sensor_prelude(const i2c::I2cServiceHandle& service, std::uint8_t addr) {
    if (auto refused = eeprom_refusal(addr, "Wave-55f LM75A passthrough warmup",
                                      "the LM75A passthrough writes to a dsPIC address", ".")) {
        return std::unexpected(std::move(*refused));
    }
    struct Tx {
        std::uint8_t cmd, sensor, flag;
    };
    std::vector<Tx> txs;
    for (int round = 0; round < 2; ++round) {
        for (std::uint8_t s = 0x48; s <= 0x4B; ++s) {
            txs.push_back({0x3B, s, 0});
            txs.push_back({0x3C, s, 2});
        }
    }
    txs.push_back({0x3B, 0x48, 0});
    WarmupPlan plan;
    for (const auto& t : txs) lm75_passthrough_step(plan, t.cmd, t.sensor, t.flag);
    const std::size_t total = plan.steps.size();
    BROVAND_INFO(LM75_TARGET,
                 "Wave-55f: emitting LM75A passthrough warmup chain — bosminer-faithful dsPIC state-machine wake-up. "
                 "Hypothesis: this lets subsequent Kovu SetVoltage(0x83) actually engage chip rail. See "
                 "PHASE2C-DSPIC-RAIL-FAILURE-RE.md.",
                 addr_field(addr), blog::display("total_transactions", total),
                 blog::display("sensors", "[72, 73, 74, 75]"));
    std::size_t ok = 0;
    std::optional<std::string> last_error;
    for (std::size_t k = 1; k <= total; ++k) {
        const Tx& t = txs[k - 1];
        BROVAND_TRACE(LM75_TARGET, "Wave-55f: LM75 passthrough tx {}/{} (cmd=0x{:02X} sensor=0x{:02X})", k, total,
                      t.cmd, t.sensor, addr_field(addr), blog::display("tx_idx", k), blog::display("total", total),
                      blog::display("cmd", hex2(t.cmd)),
                      blog::display("sensor", hex2(t.sensor)), blog::display("flag", t.flag));
        auto r = service.transaction(addr, std::move(plan.steps[k - 1]));
        if (r) {
            ++ok;
            continue;
        }
        last_error = r.error().text();
        BROVAND_WARN(LM75_TARGET,
                     "Wave-55f: LM75 passthrough tx {}/{} failed (non-fatal — sensors may not be populated on .25; "
                     "continuing)",
                     k, total, addr_field(addr), blog::display("tx_idx", k), blog::display("total", total),
                     blog::display("cmd", hex2(t.cmd)),
                     blog::display("sensor", hex2(t.sensor)), blog::display("error", *last_error));
    }
    plan.steps.clear();
    const std::size_t pct = ok * 100 / std::max<std::size_t>(total, 1);
    BROVAND_INFO(LM75_TARGET, "Wave-55f: LM75A passthrough warmup COMPLETE — {}/{} transactions OK ({}%)", ok, total,
                 pct, addr_field(addr), blog::display("total", total), blog::display("ok_count", ok),
                 blog::display("success_rate_pct", pct));
    if (total > 2 * ok) {
        return std::unexpected(AsicError::pic(
            addr, fmt::format("Wave-55f LM75A passthrough warmup: only {}/{} transactions succeeded ({}%) — dsPIC at "
                              "0x{:02X} is likely wedged. Last error: {}",
                              ok, total, pct, addr, last_error.value_or("no error captured"))));
    }
    return {};
}

AsicResult<void> jump_only_reverify(const i2c::I2cServiceHandle& service, std::uint8_t addr) {
    WarmupPlan plan = synced_plan();
    plan.steps.push_back(framed_ack_step(FRAMED_JUMP, 500));
    auto labels = sync_labels("reverify-sync-heartbeat");
    labels.emplace_back("reverify-FRAMED_JUMP[6B]+ACK+500ms");
    return run_step_warmup(
        service, addr,
        {.what = "JUMP-only re-verify",
         .writer = REVERIFY_WRITES,
         .end = ".",
         .runner = {"",
                    "JUMP-only re-verify (rung 2): prelude ACK bytes (real JUMP ACK = [06, 01]; all-fw-byte echo = "
                    "frame not recognized). NO RESET issued.",
                    "JUMP-only re-verify (rung 2): transaction failed; clean retry", "JUMP-only re-verify"}},
        plan, labels,
        "JUMP-only re-verify (rung 2): flush + framed JUMP[55 AA 04 06 00 0A] re-issued (NO RESET). Caller re-reads "
        "GET_VERSION to check for fw=0x89.",
        blog::display("sync_heartbeats", 8), blog::display("jump_settle_ms", 500));
}

AsicResult<void> reset_jump_reverify(const i2c::I2cServiceHandle& service, std::uint8_t addr) {
    const std::uint64_t d = reset_dwell_ms();
    WarmupPlan plan = synced_plan();
    plan.steps.push_back(framed_ack_step(FRAMED_RESET, d));
    plan.steps.push_back(framed_ack_step(FRAMED_JUMP, 500));
    auto labels = sync_labels("reset-jump-sync-heartbeat");
    labels.push_back(fmt::format("reset-jump-FRAMED_RESET[6B]+ACK+{}ms", d));
    labels.emplace_back("reset-jump-FRAMED_JUMP[6B]+ACK+500ms");
    return run_step_warmup(
        service, addr,
        {.what = "RESET→JUMP re-verify",
         .writer = REVERIFY_WRITES,
         .end = ".",
         .runner = {"",
                    "RESET→JUMP re-verify (rung 2): prelude ACK bytes (real RESET ACK = [07, 01]; real JUMP ACK = "
                    "[06, 01]; all-fw-byte echo = frame not recognized).",
                    "RESET→JUMP re-verify (rung 2): transaction failed; clean retry", "RESET→JUMP re-verify"}},
        plan, labels,
        fmt::format("RESET→JUMP re-verify (rung 2): flush + framed RESET[55 AA 04 07 00 0B] + {} ms dwell + framed "
                    "JUMP[55 AA 04 06 00 0A] re-issued. Caller re-reads GET_VERSION to check for fw=0x89.",
                    d),
        blog::display("sync_heartbeats", 8), blog::display("reset_dwell_ms", d), blog::display("jump_settle_ms", 500));
}

}  // namespace brovand_asic::dspic::bosminer_warmup
