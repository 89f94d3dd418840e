// The hacker-mode debug routes: the gate, the chip, ASIC-command, I2C-write
// and register-write requests that are not wired to hardware (501), the log
// tail, the one-byte I2C read and the register window read.
#include "debug_gate.hpp"
#include "routes/home/handlers.hpp"
#include "routes/setup/answers.hpp"
#include "routes/posture/observation.hpp"

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/i2c_port.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/router/error.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/routes/debug/debug.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/routes/system/stock_parity.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/log_mask.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>

namespace brovand_api::rest {

struct ChipVoltageRequest {
    std::uint8_t chain = 0;
    std::uint8_t pic_value = 0;
    std::optional<bool> confirm;
};
struct ChipFrequencyRequest {
    std::uint8_t chain = 0;
    std::uint8_t chip = 0;
    std::uint16_t freq_mhz = 0;
    std::optional<bool> confirm;
};
struct AsicCommandRequest {
    std::uint8_t chain = 0;
    std::string command;
    std::optional<std::uint8_t> chip;
    std::optional<std::string> register_name;
    std::optional<bool> confirm;
};
struct I2cWriteRequest {
    std::uint8_t bus = 0;
    std::string addr;
    std::vector<std::uint8_t> data;
    std::optional<bool> confirm;
};
struct RegisterWriteRequest {
    std::uint8_t chain = 0;
    std::string offset;
    std::string value;
    std::optional<bool> confirm;
};

namespace decode = brovand_common::decode;

const decode::RecordSpec<ChipVoltageRequest>& decode_spec(std::type_identity<ChipVoltageRequest>) {
    using R = ChipVoltageRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "ChipVoltageRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::chain>("chain", decode::Need::Required),
         decode::field<&R::pic_value>("pic_value", decode::Need::Required), decode::field<&R::confirm>("confirm")});
    return spec;
}
const decode::RecordSpec<ChipFrequencyRequest>& decode_spec(std::type_identity<ChipFrequencyRequest>) {
    using R = ChipFrequencyRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "ChipFrequencyRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::chain>("chain", decode::Need::Required), decode::field<&R::chip>("chip", decode::Need::Required),
         decode::field<&R::freq_mhz>("freq_mhz", decode::Need::Required), decode::field<&R::confirm>("confirm")});
    return spec;
}
const decode::RecordSpec<AsicCommandRequest>& decode_spec(std::type_identity<AsicCommandRequest>) {
    using R = AsicCommandRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "AsicCommandRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::chain>("chain", decode::Need::Required),
         decode::field<&R::command>("command", decode::Need::Required), decode::field<&R::chip>("chip"),
         decode::field<&R::register_name>("register"), decode::field<&R::confirm>("confirm")});
    return spec;
}
const decode::RecordSpec<I2cWriteRequest>& decode_spec(std::type_identity<I2cWriteRequest>) {
    using R = I2cWriteRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "I2cWriteRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::bus>("bus", decode::Need::Required), decode::field<&R::addr>("addr", decode::Need::Required),
         decode::field<&R::data>("data", decode::Need::Required), decode::field<&R::confirm>("confirm")});
    return spec;
}
const decode::RecordSpec<RegisterWriteRequest>& decode_spec(std::type_identity<RegisterWriteRequest>) {
    using R = RegisterWriteRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "RegisterWriteRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::chain>("chain", decode::Need::Required),
         decode::field<&R::offset>("offset", decode::Need::Required),
         decode::field<&R::value>("value", decode::Need::Required), decode::field<&R::confirm>("confirm")});
    return spec;
}

namespace {

using brovand_common::text::lossy_utf8;

using nullable_json::optional_or_null;

namespace blog = brovand_common::log;
using answers::TARGET;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto TOOL_WAIT = 3s;

// One optional "0x"/"0X", then one to eight hexadecimal digits and nothing
// else; none for any other text.
std::optional<std::uint64_t> strict_hex(std::string_view s) {
    if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
    if (s.size() > 8) return std::nullopt;
    return brovand_common::parse_hex_digits(s);
}

// 400 naming the field and the form it takes; the refused text is not
// echoed.
http::Response bad_field(std::string_view field, std::string_view accepted) {
    http::Response r = json_error_response(ApiErrorBody{.error = fmt::format("Invalid {}", field),
                                                        .detail = fmt::format("{} must be {}", field, accepted),
                                                        .code = "invalid_argument"});
    r.status = 400;
    return r;
}

constexpr std::string_view ADDR_FORM =
    "a 7-bit I2C device address in hexadecimal, 0x08 to 0x77 (for example 0x48); 0x00-0x07 and 0x78-0x7F are "
    "reserved";
constexpr std::string_view REG_FORM = "a register number in hexadecimal, 0x00 to 0xFF (for example 0x0A)";
constexpr std::string_view OFFSET_FORM =
    "a byte offset in hexadecimal, a multiple of 4 from 0x000 to 0xFFC (for example 0x010)";
constexpr std::string_view VALUE_FORM = "a 32-bit value in hexadecimal (for example 0x1)";

std::optional<std::uint8_t> device_addr(std::string_view text) {
    const std::optional<std::uint64_t> v = strict_hex(text);
    if (!v || *v < 0x08 || *v > 0x77) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

std::optional<std::uint8_t> register_byte(std::string_view text) {
    const std::optional<std::uint64_t> v = strict_hex(text);
    if (!v || *v > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

// The 4 KiB register region of a chain, read and written in whole words.
constexpr std::uint64_t REGISTER_REGION = 0x1000;

std::optional<std::uint64_t> register_offset(std::string_view text) {
    const std::optional<std::uint64_t> v = strict_hex(text);
    if (!v || *v >= REGISTER_REGION || *v % 4 != 0) return std::nullopt;
    return v;
}

// The short text of an I/O error's class, as the operator's tools name it.
std::string_view error_kind_text(int errnum) {
    switch (errnum) {
        case ENOENT: return "entity not found";
        case EACCES:
        case EPERM: return "permission denied";
        case EISDIR: return "is a directory";
        case EINTR: return "operation interrupted";
        case EINVAL: return "invalid input parameter";
        case ENOMEM: return "out of memory";
        default: return "other error";
    }
}

}  // namespace

std::optional<http::Response> debug_mode_gate(const AppState& state, std::string_view path) {
    return mode_middleware::check_mode_allowed(path, observation::current_mode(state));
}

std::optional<http::Response> debug_write_gate(const AppState& state, Capability capability, std::string_view path,
                                               const json& echo) {
    if (auto refused = require_capability(state, capability, path)) return refused;
    if (auto refused = debug_mode_gate(state, path)) return refused;
    return mode_middleware::require_write_confirm(echo);
}

// ---- requests not wired to hardware ----

Task<http::Response> debug_chip_voltage(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<ChipVoltageRequest>(request);
    if (!body) co_return std::move(body.error());
    const json echo{{"chain", body->chain}, {"pic_value", body->pic_value},
                    {"confirm", optional_or_null(body->confirm)}};
    if (auto refused = debug_write_gate(*state, Capability::PowerControl, "/api/debug/chip/voltage", echo)) {
        co_return std::move(*refused);
    }
    const double estimate = (1608.42 - body->pic_value) / 170.42;
    BROVAND_WARN(TARGET, "Debug voltage change — HERE BE DRAGONS", blog::display("chain", body->chain),
                 blog::display("pic_value", body->pic_value), blog::display("voltage_v", estimate));
    Task<void> audit = routes::audit_log::record_audit_event(
        state, "rest_attempt",
        brovand_api_types::audit_log::VoltageOverrideAttempted{body->chain, static_cast<float>(estimate)});
    co_await std::move(audit);
    co_return answers::json(501, json{{"chain", body->chain},
                                      {"estimated_voltage_v", std::isfinite(estimate) ? json(estimate) : json()},
                                      {"message", "Voltage set via PIC not yet wired"},
                                      {"pic_value", body->pic_value},
                                      {"status", "not_implemented"},
                                      {"warning", "Incorrect voltage values can permanently damage hash board ASICs"}});
}

http::Response debug_chip_frequency(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<ChipFrequencyRequest>(request);
    if (!body) return std::move(body.error());
    const json echo{{"chain", body->chain}, {"chip", body->chip}, {"freq_mhz", body->freq_mhz},
                    {"confirm", optional_or_null(body->confirm)}};
    if (auto refused = debug_write_gate(*state, Capability::AsicOptions, "/api/debug/chip/frequency", echo)) {
        return std::move(*refused);
    }
    BROVAND_WARN(TARGET, "Debug per-chip frequency change", blog::display("chain", body->chain),
                 blog::display("chip", body->chip), blog::display("freq_mhz", body->freq_mhz));
    return answers::json(501, json{{"chain", body->chain},
                                      {"chip", body->chip},
                                      {"freq_mhz", body->freq_mhz},
                                      {"message", "Per-chip frequency set via ChipDriver not yet wired"},
                                      {"status", "not_implemented"}});
}

http::Response debug_asic_command(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<AsicCommandRequest>(request);
    if (!body) return std::move(body.error());
    const json echo{{"chain", body->chain}, {"command", body->command}, {"chip", optional_or_null(body->chip)},
                    {"register", optional_or_null(body->register_name)}, {"confirm", optional_or_null(body->confirm)}};
    if (auto refused = debug_write_gate(*state, Capability::AsicOptions, "/api/debug/asic-command", echo)) {
        return std::move(*refused);
    }
    BROVAND_WARN(TARGET, "Debug ASIC command", blog::display("chain", body->chain), blog::text("command", body->command),
                 blog::debug("chip", body->chip));
    return answers::json(501, json{{"chain", body->chain},
                                      {"command", body->command},
                                      {"message", "ASIC command via protocol not yet wired"},
                                      {"response", json::array()},
                                      {"status", "not_implemented"}});
}

http::Response debug_i2c_write(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<I2cWriteRequest>(request);
    if (!body) return std::move(body.error());
    if (!device_addr(body->addr)) return bad_field("addr", ADDR_FORM);
    const json echo{{"bus", body->bus}, {"addr", body->addr}, {"data", body->data},
                    {"confirm", optional_or_null(body->confirm)}};
    if (auto refused = debug_write_gate(*state, Capability::AsicOptions, "/api/debug/i2c", echo)) {
        return std::move(*refused);
    }
    BROVAND_WARN(TARGET, "Debug I2C write", blog::display("bus", body->bus), blog::text("addr", body->addr),
                 blog::display("data_len", body->data.size()));
    return answers::json(501, json{{"message", "I2C write via HAL not yet wired"}, {"status", "not_implemented"}});
}

http::Response debug_registers_write(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<RegisterWriteRequest>(request);
    if (!body) return std::move(body.error());
    if (body->chain < 6 || body->chain > 8) return bad_field("chain", "6, 7 or 8");
    if (!register_offset(body->offset)) return bad_field("offset", OFFSET_FORM);
    if (const auto v = strict_hex(body->value); !v || *v > 0xFFFFFFFFU) return bad_field("value", VALUE_FORM);
    const json echo{{"chain", body->chain}, {"offset", body->offset}, {"value", body->value},
                    {"confirm", optional_or_null(body->confirm)}};
    if (auto refused = debug_write_gate(*state, Capability::AsicOptions, "/api/debug/registers", echo)) {
        return std::move(*refused);
    }
    BROVAND_WARN(TARGET, "Debug register write", blog::display("chain", body->chain),
                 blog::text("offset", body->offset), blog::text("value", body->value));
    return answers::json(501, json{{"message", "Register write via HAL not yet wired"}, {"status", "not_implemented"}});
}

// ---- log tail ----

std::expected<LogTail, LogReadError> read_log_tail(const brovand_common::fs::Root& root, std::uint32_t n,
                                                   std::optional<std::string> grep) {
    const brovand_common::fs::Fd fd(brovand_common::fs::open_fd(root.resolve(DEBUG_LOG_FILE).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(LogReadError{errno});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(LogReadError{errno});
    LogTail tail;
    tail.file_size_bytes = static_cast<std::uint64_t>(st.st_size);
    tail.read_bytes = std::min(tail.file_size_bytes, LOG_TAIL_MAX_READ);
    tail.truncated = tail.file_size_bytes > LOG_TAIL_MAX_READ;
    std::string bytes(tail.read_bytes, '\0');
    std::size_t got = 0;
    auto at = static_cast<off_t>(tail.file_size_bytes - tail.read_bytes);
    while (got < bytes.size()) {
        const ssize_t r = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, at + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(LogReadError{errno});
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    std::string text = lossy_utf8(bytes);
    std::string_view rest = text;
    // The chunk began inside the file: its first line is a fragment.
    if (tail.truncated) {
        const std::size_t nl = rest.find('\n');
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    std::deque<std::string> ring;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (n == 0) continue;
        if (ring.size() == n) ring.pop_front();
        ring.emplace_back(line);
    }
    for (auto& line : ring) {
        if (grep && !grep->empty() && line.find(*grep) == std::string::npos) continue;
        tail.lines.push_back(std::move(line));
    }
    return tail;
}

Task<http::Response> debug_log(http::Request request, std::shared_ptr<AppState> state) {
    const http::Query query = http::Query::parse(request.query);
    auto lines = query.unsigned_integer("lines", std::numeric_limits<std::uint32_t>::max());
    if (!lines) co_return std::move(lines.error());
    auto grep = query.text("grep");
    if (!grep) co_return std::move(grep.error());
    if (auto refused = debug_mode_gate(*state, "/api/debug/log")) co_return std::move(*refused);
    const auto requested = static_cast<std::uint32_t>(lines->value_or(100));
    const std::uint32_t effective = std::min(requested, LOG_TAIL_MAX_LINES);
    auto read = [root = state->root, effective, g = *grep] { return read_log_tail(root, effective, g); };
    auto result = co_await brovand_common::runtime::run_blocking(std::move(read));
    const std::string file(DEBUG_LOG_FILE);
    if (!result) {
        co_return answers::json(500, json{{"detail", result.error().is_cancelled() ? std::string("task was cancelled") : result.error().panic_message()}, {"error", "Log tail task failed"}, {"file", file}});
    }
    if (!*result) {
        const int errnum = result->error().errnum;
        if (errnum == ENOENT) co_return answers::json(404, json{{"error", "Log file not found"}, {"file", file}});
        co_return answers::json(500, json{{"error", "Failed to read log file"}, {"file", file},
                                          {"kind", error_kind_text(errnum)}});
    }
    LogTail& tail = **result;
    // Unset reads as the logging default: masked.
    const bool masking = brovand_common::log::mask_logs().value_or(true);
    // Passwords, tokens and credentials are scrubbed whatever the wallet
    // masking says; only the wallet mask follows it.
    for (std::string& line : tail.lines) {
        line = masking ? mask_log_line(line) : routes::stock_parity::scrub_secret_line(line);
    }
    co_return answers::json(200, json{{"count", tail.lines.size()},
                                      {"file", file},
                                      {"file_size_bytes", tail.file_size_bytes},
                                      {"lines", tail.lines},
                                      {"max_lines", LOG_TAIL_MAX_LINES},
                                      {"max_read_bytes", LOG_TAIL_MAX_READ},
                                      {"read_bytes", tail.read_bytes},
                                      {"requested_lines", requested},
                                      {"truncated", tail.truncated},
                                      {"wallet_mask_active", masking}});
}

// ---- the one-byte I2C read ----

// The read goes through the running mode's I2C service. With "reg" the
// exchange first writes the register number to the device: that is a bus
// write, so it takes the write gate (capability, mode, "confirm=true") and a
// session with write scope, like the debug routes that write.
Task<http::Response> debug_i2c_read(http::Request request, std::shared_ptr<AppState> state) {
    const http::Query query = http::Query::parse(request.query);
    auto bus = http::Query::require(query.unsigned_integer("bus", 255), "bus");
    if (!bus) co_return std::move(bus.error());
    auto addr_text = query.required_text("addr");
    if (!addr_text) co_return std::move(addr_text.error());
    auto reg_text = query.text("reg");
    if (!reg_text) co_return std::move(reg_text.error());
    auto confirm = query.boolean("confirm");
    if (!confirm) co_return std::move(confirm.error());

    const std::optional<std::uint8_t> addr = device_addr(*addr_text);
    if (!addr) co_return bad_field("addr", ADDR_FORM);
    std::optional<std::uint8_t> reg;
    if (*reg_text) {
        reg = register_byte(**reg_text);
        if (!reg) co_return bad_field("reg", REG_FORM);
    }
    if (auto refused = debug_mode_gate(*state, "/api/debug/i2c")) co_return std::move(*refused);
    if (reg) {
        const json echo{{"bus", *bus}, {"addr", *addr_text}, {"reg", **reg_text},
                        {"confirm", optional_or_null(*confirm)}};
        if (auto refused = debug_write_gate(*state, Capability::AsicOptions, "/api/debug/i2c", echo)) {
            co_return std::move(*refused);
        }
        if (!auth::write_scope_granted(request, *state)) co_return auth::reject_read_only_write();
    }

    json out{{"addr", fmt::format("0x{:02X}", *addr)}, {"bus", *bus}, {"reg", reg ? json(**reg_text) : json(nullptr)}};
    const std::shared_ptr<I2cDebugPort> port = state->i2c_port ? state->i2c_port->get() : nullptr;
    if (!port) {
        // Until the run hands its service over, and in the modes that have none.
        out["error"] = "no I2C service is running (the run has not handed it over yet, or this mode has none)";
        out["status"] = "unavailable";
        co_return answers::json(503, out);
    }
    if (*bus != port->bus()) co_return bad_field("bus", fmt::format("{} (the bus the daemon's I2C service owns)", port->bus()));

    // The exchange is not stopped at the limit: it waits its turn in the
    // service's queue and its result is dropped.
    auto job = [port, a = *addr, reg] {
        if (!reg) return port->read(a, 1);
        const std::uint8_t pointer[] = {*reg};
        return port->write_read(a, pointer, 1);
    };
    auto blocking = brovand_common::runtime::run_blocking(std::move(job));
    auto limited = brovand_common::clock::timeout(*state->clock, TOOL_WAIT, std::move(blocking));
    auto waited = co_await std::move(limited);
    if (!waited || !*waited) {
        out["error"] = "bus did not respond within timeout";
        out["status"] = "timeout";
        co_return answers::json(504, out);
    }
    const brovand_hal::HalResult<std::vector<std::uint8_t>>& read = **waited;
    if (!read || read->empty()) {
        out["error"] = read ? std::string("no byte read") : read.error().to_string();
        out["status"] = "NACK/EIO — device not responding";
        co_return answers::json(502, out);
    }
    out["data"] = fmt::format("0x{:02x}", read->front());
    out["status"] = "ok";
    co_return answers::json(200, out);
}

// ---- the register window read ----

std::vector<RegisterWord> read_register_window(brovand_common::process::CommandRunner* runner, std::uint64_t base,
                                               std::uint64_t offset, std::uint8_t count) {
    std::vector<RegisterWord> words;
    for (std::uint64_t i = 0; i < count; ++i) {
        RegisterWord w;
        w.addr = fmt::format("0x{:08X}", base + offset + 4 * i);
        w.offset = fmt::format("0x{:03X}", offset + 4 * i);
        w.value = "read_err";
        if (runner != nullptr) {
            brovand_common::process::Command cmd;
            cmd.program = "devmem";
            cmd.args = {w.addr, "32"};
            if (auto r = runner->run(cmd); r && brovand_common::text::is_valid_utf8(r->out)) {
                w.value = std::string(brovand_common::text::trim(r->out));
            }
        }
        words.push_back(std::move(w));
    }
    return words;
}

Task<http::Response> debug_registers_read(http::Request request, std::shared_ptr<AppState> state) {
    const http::Query query = http::Query::parse(request.query);
    auto chain = http::Query::require(query.unsigned_integer("chain", 255), "chain");
    if (!chain) co_return std::move(chain.error());
    auto offset_text = query.required_text("offset");
    if (!offset_text) co_return std::move(offset_text.error());
    auto count = query.unsigned_integer("count", 255);
    if (!count) co_return std::move(count.error());
    if (auto refused = debug_mode_gate(*state, "/api/debug/registers")) co_return std::move(*refused);

    std::uint64_t base = 0;
    switch (*chain) {
        case 6: base = 0x43C00000; break;
        case 7: base = 0x43C10000; break;
        case 8: base = 0x43C20000; break;
        default: co_return bad_field("chain", "6, 7 or 8");
    }
    const std::optional<std::uint64_t> parsed = register_offset(*offset_text);
    if (!parsed) co_return bad_field("offset", OFFSET_FORM);
    const std::uint64_t offset = *parsed;
    const auto n = static_cast<std::uint8_t>(std::min<std::uint64_t>(count->value_or(1), 16));
    // The window stays inside the chain's region.
    if (offset + 4 * std::uint64_t{n} > REGISTER_REGION) {
        co_return bad_field("count", fmt::format("at most {} words from offset 0x{:03X} (the region ends at 0xFFF)",
                                                 (REGISTER_REGION - offset) / 4, offset));
    }
    auto job = [runner = state->runner, base, offset, n] { return read_register_window(runner.get(), base, offset, n); };
    auto blocking = brovand_common::runtime::run_blocking(std::move(job));
    auto limited = brovand_common::clock::timeout(*state->clock, TOOL_WAIT, std::move(blocking));
    auto waited = co_await std::move(limited);
    if (!waited || !*waited) {
        co_return answers::json(
            504, json{{"chain", *chain}, {"error", "bus did not respond within timeout"}, {"status", "timeout"}});
    }
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const RegisterWord& w : **waited) {
        nlohmann::ordered_json v;
        v["addr"] = w.addr;
        v["offset"] = w.offset;
        v["value"] = w.value;
        values.push_back(std::move(v));
    }
    nlohmann::ordered_json doc;
    doc["base"] = fmt::format("0x{:08X}", base);
    doc["chain"] = *chain;
    doc["count"] = n;
    doc["offset"] = fmt::format("0x{:03X}", offset);
    doc["values"] = std::move(values);
    co_return http::Response::json(200, brovand_common::json::to_string(doc));
}

}  // namespace brovand_api::rest

namespace brovand_api::rest {

std::string mask_log_line(std::string_view line) {
    return routes::stock_parity::scrub_secret_line(brovand_common::wallet_mask::mask_pool_username(line).view());
}

}  // namespace brovand_api::rest
