#pragma once
// Entries of the operating modes that mode dispatch can enter besides the
// default daemon.

#include <brovand/config/config.hpp>
#include <brovand/modes/s19j_hybrid/launch.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::s19j_hybrid_mining {

[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run(HybridLaunch launch);

}  // namespace brovand::s19j_hybrid_mining

// The serial mode: <brovand/modes/serial/run.hpp>.
#include <brovand/modes/serial/run.hpp>

// The BeagleBone mode (blocking; main runs it on the blocking pool):
// <brovand/modes/beaglebone/entry.hpp>.
#include <brovand/modes/beaglebone/entry.hpp>

// The tap mode: <brovand/modes/tap/tap.hpp>.
#include <brovand/modes/tap/tap.hpp>

// The stock FPGA mode: <brovand/modes/stock/mining.hpp>.
#include <brovand/modes/stock/mining.hpp>

// The relay mode: <brovand/modes/relay/relay.hpp>.
#include <brovand/modes/relay/relay.hpp>
