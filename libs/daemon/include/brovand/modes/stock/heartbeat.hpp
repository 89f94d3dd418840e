#pragma once
// The stock FPGA mode's PIC heartbeat thread ("stock-pic-heartbeat"): keeps
// the hash boards' PIC16 watchdogs fed (they cut board power about 60 s after
// the last heartbeat) until the shutdown token is cancelled.

#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_env.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brovand::stock_mining {

inline constexpr std::string_view LOG_TARGET = "brovand::stock_mining";
inline constexpr std::chrono::milliseconds PIC_HEARTBEAT_INTERVAL{5000};

// Opens its own register window through `env`, sends one HEARTBEAT per chain
// at once and then every 5 s (a failed chain is logged and the pass goes on),
// and returns once it sees the token cancelled. Blocking: the body of an OS
// thread.
void pic_heartbeat_thread(brovand_hal::HwEnv env, std::vector<std::uint8_t> chains,
                          brovand_common::sync::CancellationToken token);

}  // namespace brovand::stock_mining
