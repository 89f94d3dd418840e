#pragma once
// The smart APW supply of the default mode: asked once for its version on
// kernel I2C bus 1 after the hash boards are up, and, when it answers, fed by
// the "psu-watchdog" thread every 20 s for as long as the daemon runs. On stop
// the thread disarms the supply's watchdog at once, so the supply keeps
// powering the fans through the shutdown's cool-down.
//
// Boards whose supply cannot be asked (a declared PSU override, boards
// without voltage controllers) are left alone. Every PSU frame sent here is
// sent under the PSU bus lock, which the API's PSU routes share, so a feed
// never interleaves with another frame on bus 1.

#include <brovand/config/config.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/hw_env.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brovand::daemon {

class DaemonContext;

// Start to start of two feeds. The supply cuts its output when it goes 20 s
// unfed, so the feeds come at half that: a feed that waits on the bus or on
// a slow clock step still lands well inside the supply's limit.
inline constexpr std::chrono::seconds PSU_WATCHDOG_FEED_PERIOD{10};
// How soon the thread notices a stop while it waits for the next feed.
inline constexpr std::chrono::milliseconds PSU_WATCHDOG_STOP_POLL{100};

// Serialises every PSU frame on bus 1 (the probe, the feeds, the API).
using PsuBusLock = std::shared_ptr<std::mutex>;

// Set once by the watchdog thread when the supply's output is gone; the
// thermal task stops mining on it.
using SupplyOutputLost = std::shared_ptr<std::atomic<bool>>;
// How often the thread asks the supply whether its output is on.
inline constexpr std::chrono::seconds PSU_OUTPUT_CHECK_PERIOD{5};
// An output the supply reports off counts as lost only when it also
// measures below this (the hash boards' rail is 12 V and more).
inline constexpr float PSU_OUTPUT_LOST_BELOW_V = 6.0F;

struct SmartPsuProbe {
    // The supply answered GET_VERSION.
    bool succeeded = false;
    // Its reply.
    std::optional<std::string> version;

    friend bool operator==(const SmartPsuProbe&, const SmartPsuProbe&) = default;
};

// The probe is skipped for an enabled power.psu_override that names a model.
[[nodiscard]] bool psu_override_declared(const brovand::config::BrovandConfig& config);

// Stores the supply's canonical model, version and output range taken from
// its GET_VERSION reply.
void record_psu_identity(brovand::runtime::hardware_info::HardwareInfo& info, const std::string& version);

// Asks the supply for its version (under `bus_lock`) and records its identity
// into `info` (under `info_lock`; the two locks are never held together).
// Skipped without a probe for a declared override and for NoPic boards.
// Failures only log at DEBUG.
[[nodiscard]] SmartPsuProbe probe_smart_psu(const brovand_hal::HwEnv& env,
                                            const brovand::config::BrovandConfig& config,
                                            brovand_asic::PicType pic_type, const PsuBusLock& bus_lock,
                                            std::mutex& info_lock,
                                            brovand::runtime::hardware_info::HardwareInfo& info);

// Starts the detached "psu-watchdog" thread; a thread that cannot be started
// is dropped without a word (the supply then stays as the bring-up left it).
void start_psu_watchdog_thread(brovand_hal::HwEnv env, brovand_common::sync::CancellationToken shutdown,
                               PsuBusLock bus_lock, SupplyOutputLost output_lost = nullptr);

// The whole phase of the run: the probe, then the thread when the supply
// answered. The controller kind is the board model's.
SmartPsuProbe run_smart_psu_phase(const DaemonContext& ctx, const PsuBusLock& bus_lock, std::mutex& info_lock,
                                  brovand::runtime::hardware_info::HardwareInfo& info,
                                  SupplyOutputLost output_lost = nullptr);

// Body of the "psu-watchdog" thread: opens its own supply handle, feeds at
// once and then every PSU_WATCHDOG_FEED_PERIOD (start to start), and once
// `shutdown` is cancelled (noticed within PSU_WATCHDOG_STOP_POLL, also in the
// middle of a wait) disarms the supply's watchdog and returns. All waits go
// through `env.clock`. With `output_lost`, it also reads the supply's status
// right after each feed and every PSU_OUTPUT_CHECK_PERIOD after it, but for
// the last such period before the next feed: an output reported off that
// measures below PSU_OUTPUT_LOST_BELOW_V (or cannot be measured) sets the
// flag, with one ERROR, and the checks end there. A failed status read
// proves nothing and is only retried.
void psu_watchdog_thread(const brovand_hal::HwEnv& env, const brovand_common::sync::CancellationToken& shutdown,
                         const PsuBusLock& bus_lock, const SupplyOutputLost& output_lost = nullptr);

}  // namespace brovand::daemon
