#pragma once
// The two heartbeat threads of a serial run: the APW PSU's (its watchdog
// cuts the output when it stops) and the hash-board dsPICs'. Both only
// report trouble and end when the run's token is cancelled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <brovand/modes/serial/teardown.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand::serial_mining {

struct PsuHeartbeatInput {
    brovand_hal::HwEnv env;
    std::chrono::milliseconds interval{1000};
    std::shared_ptr<SharedPsu> psu;
    brovand_common::sync::CancellationToken token;
};
void psu_heartbeat_thread(PsuHeartbeatInput input);

struct DspicHeartbeatInput {
    brovand_hal::HwEnv env;
    std::optional<brovand_hal::i2c::I2cServiceHandle> service;
    brovand_common::sync::CancellationToken token;
    bool fw_known = false;
    std::uint8_t fw_byte = 0;
    // The family is BM1362, BM1366 or BM1398.
    bool service_required = false;
    bool bm1362 = false;
    std::uint8_t pic_addr = 0x21;
};
void dspic_heartbeat_thread(DspicHeartbeatInput input);

}  // namespace brovand::serial_mining
