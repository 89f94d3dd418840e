#pragma once
// The enumeration-only bench loop: listens on every chain, logs whatever the
// chips send from their residual state, sends nothing, until shutdown.

#include <atomic>
#include <cstdint>
#include <memory>

#include <brovand_asic/bm1362/uart_transport.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_clock.hpp>

namespace brovand::am3_bb_mining {

void stub_loop(brovand_asic::bm1362::Bm1362UartTransport& transport, std::uint32_t total_chips,
               const brovand_common::sync::CancellationToken& cancel, std::atomic<std::uint64_t>& loop_counter,
               brovand_hal::HwClock& clock);

}  // namespace brovand::am3_bb_mining
