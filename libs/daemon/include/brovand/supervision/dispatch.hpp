#pragma once
// Mode dispatch: the board-target gate, then the first mode whose flag is set
// in a fixed order (BeagleBone, relay, tap, S19j hybrid, serial, stock FPGA),
// else the default daemon. One mode per process; a mode that returns ends it,
// possibly after a management-only state.

#include <brovand/config/config.hpp>
#include <brovand/entry/main.hpp>
#include <brovand/entry/startup.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <memory>
#include <string>

namespace brovand::main {

// Management-only reason labels.
namespace mode_label {
inline constexpr std::string_view BOARD_TARGET_GATE = "td003-board-target";
inline constexpr std::string_view AM3_BB = "am3-bb";
inline constexpr std::string_view STRATUM_PROXY = "stratum-proxy";
inline constexpr std::string_view TAP = "tap";
inline constexpr std::string_view S19J_HYBRID = "s19j-hybrid";
inline constexpr std::string_view SERIAL = "serial";
inline constexpr std::string_view STOCK_FPGA = "stock-fpga";
inline constexpr std::string_view DAEMON = "daemon";
}  // namespace mode_label

struct DispatchInput {
    brovand::config::BrovandConfig config;
    // Where the configuration came from (a path or a management-only label).
    std::string config_path;
    StartupFlags flags;
    // "/etc/brovaos/board_target" as read, untrimmed.
    std::string board_target;
    brovand_common::sync::CancellationToken shutdown;
    // The silicon-profile registry loaded at start-up, handed to the API.
    std::shared_ptr<brovand_silicon_profiles::registry::SharedProfileRegistry> profiles;
    // The gRPC server's read and write slots, which the default run fills.
    std::shared_ptr<brovand_api_grpc::InstallSlots> grpc_slots{};
};

// Runs the one mode to its end. An error is what async main returns (exit
// status 1): a failed API start, the serial refusal on AM2, a tap miner that
// cannot be built, a stock FPGA failure.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> dispatch(DispatchInput input, MainSeams seams);

}  // namespace brovand::main
