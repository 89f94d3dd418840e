#include <brovand/entry/startup.hpp>

#include <brovand/board/board_identity.hpp>
#include <brovand/board/board_targets.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/net.hpp>
#include <brovand_common/text.hpp>
#include <brovand_silicon_profiles/registry.hpp>

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace brovand::main {
namespace {

namespace blog = brovand_common::log;
namespace text = brovand_common::text;
using brovand_common::fs::Root;

constexpr std::string_view TARGET = "brovand::main";

std::string read_or_empty(const Root& root, std::string_view path) {
    auto content = brovand_common::fs::read_to_string(root, path);
    return content ? std::move(*content) : std::string();
}

}  // namespace

StartupFlags detect_modes(const Root& root, const ModeFlags& cli) {
    StartupFlags flags;
    flags.stock_fpga = cli.stock_fpga;
    flags.serial_mining = cli.serial_mining;
    flags.tap_mode = cli.tap_mode;
    flags.stratum_proxy = cli.stratum_proxy;
    flags.am3_bb_cli = cli.am3_bb_cli;
    flags.s19j_hybrid_cli = cli.s19j_hybrid_cli;

    // BeagleBone: the baked target, else the device tree of the AM335x I/O board.
    const std::string board_target(text::trim(read_or_empty(root, "/etc/brovaos/board_target")));
    if (board_target == "am3-bb-s19jpro") {
        flags.am3_bb_auto = true;
    } else {
        const std::string compatible = read_or_empty(root, "/proc/device-tree/compatible");
        const std::string model = read_or_empty(root, "/proc/device-tree/model");
        flags.am3_bb_auto =
            compatible.find("am335x") != std::string::npos && model.find("S19J_IO_BOARD") != std::string::npos;
    }
    flags.am3_bb = flags.am3_bb_cli || flags.am3_bb_auto;

    // S19j hybrid: the AM2 platform marker with an S19j board target.
    auto marker = brovand_common::fs::read_to_string(root, "/etc/rur_platform");
    if (!marker) marker = brovand_common::fs::read_to_string(root, "/etc/brovaos/platform");
    const std::string platform(text::trim(marker ? *marker : std::string()));
    flags.s19j_hybrid_auto =
        platform == "zynq-bm3-am2" && (board_target == "am2-s19j" || board_target.starts_with("am2-s19jpro"));
    flags.platform = board_target.empty() ? platform : platform + ":" + board_target;

    // Detection never overrides another requested or detected mode; the flag
    // always wins.
    flags.s19j_hybrid = flags.s19j_hybrid_cli || (flags.s19j_hybrid_auto && !flags.stock_fpga && !flags.serial_mining &&
                                                  !flags.tap_mode && !flags.stratum_proxy && !flags.am3_bb);
    return flags;
}

std::vector<std::string> banner_lines() {
    return {
        "",
        "  ____  ____   _____     ___    _   _ ____",
        " | __ )|  _ \\ / _ \\ \\   / / \\  | \\ | |  _ \\",
        " |  _ \\| |_) | | | \\ \\ / / _ \\ |  \\| | | | |",
        " | |_) |  _ <| |_| |\\ V / ___ \\| |\\  | |_| |",
        " |____/|_| \\_\\\\___/  \\_/_/   \\_\\_| \\_|____/",
        "",
        "  brovand v0.9.0  —  the BrovaOS project",
        "  Open firmware for Bitcoin ASIC miners — your hardware, your rules",
        "  Mining daemon: hash boards, power, fans and pools on one control board",
        "",
        "  Free software under the GNU General Public License v3.",
        "  It comes with ABSOLUTELY NO WARRANTY, to the extent permitted by law.",
        "",
    };
}

void log_start_event(std::string_view config_path, const StartupFlags& flags) {
    BROVAND_INFO(TARGET, "brovand starting — loading configuration and preparing hardware",
                 blog::text("version", DAEMON_VERSION), blog::text("config_path", config_path),
                 blog::field("stock_fpga", flags.stock_fpga), blog::field("serial_mining", flags.serial_mining),
                 blog::field("s19j_hybrid", flags.s19j_hybrid), blog::field("s19j_hybrid_cli", flags.s19j_hybrid_cli),
                 blog::field("s19j_hybrid_auto", flags.s19j_hybrid_auto), blog::field("tap_mode", flags.tap_mode),
                 blog::field("stratum_proxy", flags.stratum_proxy), blog::field("am3_bb", flags.am3_bb),
                 blog::field("am3_bb_auto", flags.am3_bb_auto), blog::text("platform", flags.platform));
}

void remove_stale_temporaries(const Root& root) {
    namespace registry = brovand_silicon_profiles::registry;
    const std::string operator_profiles = registry::profile_dir() + "/" + std::string(registry::OPERATOR_SUBDIR);
    const std::pair<std::string, unsigned> folders[] = {{"/data", 3}, {operator_profiles, 0}};
    for (const auto& [dir, depth] : folders) {
        for (const std::string& path : brovand_common::fs::remove_stale_temporaries(root, dir, depth)) {
            BROVAND_INFO(TARGET, "Removed a temporary file an interrupted save left behind", blog::text("path", path));
        }
    }
}

void write_capability_marker(const Root& root) {
    brovand_common::Status written = brovand_common::fs::create_dir_all(root, CAPS_DIR);
    if (written) written = brovand_common::fs::write(root, VERIFY_BUNDLE_CAP_PATH, "1\n");
    if (!written) {
        BROVAND_DEBUG(TARGET, "could not write verify-bundle capability sentinel (non-fatal)",
                      blog::display("error", written.error().display_chain()));
    }
}

void log_auto_selection(const StartupFlags& flags) {
    if (!flags.s19j_hybrid || !flags.s19j_hybrid_auto || flags.s19j_hybrid_cli) return;
    // Names the rur marker whichever file supplied the platform.
    BROVAND_INFO(TARGET, "auto-enabled s19j-hybrid from /etc/rur_platform={} (no --s19j-hybrid CLI flag passed)",
                 flags.platform, blog::text("platform", flags.platform));
}

void load_silicon_profiles(const Root& root, brovand_silicon_profiles::registry::SharedProfileRegistry& profiles) {
    // The write lock covers the whole load, as every reload does.
    auto report = profiles.write(
        [&](brovand_silicon_profiles::registry::ProfileRegistry& registry) { return registry.load(root, PROFILES_DIR); });
    if (report) {
        BROVAND_INFO(TARGET, "silicon-profile registry loaded from disk (REST /api/profiles/silicon/*)",
                     blog::text("dir", PROFILES_DIR), blog::field("loaded", report->loaded),
                     blog::field("skipped", report->skipped));
    } else {
        BROVAND_WARN(TARGET, "silicon-profile registry load failed — continuing with empty registry",
                     blog::text("dir", PROFILES_DIR), blog::display("error", report.error().text()));
    }
}

std::optional<std::string> grpc_chip_label(const brovand::config::BrovandConfig& config,
                                           std::string_view board_target) {
    if (config.mining.serial_chip_type) return *config.mining.serial_chip_type;
    if (config.mining.model) {
        if (auto info = brovand::board_identity::chip_label_for_model(*config.mining.model)) {
            return std::string(info->chip_label);
        }
    }
    if (auto label = brovand::board_identity::chip_label_for_board_target(text::trim(board_target))) {
        return std::string(*label);
    }
    return std::nullopt;
}

std::optional<brovand_api_grpc::ServeArgs> prepare_grpc(const brovand::config::BrovandConfig& config,
                                                        const Root& root) {
    const auto& grpc = config.api.grpc;
    if (!grpc.enabled) return std::nullopt;
    const std::string joined = grpc.bind + ":" + std::to_string(grpc.port);
    const auto addr = brovand_common::net::parse_socket_addr(joined);
    if (!addr) {
        BROVAND_ERROR(TARGET, "invalid [api.grpc] bind/port — gRPC server NOT started", blog::text("bind", grpc.bind),
                      blog::field("port", grpc.port), blog::display("error", addr.error().message()));
        return std::nullopt;
    }
    brovand_api_grpc::ServeArgs args;
    args.addr = *addr;
    args.chip_label = grpc_chip_label(config, read_or_empty(root, "/etc/brovaos/board_target"));
    args.mode = brovand_api_types::parse_operating_mode(config.mode.active);
    return args;
}

std::string read_board_target(const Root& root) {
    return read_or_empty(root, "/etc/brovaos/board_target");
}

}  // namespace brovand::main
