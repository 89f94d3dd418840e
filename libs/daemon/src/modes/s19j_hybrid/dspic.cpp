#include <brovand/modes/s19j_hybrid/dspic.hpp>

#include <optional>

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

}  // namespace brovand::s19j_hybrid_mining
