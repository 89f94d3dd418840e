#pragma once
// dsPIC33 services of the hybrid mode's teardowns and bring-up.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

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

}  // namespace brovand::s19j_hybrid_mining
