/*
 * Builds the system health JSON answer from the miner state, the Bosminer snapshot, the board
 * identity and a few sysfs reads. system_health gathers these into one SystemHealthInputs, reads
 * the watchdog separately and hands both to system_health_document, which takes its inputs as
 * arguments and so can be run with made-up values. The operating mode steers two parts of the
 * answer: whether the rail checks apply, and which next action is suggested. Values that cannot be
 * read or expressed become JSON null or an explicit fallback instead of failing the request.
 */
#include <brovand_api/routes/diagnostics/system_health.hpp>

#include <brovand_api/nullable_json.hpp>
#include "routes/setup/answers.hpp"

#include <brovand_api/server.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cmath>
#include <string>
#include <utility>

namespace brovand_api::rest {

namespace {

using nullable_json::optional_or_null;

using brovand_common::runtime::Task;

// Used bare as the rail's steps_url and with "#step-1" appended in next_action, so the page behind
// it has to keep that anchor.
constexpr std::string_view PLAYBOOK_URL = "/docs/hardware-probe-playbook";

// Joins without normalising, so "timeout" gives the sysfs directory, one slash and "timeout"; pass
// a bare attribute name with no leading slash.
std::string watchdog_attribute(std::string_view name) { return std::string(WATCHDOG_SYSFS_DIR) + "/" + std::string(name); }

// The keys are the same whether or not the rail applies. When it does not, test_steps is an empty
// array instead of null, steps_url is null and the verdict is NOT_APPLICABLE. No measurement is
// taken here: the steps start as "pending" and the readings as null or 0.
nlohmann::json rail_block(bool applicable) {
    nlohmann::json steps = nlohmann::json::array();
    if (applicable) {
        const std::pair<std::string_view, std::string_view> rows[] = {
            {"fw_86_ack", "PIC 0x21 fw=0x86 ACK"},
            {"set_voltage_ack", "SET_VOLTAGE bare ACK"},
            {"uart_rx_post_enable", "Chain UART RX post-ENABLE"},
            {"multimeter_chain_vdd", "Multimeter chain VDD ~13.7 V"},
        };
        // Four key-value pairs in nested braces make nlohmann build one object per row, so
        // test_steps is an array of objects in table order.
        for (const auto& [id, label] : rows) steps.push_back({{"id", id}, {"label", label}, {"status", "pending"}});
    }
    nlohmann::json rail;
    rail["applicable"] = applicable;
    rail["last_multimeter_reading_v"] = nullptr;
    rail["last_reading_at_ms"] = nullptr;
    // Both arms are wrapped in json because the conditional operator needs one common type for a
    // string and a null.
    rail["steps_url"] = applicable ? nlohmann::json(PLAYBOOK_URL) : nlohmann::json(nullptr);
    rail["test_steps"] = std::move(steps);
    rail["uart_rx_bytes_post_enable"] = 0;
    rail["verdict"] = applicable ? "PENDING" : "NOT_APPLICABLE";
    return rail;
}

// Liveness matters only in Proxy mode. Proxy with a live Bosminer gives monitor_proxy; Proxy with
// a dead one, and Hybrid in either case, give bench_multimeter; the remaining modes give none. The
// first test must stay ahead of the second, which would otherwise catch the live Proxy case too.
nlohmann::json next_action(serde_types::RuntimeHealthMode mode, bool alive) {
    using Mode = serde_types::RuntimeHealthMode;
    nlohmann::json action;
    if (mode == Mode::Proxy && alive) {
        action["doc_url"] = nullptr;
        action["kind"] = "monitor_proxy";
        action["rationale"] = "Bosminer scrape is reachable; dashboard values must be shown as proxied.";
    } else if (mode == Mode::Proxy || mode == Mode::Hybrid) {
        action["doc_url"] = std::string(PLAYBOOK_URL) + "#step-1";
        action["kind"] = "bench_multimeter";
        action["rationale"] =
            "Rail and chain-UART truth are pending; take the safe bench measurement before any recovery action.";
    } else {
        action["doc_url"] = nullptr;
        action["kind"] = "none";
        action["rationale"] = "Native BROVA_OS mode has no proxy recovery action pending.";
    }
    return action;
}

}  // namespace

// Parses an unsigned decimal by hand and returns nothing, not 0, for absent text, a lone "+", a
// non-digit or an overflow, so callers can tell a real zero from a failed read. One leading plus
// is accepted; "-1" and "0x10" are refused.
std::optional<std::uint64_t> read_sysfs_u64(const brovand_common::fs::Root& root, std::string_view path) {
    const std::optional<std::string> text = brovand_common::fs::read_trimmed_nonempty(root, path);
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With value 1844674407370955161, digit 5 passes and yields UINT64_MAX, while digit 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Takes the existence of the sysfs directory as the sign that a watchdog is present. Without it
// the answer is a short block with a reason; with it, available is true even if single attributes
// cannot be read. It reads attributes and does not open the watchdog device.
nlohmann::json watchdog_block(const brovand_common::fs::Root& root) {
    nlohmann::json block;
    block["source"] = WATCHDOG_SYSFS_DIR;
    if (!brovand_common::fs::metadata(root, WATCHDOG_SYSFS_DIR)) {
        block["available"] = false;
        block["reason"] = "watchdog0 sysfs entry is not present on this target";
        block["state"] = "unavailable";
        return block;
    }
    const std::optional<std::string> identity = brovand_common::fs::read_trimmed_nonempty(root, watchdog_attribute("identity"));
    const std::optional<std::string> status = brovand_common::fs::read_trimmed_nonempty(root, watchdog_attribute("status"));
    const std::optional<std::string> state_text = brovand_common::fs::read_trimmed_nonempty(root, watchdog_attribute("state"));
    const std::optional<std::uint64_t> bootstatus = read_sysfs_u64(root, watchdog_attribute("bootstatus"));
    const std::optional<std::uint64_t> timeout = read_sysfs_u64(root, watchdog_attribute("timeout"));
    const std::optional<std::uint64_t> timeleft = read_sysfs_u64(root, watchdog_attribute("timeleft"));
    const std::optional<std::uint64_t> nowayout = read_sysfs_u64(root, watchdog_attribute("nowayout"));
    block["available"] = true;
    block["bootstatus"] = optional_or_null(bootstatus);
    block["identity"] = optional_or_null(identity);
    // Turned from number to boolean: 0 gives false, another number gives true, and an unreadable
    // attribute stays null so that it is not mistaken for false.
    block["nowayout"] = nowayout ? nlohmann::json(*nowayout != 0) : nlohmann::json(nullptr);
    block["read_only"] = true;
    block["state"] = "reported";
    block["state_text"] = optional_or_null(state_text);
    block["status"] = optional_or_null(status);
    block["timeleft_s"] = optional_or_null(timeleft);
    block["timeout_s"] = optional_or_null(timeout);
    return block;
}

// Does no I/O and reads no clock, so the same inputs give the same document. The watchdog block
// comes in ready-made and is moved into the body unchanged.
nlohmann::json system_health_document(const SystemHealthInputs& inputs, nlohmann::json watchdog) {
    using Mode = serde_types::RuntimeHealthMode;
    const MinerState& runtime = inputs.runtime;
    const BosminerSnapshot& bosminer = inputs.bosminer;

    std::uint64_t uptime_s = runtime.uptime_s;
    // Falls back to the API's own running time when the state reports zero uptime. A start time of
    // 0 counts as unknown, and the strict comparison keeps the unsigned subtraction from wrapping.
    // Started at 5000 and now 65500 gives 60500 / 1000 = 60 seconds.
    if (uptime_s == 0 && inputs.api_started_ms != 0 && inputs.now_ms > inputs.api_started_ms) {
        uptime_s = (inputs.now_ms - inputs.api_started_ms) / 1000;
    }
    // Trimming decides only whether the version is blank; a version that is set is reported
    // exactly as stored, surrounding spaces included.
    const bool version_set = !brovand_common::text::trim(runtime.version).empty();

    nlohmann::json daemon;
    daemon["is_mining"] = mining_active(runtime);
    daemon["pid"] = inputs.pid;
    daemon["uptime_s"] = uptime_s;
    daemon["version"] = version_set ? runtime.version : std::string("0.9.0");

    nlohmann::json summary;
    summary["accepted"] = bosminer.accepted;
    // JSON has no NaN or infinity, so a non-finite hash rate is reported as null.
    summary["mhs_5s"] = std::isfinite(bosminer.mhs_5s) ? nlohmann::json(bosminer.mhs_5s) : nlohmann::json(nullptr);
    summary["rejected"] = bosminer.rejected;
    nlohmann::json bos;
    bos["alive"] = bosminer.bosminer_alive;
    bos["blockers"] = bosminer.blockers;
    bos["last_seen_ms"] = bosminer.last_seen_ms;
    bos["last_summary"] = std::move(summary);
    bos["pid"] = optional_or_null(bosminer.pid);
    bos["pid_history"] = bosminer.pid_history;

    nlohmann::json scrape;
    scrape["cgminer_reachable"] = optional_or_null(bosminer.cgminer_reachable);
    scrape["cgminer_url"] = optional_or_null(bosminer.cgminer_url);
    scrape["consecutive_failures"] = bosminer.consecutive_failures;
    scrape["last_poll_ms"] = optional_or_null(bosminer.last_poll_ms);

    const BoardIdentity& identity = inputs.identity;
    nlohmann::json fingerprint;
    // An empty string stands for an unknown board here and becomes null, as does the platform
    // below.
    fingerprint["board_target"] =
        identity.board_target.empty() ? nlohmann::json(nullptr) : nlohmann::json(identity.board_target);
    fingerprint["is_xil_25_class"] = is_xil_25_class(identity);
    fingerprint["platform"] = identity.platform.empty() ? nlohmann::json(nullptr) : nlohmann::json(identity.platform);
    fingerprint["psu_hardware_variant"] = optional_or_null(identity.psu_hardware_variant);

    // The same two modes for which next_action can propose bench work, so the rail block and the
    // recovery advice agree; change both together.
    const bool rail_applies = bosminer.mode == Mode::Proxy || bosminer.mode == Mode::Hybrid;
    nlohmann::json body;
    body["api_contract_version"] = "brovaos.api.v1";
    body["bosminer"] = std::move(bos);
    body["daemon"] = std::move(daemon);
    body["fingerprint"] = std::move(fingerprint);
    body["mode"] = serde_types::runtime_health_mode_name(bosminer.mode);
    body["rail"] = rail_block(rail_applies);
    // The double braces make an object with the single key next_action, not an array.
    body["recovery"] = {{"next_action", next_action(bosminer.mode, bosminer.bosminer_alive)}};
    body["scrape"] = std::move(scrape);
    body["watchdog"] = std::move(watchdog);
    return body;
}

// A handful of small sysfs and /etc reads: inline, like the other sysfs
// readers of the API.
http::Response system_health(http::Request /*request*/, std::shared_ptr<AppState> state) {
    // Start time and current time are both taken from monotonic milliseconds, so their difference
    // does not jump when the wall clock is set.
    SystemHealthInputs inputs{
        .runtime = *state->runtime_rx.borrow(),
        .bosminer = bosminer_snapshot(),
        .identity = read_board_identity(state->root),
        .api_started_ms = API_STARTED_MONOTONIC_MS.load(),
        .now_ms = monotonic_ms(state->clock.get()),
        .pid = static_cast<std::uint32_t>(::getpid()),
    };
    return answers::json(200, system_health_document(inputs, watchdog_block(state->root)));
}

}  // namespace brovand_api::rest
