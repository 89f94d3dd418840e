#pragma once
// The gRPC API server's entry. The server itself is not built yet: serve
// ends at once with an error, which the daemon logs and then runs on without
// gRPC.

#include <brovand_api_grpc/control.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/net.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brovand_api_grpc {

// What the start-up sequence prepares.
struct ServeArgs {
    brovand_common::net::SocketAddr addr;
    // "BM1362" and the like; none when no table knows the chip.
    std::optional<std::string> chip_label;
    brovand_api_types::OperatingMode mode = brovand_api_types::OperatingMode::Standard;
    // The slots the running mode fills; the calls answer from them.
    std::shared_ptr<InstallSlots> slots;
};

// Runs the server until it ends.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> serve(ServeArgs args);

}  // namespace brovand_api_grpc
