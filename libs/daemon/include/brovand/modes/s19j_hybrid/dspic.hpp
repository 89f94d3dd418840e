#pragma once
// dsPIC33 services of the hybrid mode's teardowns and bring-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <brovand/modes/s19j_hybrid/psu.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand::s19j_hybrid_mining {

// For each address in order: a heartbeat, then DISABLE_VOLTAGE. Failures are
// logged and skipped, so one dead controller never keeps the others on.
// The firmware byte applies to `target_addr` only when `fw_known`.
void disable_pic_voltage_best_effort(const brovand_hal::i2c::I2cServiceHandle& i2c_service,
                                     std::shared_ptr<brovand_hal::HwClock> clock,
                                     std::span<const std::uint8_t> addrs, std::uint8_t target_addr, bool fw_known,
                                     std::uint8_t fw, std::string_view reason);

// The dsPIC heartbeat of a hybrid run, "s19j-pic-hb": one beat a second to
// the target (bare for the 0x82/0x86 firmware, framed otherwise) and a framed
// beat to each extra controller. The 20th failed target beat in a row cancels
// the run (and records its ERROR text on the handle); extra controllers'
// failures are only logged.
void service_heartbeat_thread(brovand_hal::i2c::I2cServiceHandle i2c_service,
                              std::shared_ptr<brovand_hal::HwClock> clock, std::uint8_t addr,
                              std::optional<std::uint8_t> fw, std::vector<std::uint8_t> extra_addrs,
                              brovand_common::sync::CancellationToken stop, brovand_common::sync::CancellationToken run,
                              const std::function<void(std::string)>& record_error);
[[nodiscard]] brovand_common::Result<HeartbeatThread> spawn_pic_heartbeat_thread(
    brovand_hal::i2c::I2cServiceHandle i2c_service, std::shared_ptr<brovand_hal::HwClock> clock, std::uint8_t addr,
    std::optional<std::uint8_t> fw, std::vector<std::uint8_t> extra_addrs,
    const brovand_common::sync::CancellationToken& run);

}  // namespace brovand::s19j_hybrid_mining
