#pragma once
// dsPIC33 services of the hybrid mode's teardowns and bring-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brovand/modes/s19j_hybrid/psu.hpp>
#include <brovand_asic/dspic/bosminer_warmup.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand::s19j_hybrid_mining {

// The firmware byte a GET_VERSION reply carries, if any: bus noise (all
// zero, all 0xFF, a walking shift, one known byte repeated) carries none.
[[nodiscard]] std::optional<std::uint8_t> extract_dspic_fw_byte(std::span<const std::uint8_t> reply);
// "all-zero", "all-ff", "shift-left-bus-noise", "repeated-fw-byte-bus-noise",
// "valid-fw" or "unknown".
[[nodiscard]] std::string_view classify_dspic_version_reply(std::span<const std::uint8_t> reply);
// GET_VERSION as clean whole-frame transactions, 15 per request variant,
// with no flush between them; the error names the six newest samples. A stop
// ends the retries before the next transaction.
[[nodiscard]] brovand_common::Result<std::uint8_t> pic_get_version(const brovand_hal::i2c::I2cServiceHandle& i2c_service,
                                                                   brovand_hal::HwClock& clock, std::uint8_t addr,
                                                                   const brovand_hal::StopCheck& stop = {});

// For each address in order: a heartbeat, then DISABLE_VOLTAGE. Failures are
// logged and skipped, so one dead controller never keeps the others on.
// The firmware byte applies to `target_addr` only when `fw_known`.
void disable_pic_voltage_best_effort(const brovand_hal::i2c::I2cServiceHandle& i2c_service,
                                     std::shared_ptr<brovand_hal::HwClock> clock,
                                     std::span<const std::uint8_t> addrs, std::uint8_t target_addr, bool fw_known,
                                     std::uint8_t fw, std::string_view reason);

// The framed cold warm-up of a dsPIC: one atomic transaction with
// BROVA_AM2_DSPIC_COLD_WARMUP_EXCLUSIVE on a BM1362-class unit, else step by
// step. The warm-up's result, unchanged.
[[nodiscard]] brovand_asic::dspic::bosminer_warmup::AsicResult<void> run_dspic_warmup(
    const brovand_common::fs::Root& root, const brovand_hal::i2c::I2cServiceHandle& i2c_service, std::uint8_t addr);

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
