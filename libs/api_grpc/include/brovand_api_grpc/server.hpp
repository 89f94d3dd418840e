#pragma once
// The gRPC API server's entry: the five brova.v1 services behind the access
// gate and the reflection service, over cleartext HTTP/2.

#include <brovand_api_grpc/control.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/net.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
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
    // Where the gate finds the release marker and the token files.
    brovand_common::fs::Root root;
    // How long a call may take, from its start, to send its whole request
    // (a reflection stream: to end) before it is cancelled.
    std::chrono::milliseconds request_limit = std::chrono::seconds(30);
    // How long a connection may take to send the HTTP/2 preface before it is
    // closed: grpc would otherwise keep it, and its share of the caps, until
    // its 120 s idle limit.
    std::chrono::milliseconds preface_limit = std::chrono::seconds(10);
};

// Runs the server for the life of the process. Completes with "transport
// error" when the listening socket cannot be bound. Cancelling the task shuts
// the server down and cancels the calls in flight.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> serve(ServeArgs args);

}  // namespace brovand_api_grpc
