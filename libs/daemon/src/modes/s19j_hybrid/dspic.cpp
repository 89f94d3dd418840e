#include <brovand/modes/s19j_hybrid/dspic.hpp>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;
namespace dspic = brovand_asic::dspic;

namespace brovand::s19j_hybrid_mining {

void disable_pic_voltage_best_effort(const brovand_hal::i2c::I2cServiceHandle& i2c_service,
                                     std::shared_ptr<brovand_hal::HwClock> clock,
                                     std::span<const std::uint8_t> addrs, std::uint8_t target_addr, bool fw_known,
                                     std::uint8_t fw, std::string_view reason) {
    for (const std::uint8_t addr : addrs) {
        const bool fw_applies = fw_known && addr == target_addr;
        const std::string fw_hint = fw_applies ? fmt::format("0x{:02X}", fw) : std::string("auto");
        const std::string addr_text = fmt::format("0x{:02X}", addr);
        dspic::DspicHandle handle = dspic::DspicHandle::create(
            i2c_service, clock, addr, fw_applies ? std::optional<std::uint8_t>(fw) : std::nullopt);
        if (auto beat = dspic::send_heartbeat(handle); !beat) {
            BROVAND_WARN(TARGET, "PIC heartbeat before best-effort disable failed (continuing)",
                         blog::text("error", beat.error().to_string()), blog::text("addr", addr_text),
                         blog::text("reason", reason));
        }
        if (auto off = dspic::disable_voltage(handle); !off) {
            BROVAND_WARN(TARGET, "PIC voltage disable failed during best-effort teardown",
                         blog::text("error", off.error().to_string()), blog::text("addr", addr_text),
                         blog::text("fw_hint", fw_hint), blog::text("reason", reason));
        } else {
            BROVAND_INFO(TARGET, "PIC voltage disabled during best-effort teardown", blog::text("addr", addr_text),
                         blog::text("fw_hint", fw_hint), blog::text("reason", reason));
        }
    }
}

namespace {

constexpr std::uint8_t FRAMED_HEARTBEAT[] = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
constexpr std::uint8_t BARE_HEARTBEAT[] = {0x55, 0xAA, 0x16};
constexpr auto PIC_HEARTBEAT_PERIOD = std::chrono::seconds(1);
constexpr std::uint64_t PIC_DEATH_TICKS = 20;

// Logged at 1, 2, 3 and every tenth failure.
bool throttled_report(std::uint64_t fails) { return fails < 4 || fails % 10 == 0; }

}  // namespace

void service_heartbeat_thread(brovand_hal::i2c::I2cServiceHandle i2c_service,
                              std::shared_ptr<brovand_hal::HwClock> clock, std::uint8_t addr,
                              std::optional<std::uint8_t> fw, std::vector<std::uint8_t> extra_addrs,
                              brovand_common::sync::CancellationToken stop, brovand_common::sync::CancellationToken run,
                              const std::function<void(std::string)>& record_error) {
    const dspic::DspicHandle target = dspic::DspicHandle::create(i2c_service, clock, addr, fw);
    BROVAND_INFO(TARGET, "PIC heartbeat running through AM2 I2C service (0x{:02X})", addr);
    for (const std::uint8_t extra : extra_addrs) {
        BROVAND_INFO(TARGET, "PIC heartbeat also keepaliving active dsPIC 0x{:02X} (BROVA_AM2_HEARTBEAT_ALL_ACTIVE_PICS)",
                     extra);
    }
    std::uint64_t fails = 0;
    std::vector<std::uint64_t> extra_fails(extra_addrs.size(), 0);
    while (!stop.is_cancelled()) {
        const std::span<const std::uint8_t> frame =
            target.bare ? std::span<const std::uint8_t>(BARE_HEARTBEAT) : std::span<const std::uint8_t>(FRAMED_HEARTBEAT);
        if (auto beat = dspic::write_frame_guarded(target, frame); beat) {
            if (fails > 0) BROVAND_INFO(TARGET, "PIC heartbeat OK after {} fails", fails);
            fails = 0;
        } else {
            ++fails;
            const std::string error = beat.error().to_string();
            if (throttled_report(fails)) {
                BROVAND_WARN(TARGET, "PIC heartbeat fail ({}x)", fails, blog::field("fails", fails),
                             blog::text("error", error));
            }
            if (fails >= PIC_DEATH_TICKS) {
                const std::string text = fmt::format(
                    "PIC heartbeat dead for {} consecutive ticks — cancelling run to cut chain voltage (load-bearing "
                    "safety rule)",
                    fails);
                BROVAND_ERROR(TARGET,
                              "PIC heartbeat dead for {} consecutive ticks — cancelling run to cut chain voltage "
                              "(load-bearing safety rule)",
                              fails, blog::field("fails", fails), blog::text("error", error));
                record_error(text);
                run.cancel();
                return;
            }
        }
        for (std::size_t i = 0; i < extra_addrs.size(); ++i) {
            const std::uint8_t extra = extra_addrs[i];
            if (auto sent = i2c_service.write(extra, FRAMED_HEARTBEAT); sent) {
                if (extra_fails[i] > 0) {
                    BROVAND_INFO(TARGET, "PIC heartbeat OK for 0x{:02X} after {} fails", extra, extra_fails[i]);
                }
                extra_fails[i] = 0;
            } else {
                const std::uint64_t n = ++extra_fails[i];
                if (throttled_report(n)) {
                    BROVAND_WARN(TARGET, "PIC heartbeat fail for 0x{:02X} ({}x)", extra, n, blog::field("fails", n),
                                 blog::text("addr", fmt::format("0x{:02X}", extra)),
                                 blog::text("error", "svc write: " + sent.error().to_string()));
                }
            }
        }
        clock->sleep(PIC_HEARTBEAT_PERIOD);
    }
}

brovand_common::Result<HeartbeatThread> spawn_pic_heartbeat_thread(
    brovand_hal::i2c::I2cServiceHandle i2c_service, std::shared_ptr<brovand_hal::HwClock> clock, std::uint8_t addr,
    std::optional<std::uint8_t> fw, std::vector<std::uint8_t> extra_addrs,
    const brovand_common::sync::CancellationToken& run) {
    auto body = [service = std::move(i2c_service), clock = std::move(clock), addr, fw,
                 extras = std::move(extra_addrs), run](brovand_common::sync::CancellationToken stop,
                                                      std::function<void(std::string)> record) mutable {
        service_heartbeat_thread(std::move(service), std::move(clock), addr, fw, std::move(extras), std::move(stop),
                                 run, record);
    };
    return HeartbeatThread::spawn("s19j-pic-hb", run, std::move(body), "Failed to spawn PIC heartbeat thread");
}

}  // namespace brovand::s19j_hybrid_mining
