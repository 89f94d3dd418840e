#include <brovand/modes/default/psu_watchdog.hpp>

#include <brovand/modes/default/board_model.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/psu/apw.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <exception>
#include <thread>
#include <utility>

namespace brovand::daemon {

namespace {

namespace blog = brovand_common::log;
namespace hw_info = brovand::runtime::hardware_info;
using brovand_hal::HwClock;
using brovand_hal::psu::Psu;

constexpr std::string_view TARGET = "brovand::daemon";
constexpr std::uint8_t CMD_WATCHDOG = 0x81;
constexpr std::uint8_t WATCHDOG_FEED = 1;

// Waits on `clock` until `deadline`, in short slices so a stop is seen
// without waiting out the whole period. False when stopped first.
bool wait_until_or_stopped(HwClock& clock, HwClock::Instant deadline,
                           const brovand_common::sync::CancellationToken& shutdown) {
    for (;;) {
        if (shutdown.is_cancelled()) return false;
        const HwClock::Instant now = clock.now();
        if (now >= deadline) return true;
        clock.sleep(std::min<HwClock::Duration>(deadline - now, PSU_WATCHDOG_STOP_POLL));
    }
}

}  // namespace

bool psu_override_declared(const brovand::config::BrovandConfig& config) {
    const auto& declared = config.power.psu_override;
    return declared && declared->enabled && !brovand_common::text::trim(declared->model).empty();
}

void record_psu_identity(hw_info::HardwareInfo& info, const std::string& version) {
    info.psu_model = brovand_hal::psu::canonical_psu_model(version);
    info.psu_fw_version = version;
    info.psu_voltage_range = brovand_hal::psu::psu_voltage_range_label(version);
}

SmartPsuProbe probe_smart_psu(const brovand_hal::HwEnv& env, const brovand::config::BrovandConfig& config,
                              brovand_asic::PicType pic_type, const PsuBusLock& bus_lock, std::mutex& info_lock,
                              hw_info::HardwareInfo& info) {
    SmartPsuProbe probe;
    if (psu_override_declared(config)) return probe;
    if (pic_type == brovand_asic::PicType::NoPic) return probe;
    {
        std::lock_guard bus(*bus_lock);
        auto psu = Psu::open(env);
        if (!psu) {
            BROVAND_DEBUG(TARGET, "Smart PSU kernel I2C bus unavailable",
                          blog::display("error", psu.error().to_string()));
            return probe;
        }
        auto version = psu->get_version();
        if (!version) {
            BROVAND_DEBUG(TARGET, "Smart PSU probe failed on kernel I2C bus 1",
                          blog::display("error", version.error().to_string()));
        } else {
            probe.version = std::move(*version);
            probe.succeeded = true;
        }
    }  // the handle closes before the bus lock is released
    if (probe.version) {
        std::lock_guard guard(info_lock);
        record_psu_identity(info, *probe.version);
    }
    return probe;
}

void start_psu_watchdog_thread(brovand_hal::HwEnv env, brovand_common::sync::CancellationToken shutdown,
                               PsuBusLock bus_lock, SupplyOutputLost output_lost) {
    // std::thread reports a refused start by throwing; the supply then is
    // not fed by this run, nor its output watched, which the operator must
    // hear of.
    try {
        std::thread thread([env = std::move(env), shutdown = std::move(shutdown), bus_lock = std::move(bus_lock),
                            output_lost = std::move(output_lost)] {
            pthread_setname_np(pthread_self(), "psu-watchdog");
            psu_watchdog_thread(env, shutdown, bus_lock, output_lost);
        });
        thread.detach();
    } catch (const std::exception& e) {
        BROVAND_ERROR(TARGET,
                      "PSU watchdog thread could not start — the supply is not fed and its output is not watched",
                      brovand_common::log::text("error", e.what()));
    }
}

SmartPsuProbe run_smart_psu_phase(const DaemonContext& ctx, const PsuBusLock& bus_lock, std::mutex& info_lock,
                                  hw_info::HardwareInfo& info, SupplyOutputLost output_lost) {
    std::optional<brovand_asic::drivers::ChipSpec> row;
    if (ctx.chip_spec) row = *ctx.chip_spec;
    const brovand_asic::PicType pic_type = pic_type_for_model(ctx.seams.hw, ctx.config.mining.model, row);
    SmartPsuProbe probe = probe_smart_psu(ctx.seams.hw, ctx.config, pic_type, bus_lock, info_lock, info);
    if (probe.succeeded) start_psu_watchdog_thread(ctx.seams.hw, ctx.shutdown, bus_lock, std::move(output_lost));
    return probe;
}

void psu_watchdog_thread(const brovand_hal::HwEnv& env, const brovand_common::sync::CancellationToken& shutdown,
                         const PsuBusLock& bus_lock, const SupplyOutputLost& output_lost) {
    auto opened = Psu::open(env);
    if (!opened) {
        BROVAND_ERROR(TARGET, "PSU watchdog thread: failed to open I2C", blog::display("error", opened.error().to_string()));
        return;
    }
    Psu psu = std::move(*opened);
    BROVAND_INFO(TARGET, "PSU watchdog thread started — feeding every {} s", PSU_WATCHDOG_FEED_PERIOD.count());

    HwClock& clock = *env.clock;
    HwClock::Instant next_feed = clock.now();
    HwClock::Instant next_check = next_feed;
    bool checking = output_lost != nullptr;
    while (!shutdown.is_cancelled()) {
        const HwClock::Instant now = clock.now();
        if (now >= next_feed) {
            std::lock_guard bus(*bus_lock);
            // The same frame that arms the watchdog: the first feed arms it.
            if (auto fed = psu.transact(CMD_WATCHDOG, WATCHDOG_FEED); !fed) {
                BROVAND_WARN(TARGET, "PSU watchdog feed failed", blog::display("error", fed.error().to_string()));
            }
            next_feed += PSU_WATCHDOG_FEED_PERIOD;
        }
        if (checking && now >= next_check) {
            next_check += PSU_OUTPUT_CHECK_PERIOD;
            // None in the last period before a feed: a feed never waits
            // behind a check, and the supply's own watchdog is strict.
            if (next_check + PSU_OUTPUT_CHECK_PERIOD >= next_feed) next_check = next_feed;
            std::optional<float> volts;
            bool off = false;
            {
                std::lock_guard bus(*bus_lock);
                const brovand_hal::HalResult<bool> on = psu.read_status();
                off = on && !*on;
                if (off) {
                    if (auto measured = psu.measure_voltage()) volts = *measured;
                }
            }
            // A reported-off output that still measures as a live rail is a
            // misread, not a loss.
            if (off && !(volts && *volts >= PSU_OUTPUT_LOST_BELOW_V)) {
                BROVAND_ERROR(TARGET, "PSU output lost — the supply reports its output off; stopping mining",
                              blog::text("output_v", volts ? fmt::format("{:.1f}", *volts) : std::string("unreadable")));
                output_lost->store(true);
                checking = false;
            }
        }
        const HwClock::Instant wake = checking ? std::min(next_feed, next_check) : next_feed;
        if (!wait_until_or_stopped(clock, wake, shutdown)) break;
    }

    BROVAND_INFO(TARGET, "PSU watchdog: shutdown signal, disabling watchdog so PSU stays on for cooldown");
    std::lock_guard bus(*bus_lock);
    (void)psu.disable_watchdog();
}

}  // namespace brovand::daemon
