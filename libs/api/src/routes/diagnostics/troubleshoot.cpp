// The read-only first looks at the hardware paths: which devices answer on
// the hash-board I2C bus, what the live telemetry says about the chains, and
// what the FPGA chain engines, the fan block and the GPIO blocks read.

#include <brovand_api/routes/diagnostics/reports.hpp>

#include <brovand_api/identity.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fan.hpp>

#include "off_reactor.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using json = nlohmann::json;
namespace process = brovand_common::process;

// One address to try and the text shown beside it. The description is a label for the answer and
// plays no part in deciding whether the device responded.
struct I2cProbe {
    std::uint8_t addr;
    std::string_view description;
};

// The scan tries exactly these addresses, in this order, and starts one process for each, so a new
// row makes the scan longer. Keep the array size equal to the number of rows: a larger size would
// add zero-filled entries, and address 0 would be probed.
constexpr std::array<I2cProbe, 8> I2C_PROBES{{
    {0x48, "TMP75 temp sensor (if present)"},
    {0x50, "EEPROM / PIC alternate"},
    {0x51, "EEPROM / PIC alternate"},
    {0x52, "EEPROM / PIC alternate"},
    {0x55, "PIC16F1704 chain 6 (J6)"},
    {0x56, "PIC16F1704 chain 7 (J7)"},
    {0x57, "PIC16F1704 chain 8 (J8)"},
    {0x58, "APW PSU (PMBus)"},
}};

// Ties a chain number to the physical base address of its register block; fpga_probe adds the
// register offsets to the base.
struct FpgaBlock {
    std::uint8_t chain_id;
    std::uint32_t base;
};

constexpr std::array<FpgaBlock, 3> FPGA_BLOCKS{{{6, 0x43C00000}, {7, 0x43C10000}, {8, 0x43C20000}}};
constexpr std::uint32_t KNOWN_GOOD_VERSION = 0x00901002;
constexpr std::uint32_t GPIO_INPUT_BLOCK = 0x41200000;
constexpr std::uint32_t GPIO_OUTPUT_BLOCK = 0x41210000;

process::RunResult run(const AppState& state, std::string program, std::vector<std::string> args) {
    return diag::run_tool(state, std::move(program), std::move(args));
}

// A devmem read's output text, trimmed; none when devmem did not start or
// printed something that is not UTF-8.
std::optional<std::string> devmem_text(const AppState& state, std::uint32_t address) {
    // The address is passed as eight hex digits and the width as 32 bits, so base 0x43C00000 plus
    // 4 becomes "0x43C00004". Each call starts a separate devmem process.
    const process::RunResult ran = run(state, "devmem", {fmt::format("0x{:08X}", address), "32"});
    if (!ran || !brovand_common::text::is_valid_utf8(ran->out)) return std::nullopt;
    return std::string(brovand_common::text::trim(ran->out));
}

// Pads to eight uppercase digits, so 0x901002 is shown as "0x00901002"; an absent value becomes
// null, which keeps it apart from a register that reads zero.
json hex_or_null(std::optional<std::uint32_t> v) { return v ? json(fmt::format("0x{:08X}", *v)) : json(nullptr); }

// Probes the addresses one after another and answers 200 even when none responds; the outcome is
// in found_count and message. It waits for external processes, so it is called through
// off_reactor.
http::Response i2c_scan(const AppState& state) {
    json devices = json::array();
    std::size_t found = 0;
    for (const I2cProbe& p : I2C_PROBES) {
        // Asks i2ctransfer for a one-byte read on bus 0, for example "r1@0x48", and -y suppresses
        // its confirmation prompt, which nobody could answer here.
        const process::RunResult ran = run(state, "i2ctransfer", {"-y", "0", fmt::format("r1@0x{:02x}", p.addr)});
        // A zero exit status counts as an acknowledgement. A tool that could not be started gives
        // NACK as well, so eight NACKs may also mean that i2ctransfer did not run.
        const bool ack = ran && ran->status.success();
        if (ack) ++found;
        json d = json::object();
        d["addr"] = fmt::format("0x{:02X}", p.addr);
        d["status"] = ack ? "ACK" : "NACK";
        d["description"] = p.description;
        devices.push_back(std::move(d));
    }
    json body = json::object();
    body["bus"] = "/dev/i2c-0";
    body["devices"] = std::move(devices);
    body["found_count"] = found;
    body["message"] = found > 0 ? "I2C scan complete"
                                : "No I2C devices responding \u2014 hash boards may lack PSU power (12V via 6-pin "
                                  "connectors)";
    return diag::json_answer(200, body);
}

// Combines register reads through devmem with a fan reading through the HAL. The parts fail
// independently: an unreadable register gives null and a fan failure gives an error text, while
// the answer stays 200 with the same top-level keys.
http::Response fpga_probe(const AppState& state) {
    // The chain engines and GPIO blocks sit at these physical addresses only
    // on Zynq control boards; elsewhere a read of them returns garbage or
    // faults the bus, so nothing is read there.
    const bool zynq = current_hardware_info(state).control_board.starts_with("Zynq");
    json chains = json::array();
    for (const FpgaBlock& b : FPGA_BLOCKS) {
        std::optional<std::uint32_t> version;
        std::optional<std::uint32_t> build;
        std::optional<std::uint32_t> ctrl;
        // On other boards the three values stay empty, so the chains are still listed with their
        // base addresses but with null registers and ok false.
        if (zynq) {
            auto read = [&state](std::uint32_t address) -> std::optional<std::uint32_t> {
                const auto text = devmem_text(state, address);
                return text ? parse_devmem_value(*text) : std::nullopt;
            };
            version = read(b.base);
            // Offsets are in bytes from the block's base: for chain 7 this reads 0x43C10004 and
            // the next line reads 0x43C1000C.
            build = read(b.base + 0x4);
            ctrl = read(b.base + 0xC);
        }
        json c = json::object();
        c["chain_id"] = b.chain_id;
        c["base_addr"] = fmt::format("0x{:08X}", b.base);
        c["version"] = hex_or_null(version);
        // Has three outcomes: the known name on an exact match, "Unknown" for another value that
        // was read, and null when nothing was read.
        c["version_name"] = version ? json(*version == KNOWN_GOOD_VERSION ? "s9io v1.0.2 (OK)" : "Unknown")
                                    : json(nullptr);
        c["build_id"] = hex_or_null(build);
        c["ctrl_reg"] = hex_or_null(ctrl);
        c["ok"] = version && *version == KNOWN_GOOD_VERSION;
        chains.push_back(std::move(c));
    }
    json body = json::object();
    body["chains"] = std::move(chains);
    // Not guarded by the Zynq test, since it goes through the fan controller the HAL finds and not
    // through a fixed physical address.
    const std::expected<FanSnapshot, std::string> fan = fan_snapshot(state.root);
    json fan_object = json::object();
    fan_object["backend"] = "hal_uio";
    if (fan) {
        fan_object["uio"] = fan->uio;
        fan_object["variant"] = fan->variant;
        fan_object["commanded_pwm"] = fan->commanded_pwm;
        fan_object["commanded_pwm0"] = fan->commanded_pwm0;
        fan_object["commanded_pwm1"] = fan->commanded_pwm1;
        fan_object["max_rpm"] = fan->max_rpm;
        // Written as decimal text while the fan object holds the same duty as a number. Both text
        // fields carry the larger of the two commanded values.
        body["fan_commanded_pwm"] = std::to_string(fan->commanded_pwm);
        body["fan_pwm_reg"] = std::to_string(fan->commanded_pwm);
    } else {
        fan_object["error"] = fan.error();
        body["fan_commanded_pwm"] = nullptr;
        body["fan_pwm_reg"] = nullptr;
    }
    body["fan"] = std::move(fan_object);
    // Passes on devmem's trimmed text as printed, without parsing it, so unlike the chain
    // registers the format is the tool's own.
    auto gpio = [&](std::uint32_t address) -> json {
        if (!zynq) return nullptr;
        const auto text = devmem_text(state, address);
        return text ? json(*text) : json(nullptr);
    };
    body["gpio_input_reg"] = gpio(GPIO_INPUT_BLOCK);
    body["gpio_output_reg"] = gpio(GPIO_OUTPUT_BLOCK);
    body["uio_count"] = 14;
    return diag::json_answer(200, body);
}

}  // namespace

// Reads devmem's output as a hex number with or without a prefix: "0x00901002" followed by a
// newline is trimmed, loses "0x" and gives 9441282. Digits are taken as hex even without the
// prefix, so "10" means 16.
std::optional<std::uint32_t> parse_devmem_value(std::string_view output) {
    std::string_view text = brovand_common::text::trim(output);
    while (text.starts_with("0x")) text.remove_prefix(2);
    while (text.starts_with("0X")) text.remove_prefix(2);
    if (text.starts_with('+')) text.remove_prefix(1);
    // The limit is the largest 32-bit value, which makes the narrowing cast below lossless.
    const auto value = brovand_common::parse_hex_digits(text, 0xFFFF'FFFFULL);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Opens the fan controller afresh on each call and only reads from it. If opening fails, the
// caller gets an error text in place of a snapshot.
std::expected<FanSnapshot, std::string> fan_snapshot(const brovand_common::fs::Root& root) {
    auto opened = brovand_hal::fan::FanController::open(root);
    if (!opened) return std::unexpected("open fan-control UIO failed: " + opened.error().to_string());
    const auto& [found, controller] = *opened;
    FanSnapshot s;
    s.variant = std::string(brovand_hal::fan::variant_name(controller.variant));
    s.uio = found.uio;
    // Keeps the low seven bits, so the result lies in 0 to 127 and fits a byte: a register reading
    // 0xE4 gives 0x64, which is 100.
    s.commanded_pwm0 = static_cast<std::uint8_t>(controller.uio.read_reg(0x10) & 0x7F);
    s.commanded_pwm1 = static_cast<std::uint8_t>(controller.uio.read_reg(0x14) & 0x7F);
    // The two outputs may be commanded differently, and the higher one stands for the block: 30
    // and 70 give 70.
    s.commanded_pwm = std::max(s.commanded_pwm0, s.commanded_pwm1);
    // Keeps the fastest fan; if no fan is listed, max_rpm stays at its initial value.
    for (const auto& [fan, rpm] : controller.fan_rpms()) s.max_rpm = std::max(s.max_rpm, rpm);
    return s;
}

// The scan waits for several processes, so it runs off the reactor. The closure takes over the
// shared pointer and so keeps the AppState alive until the scan is done.
brovand_common::runtime::Task<http::Response> troubleshoot_i2c_scan(http::Request /*request*/,
                                                                    std::shared_ptr<AppState> state) {
    return diag::off_reactor([state = std::move(state)] { return i2c_scan(*state); });
}

// Uses the same hand-over as the I2C scan, because the devmem runs would otherwise hold up the
// reactor.
brovand_common::runtime::Task<http::Response> troubleshoot_fpga(http::Request /*request*/,
                                                                std::shared_ptr<AppState> state) {
    return diag::off_reactor([state = std::move(state)] { return fpga_probe(*state); });
}

// Answers from a copy of the latest miner state and touches no hardware, so it can be computed
// directly and returned as a finished task. Its figures are as fresh as the last state published.
brovand_common::runtime::Task<http::Response> troubleshoot_asic_comm(http::Request /*request*/,
                                                                     std::shared_ptr<AppState> state) {
    const MinerState runtime = *state->runtime_rx.borrow();
    json chains = json::array();
    std::size_t with_comm = 0;
    std::uint64_t total = 0;
    for (const ChainState& c : runtime.chains) {
        json entry = json::object();
        entry["chain_id"] = c.id;
        entry["responding_chips"] = c.chips;
        // A chain counts as communicating when at least one chip responded. Chip counts of 63, 0
        // and 63 give chain_count 3, chains_with_comm 2 and total_responding_chips 126.
        entry["comm_ok"] = c.chips != 0;
        entry["crc_errors"] = c.errors;
        entry["status"] = c.status;
        chains.push_back(std::move(entry));
        if (c.chips != 0) ++with_comm;
        total += c.chips;
    }
    json body = json::object();
    body["schema"] = "diagnostics.asic_comm v1";
    body["source"] = "live mining telemetry (state_rx); no live GetAddress broadcast issued";
    body["chain_count"] = runtime.chains.size();
    body["chains_with_comm"] = with_comm;
    body["total_responding_chips"] = total;
    body["chains"] = std::move(chains);
    return diag::ready(diag::json_answer(200, body));
}

}  // namespace brovand_api::rest
