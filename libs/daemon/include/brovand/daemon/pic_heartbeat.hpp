#pragma once
// The runtime heartbeat of the hash-board voltage controllers. Every
// controller switches its board's voltage off by itself when it hears no
// heartbeat for about a minute; once bring-up is done the "pic-heartbeat"
// thread keeps them fed for the rest of the run and is the run's voltage
// worker: it executes the voltage requests that arrive on its queue between
// heartbeat passes. It stops only when the context's heartbeat stop token is
// cancelled, which the graceful shutdown does after the voltages are off.
//
// The service here is the minimal one: a heartbeat to every controller once
// per second, DisableVoltage executed, Set and Verify refused.

#include <brovand/daemon/context.hpp>
#include <brovand/daemon/dispatcher_wiring.hpp>
#include <brovand/work_dispatcher/runtime_voltage.hpp>

#include <brovand_asic/pic/pic.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::daemon {

using PicFirmwareClass = brovand_asic::pic::Pic16Firmware;

// The queue the run creates for the voltage worker.
inline constexpr std::size_t VOLTAGE_QUEUE_CAPACITY = 64;
inline constexpr std::chrono::seconds HEARTBEAT_TICK{1};
// The dsPIC heartbeat frame of the runtime service.
inline constexpr std::array<std::uint8_t, 6> DSPIC_HEARTBEAT_FRAME{0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};

// Name under which the run registers the thread in the context, and the
// name bring-up gives its init heartbeat.
inline constexpr std::string_view PIC_HEARTBEAT_THREAD = "pic-heartbeat";
inline constexpr std::string_view INIT_HEARTBEAT_THREAD = "pic-heartbeat-init";

inline constexpr std::string_view NO_I2C_SERVICE_ERROR =
    "I2C service not initialized — init() must spawn it before start_mining()";

struct HeartbeatServiceParams {
    work_dispatcher::RuntimeVoltageReceiver commands;
    brovand_hal::i2c::I2cServiceHandle service;
    // The thread's sleeps.
    std::shared_ptr<brovand_hal::HwClock> clock;
    // PIC16 heartbeats on Pic16F1704, dsPIC frames otherwise.
    brovand_asic::PicType mode = brovand_asic::PicType::Pic16F1704;
    // The controllers fed, in this order.
    std::vector<std::uint8_t> pic_addresses{};
    PicFirmwareClass firmware{};
    std::vector<FpgaChainSlot> chains{};
    ChainRunFlags flags{};
    // Configured board voltage, mV.
    std::uint16_t seed_voltage_mv = 0;
    std::optional<std::string> model{};
    // The context's heartbeat stop token.
    brovand_common::sync::CancellationToken stop;
};

// The thread body: ends only when `params.stop` is cancelled ("PIC
// heartbeat stopping — ..."), dropping any request still queued.
void run_heartbeat_service(HeartbeatServiceParams params);

// "0x20, 0x21, 0x22".
[[nodiscard]] std::string format_pic_addresses(std::span<const std::uint8_t> addresses);

// Stops the init heartbeat thread bring-up left running (joins it and logs
// "Init heartbeat thread stopped"); false when there was none.
bool stop_init_heartbeat(DaemonContext& ctx);

struct HeartbeatServiceStart {
    brovand_asic::PicType kind = brovand_asic::PicType::Pic16F1704;
    std::vector<std::uint8_t> pic_addresses{};
    PicFirmwareClass firmware{};
    std::vector<FpgaChainSlot> chains{};
    ChainRunFlags flags{};
    work_dispatcher::RuntimeVoltageReceiver commands;
};

// Stops the init heartbeat, logs the controller inventory (when there is at
// least one address) and starts the "pic-heartbeat" thread on a clone of the
// context's I2C service, registered in the context's thread list so that the
// graceful shutdown (or the context's end) joins it. Fails without an I2C
// service or when the thread cannot be created.
[[nodiscard]] brovand_common::Status start_pic_heartbeat_service(DaemonContext& ctx, HeartbeatServiceStart start);

}  // namespace brovand::daemon
