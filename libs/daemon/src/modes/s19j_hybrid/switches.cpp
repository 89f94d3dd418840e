#include <brovand/modes/s19j_hybrid/switches.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <brovand/entry/am2_recipe_guard.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace blog = brovand_common::log;
namespace text = brovand_common::text;
namespace fs = brovand_common::fs;

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr std::string_view PREFER_KERNEL_UART = "BROVA_PREFER_KERNEL_UART";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// The whole file untrimmed, or none when it cannot be read as text.
std::optional<std::string> read_raw(const fs::Root& root, std::string_view path) {
    auto content = fs::read_to_string(root, path);
    if (!content) return std::nullopt;
    return std::move(*content);
}

std::string platform_marker_raw(const fs::Root& root) {
    if (auto p = read_raw(root, "/etc/brovaos/platform")) return *p;
    return read_raw(root, "/etc/rur_platform").value_or("");
}

}  // namespace

bool env_flag(std::string_view name) {
    const auto value = brovand_common::env::var(name);
    return value && text::is_truthy(*value);
}

std::uint64_t env_u64_or_default(std::string_view name, std::uint64_t fallback) {
    const auto value = brovand_common::env::var(name);
    if (!value) return fallback;
    const std::string_view trimmed = text::trim(*value);
    const auto parsed = text::parse_int<std::uint64_t>(trimmed);
    if (parsed) return *parsed;
    BROVAND_WARN(TARGET, "Invalid AM2 numeric env override; using default", blog::text("env", name),
                 blog::text("value", trimmed), blog::field("default", fallback),
                 blog::text("error", parsed.error().message()));
    return fallback;
}

void prefer_kernel_uart() { brovand_common::env::set_override(PREFER_KERNEL_UART, "1"); }

bool prefer_kernel_uart_enabled() { return brovand_common::env::var_bytes(PREFER_KERNEL_UART).has_value(); }

bool matches_xil25_kovu_fingerprint(const fs::Root& root) {
    const auto id = brovand::wave55a_recipe_guard::read_identity(root);
    if (id.platform != "zynq-bm3-am2") return false;
    const bool board = id.board_target.ends_with("xil-25") ||
                       (id.board_target == "am2-s19j" && env_flag("BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE"));
    if (!board) return false;
    if (!id.psu_hardware_variant) return true;
    const std::string variant = ascii_lower(*id.psu_hardware_variant);
    return variant.empty() || variant == "kovu";
}

std::optional<std::string> read_chip_type_marker(const fs::Root& root) {
    for (std::string_view path :
         {"/etc/brovaos/serial_chip_type", "/etc/brovaos/chip_type", "/etc/brovaos/asic_chip_type"}) {
        const auto content = read_raw(root, path);
        if (!content) continue;
        const std::string_view trimmed = text::trim(*content);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

bool zynq_bm1362_class_recipe_enabled(const fs::Root& root) {
    if (matches_xil25_kovu_fingerprint(root)) return true;
    if (!env_flag("BROVA_AM2_ZYNQ_BM1362_CLASS_RECIPE") || !env_flag("BROVA_AM2_XIL109_FINGERPRINT_OVERRIDE")) {
        return false;
    }
    const std::string platform = platform_marker_raw(root);
    const std::string board = read_raw(root, "/etc/brovaos/board_target").value_or("");
    return brovand::wave55a_recipe_guard::am2_bm1362_recipe_matches(text::trim(platform), text::trim(board),
                                                                    read_chip_type_marker(root));
}

bool re018_cold_sequence_enabled(const fs::Root& root) {
    return env_flag("BROVA_AM2_BM1362_RE018_COLD_SEQUENCE") && zynq_bm1362_class_recipe_enabled(root);
}

bool fpga_uart_relay_cold_enabled(const fs::Root& root) {
    return env_flag("BROVA_AM2_FPGA_UART_RELAY_COLD") && zynq_bm1362_class_recipe_enabled(root) &&
           !env_flag("BROVA_AM2_TRUST_RAIL_FALLBACK");
}

bool bosminer_running(const fs::Root& root) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root.resolve("/proc"), ec);
    if (ec) return false;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const auto comm = read_raw(root, "/proc/" + name + "/comm");
        if (comm && text::trim(*comm) == "bosminer") return true;
    }
    return false;
}

}  // namespace brovand::s19j_hybrid_mining
