#pragma once
// The steps of the start-up sequence between the command line and mode
// dispatch, each a small function over the root seam so the sequence can be
// checked piece by piece. async_main runs them in order.

#include <brovand/entry/cli.hpp>
#include <brovand/config/config.hpp>
#include <brovand_api/grpc.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_silicon_profiles/registry.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::main {

inline constexpr std::string_view DAEMON_VERSION = "0.9.0";
inline constexpr std::string_view CAPS_DIR = "/data/brovaos/caps";
inline constexpr std::string_view VERIFY_BUNDLE_CAP_PATH = "/data/brovaos/caps/verify-bundle";
inline constexpr std::string_view PROFILES_DIR = "/etc/brovand/profiles.d";

// What was asked for on the command line and what the unit looks like. Field
// names are those of the start event.
struct StartupFlags {
    bool stock_fpga = false;
    bool serial_mining = false;
    bool s19j_hybrid = false;  // effective request
    bool s19j_hybrid_cli = false;
    bool s19j_hybrid_auto = false;
    bool tap_mode = false;
    bool stratum_proxy = false;
    bool am3_bb = false;  // cli or auto
    bool am3_bb_cli = false;
    bool am3_bb_auto = false;
    // "<platform marker>:<board target>", or the marker alone when the
    // board target is empty.
    std::string platform;

    friend bool operator==(const StartupFlags&, const StartupFlags&) = default;
};

// Mode detection from the flags, the board target, the platform markers and
// the device tree. Logs nothing (logging does not exist yet).
[[nodiscard]] StartupFlags detect_modes(const brovand_common::fs::Root& root, const ModeFlags& cli);

// The fourteen banner lines, each without its line feed.
[[nodiscard]] std::vector<std::string> banner_lines();

// INFO "brovand starting — ..." with the version, source label and flags.
void log_start_event(std::string_view config_path, const StartupFlags& flags);

// Removes the temporaries that saves killed before their rename left under
// "/data" (three levels down) and in the operator silicon-profile folder,
// with an INFO line for each. Runs before anything of this process writes.
void remove_stale_temporaries(const brovand_common::fs::Root& root);

// "/data/brovaos/caps/verify-bundle" holding "1\n"; a failure is DEBUG only.
void write_capability_marker(const brovand_common::fs::Root& root);

// INFO when the S19j hybrid mode was picked by detection alone.
void log_auto_selection(const StartupFlags& flags);

// Loads the silicon-profile registry from "/etc/brovand/profiles.d" (INFO
// with the counts, or WARN and an empty registry).
void load_silicon_profiles(const brovand_common::fs::Root& root,
                           brovand_silicon_profiles::registry::SharedProfileRegistry& profiles);

// The gRPC server's arguments from [api.grpc], [mining], [mode] and the
// board target. None when gRPC is disabled, or (after the ERROR line) when
// bind and port do not form a numeric socket address.
[[nodiscard]] std::optional<brovand_api_grpc::ServeArgs> prepare_grpc(const brovand::config::BrovandConfig& config,
                                                    const brovand_common::fs::Root& root);

// The gRPC chip label: `serial_chip_type`, else the chip of `mining.model`,
// else the chip of the trimmed board target, else none.
[[nodiscard]] std::optional<std::string> grpc_chip_label(const brovand::config::BrovandConfig& config,
                                                         std::string_view board_target);

// "/etc/brovaos/board_target" untrimmed; empty on any failure.
[[nodiscard]] std::string read_board_target(const brovand_common::fs::Root& root);

}  // namespace brovand::main
