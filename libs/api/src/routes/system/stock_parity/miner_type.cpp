/*
 * Describes the kind of miner by combining the hardware information, the live chain state, two
 * small system files and a voltage and frequency table row chosen by hashboard type. The handler
 * takes its copies of the shared state first, reads the files in a blocking job, and then writes
 * one flat JSON object in which missing facts appear as defaults instead of dropped keys. The
 * route list at the end binds this handler together with those for the log backup and the network.
 */
#include <brovand_api/routes/system/stock_parity.hpp>

#include <brovand_api/routes/chips/pvt_table.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace brovand_api::routes::stock_parity {

namespace {

using brovand_common::runtime::Task;

// Compared by exact, case-sensitive match. A chip that is not listed is still reported, by its own
// code in brackets.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> MODELS{{
    {"BM1387", "Antminer S9"},
    {"BM1397", "Antminer S17"},
    {"BM1398", "Antminer S19 Pro"},
    {"BM1362", "Antminer S19j Pro"},
    {"BM1366", "Antminer S19k Pro"},
    {"BM1368", "Antminer S21"},
}};

std::string model_of(const std::string& chip) {
    for (const auto& [code, name] : MODELS) {
        if (chip == code) return std::string(name);
    }
    // Caught before the generic form, which would give empty brackets; "BM1370" gives "Antminer
    // (BM1370)".
    if (brovand_common::text::trim(chip).empty()) return "Antminer (unknown)";
    return "Antminer (" + chip + ")";
}

// The first match wins. A board that matches none of the tests, "am1-s9" included, gets the
// XC7Z010, so a new board family needs its own test above the last line.
std::string_view soc_of(std::string_view cb) {
    const auto has = [cb](std::string_view s) { return cb.find(s) != std::string_view::npos; };
    if (cb.starts_with("AML") || has("am3-aml")) return "Amlogic A113D";
    if (has("am3-bb")) return "TI AM335x BeagleBone";
    if (has("cv1835")) return "Cvitek CV1835";
    if (has("am2")) return "Zynq XC7Z020";
    return "Zynq XC7Z010";
}

struct FileReadings {
    std::string mac;
    std::string hostname;
};

}  // namespace

Task<http::Response> get_miner_type(http::Request, std::shared_ptr<AppState> state) {
    const MinerState miner = *state->runtime_rx.borrow();
    // A missing hardware_info holder and one without a value both end in a default HardwareInfo,
    // so the code below needs no null checks.
    const auto found = state->hardware_info ? state->hardware_info->get() : std::nullopt;
    const brovand_api_types::hardware_info::HardwareInfo info = found.value_or(
        brovand_api_types::hardware_info::HardwareInfo{});
    auto files_job = [root = state->root] {
        FileReadings f;
        // The interface is looked up inside the job because that search reads the file system too.
        f.mac = read_trimmed(root, "/sys/class/net/" + primary_interface_name(root) + "/address").value_or("");
        f.hostname = read_trimmed(root, "/etc/hostname").value_or("brovaos");
        return f;
    };
    auto files = co_await brovand_common::runtime::run_blocking(std::move(files_job));
    // A failed job gives the same defaults as unreadable files.
    const FileReadings readings = files ? std::move(*files) : FileReadings{"", "brovaos"};

    std::uint32_t chips = 0;
    for (const ChainState& chain : miner.chains) chips += chain.chips;
    const std::string control_board = info.control_board.empty() ? std::string("am1-s9") : info.control_board;
    const pvt_table::PvtRow& row = pvt_table::pvt_row_for_sku(info.hb_type ? std::string_view(*info.hb_type) : "");
    std::uint16_t v_min = 0, v_max = 0, f_min = 0, f_max = 0;
    if (!row.points.empty()) {
        // Both minimums start at the largest 16-bit value so that the first point replaces them:
        // 1200 mV at 500 MHz and 1300 mV at 450 MHz give 1200 to 1300 and 450 to 500. With no
        // points the four limits stay 0.
        v_min = f_min = 0xFFFF;
        for (const auto& p : row.points) {
            v_min = std::min(v_min, p.voltage_mv);
            v_max = std::max(v_max, p.voltage_mv);
            f_min = std::min(f_min, p.freq_mhz);
            f_max = std::max(f_max, p.freq_mhz);
        }
    }
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("model", model_of(info.chip_type));
    w.member("asic", brovand_common::text::trim(info.chip_type).empty() ? std::string("unknown") : info.chip_type);
    w.member("chip_count", chips).member("chain_count", static_cast<std::uint32_t>(miner.chains.size()));
    w.member("control_board", control_board).member("soc", soc_of(control_board));
    w.member("hashboard", info.hb_type.value_or("unknown"));
    w.member("mac", readings.mac).member("hostname", readings.hostname);
    w.member("firmware", "BROVAos").member("firmware_version", miner.version);
    w.member("pvt_grade", row.grade);
    w.member("pvt_voltage_min_mv", v_min).member("pvt_voltage_max_mv", v_max);
    w.member("pvt_freq_min_mhz", f_min).member("pvt_freq_max_mhz", f_max);
    w.member("voltage_fixed", row.voltage_fixed).member("mix_levels_supported", row.mix_levels);
    w.member("requires_apw12_plus", row.requires_apw12_plus).member("inverted_curve", row.inverted_curve);
    w.member("sku_chain_count", row.chain_count).member("sku_asics_per_chain", row.asics_per_chain);
    w.end_object();
    co_return http::Response::json(200, std::move(out));
}

http::RouteList stock_parity_routes() {
    using http::Method;
    return {
        http::Binding{.method = Method::Get, .path = "/api/log/backup", .handler = get_log_backup},
        http::Binding{.method = Method::Get, .path = "/api/miner/type", .handler = get_miner_type},
        http::Binding{.method = Method::Get, .path = "/api/network/info", .handler = get_network_info},
        http::Binding{.method = Method::Post, .path = "/api/network/hostname", .handler = post_network_hostname},
    };
}

}  // namespace brovand_api::routes::stock_parity
