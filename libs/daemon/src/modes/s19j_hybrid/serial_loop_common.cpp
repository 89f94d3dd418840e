#include <brovand/modes/s19j_hybrid/serial_loop_common.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include <brovand/modes/bm1362_work.hpp>
#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/modes/s19j_hybrid/hard_stop.hpp>
#include <brovand/modes/s19j_hybrid/run_guards.hpp>
#include <brovand/modes/s19j_hybrid/status.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/misc.hpp>

namespace blog = brovand_common::log;
namespace dspic = brovand_asic::dspic;

namespace brovand::s19j_hybrid_mining {

std::optional<std::uint8_t> chain_id_for_dspic(std::uint8_t addr) {
    const auto id = static_cast<std::uint8_t>(addr - 0x20);
    if (id < 4) return id;
    return std::nullopt;
}


std::string debug_opt(const std::optional<std::uint8_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

HashrateRates HashrateWindow::update(brovand_common::clock::Instant now, brovand_common::clock::Instant start,
                                     std::uint64_t difficulty_milli) {
    constexpr double GHS = 4294967296.0 / 1e9;
    const double sum = static_cast<double>(difficulty_milli) / 1000.0;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    HashrateRates r;
    r.average_ghs = elapsed > 0 ? sum * GHS / elapsed : 0.0;
    if (m_samples.empty()) {
        r.window_ghs = r.average_ghs;
    } else {
        const auto age_of = [&](const auto& s) { return std::chrono::duration<double>(now - s.first).count(); };
        auto anchor = m_samples.front();
        if (age_of(anchor) >= 60.0 && m_samples.size() >= 2) {
            for (const auto& s : m_samples)
                if (age_of(s) >= 60.0) anchor = s;
        }
        const double age = age_of(anchor);
        r.window_ghs = age > 0 ? std::max(sum - anchor.second, 0.0) * GHS / age : 0.0;
    }
    m_samples.emplace_back(now, sum);
    while (m_samples.size() >= 2 && std::chrono::duration<double>(now - m_samples[1].first).count() >= 60.0)
        m_samples.pop_front();
    return r;
}

brovand_stratum::acceptance_tracker::PoolSessionTelemetry copy_telemetry(const SharedPoolTelemetry* lock) {
    if (lock == nullptr) return {};
    std::shared_lock guard(lock->mutex);
    return lock->telemetry;
}

void at3_read(const std::optional<brovand_hal::i2c::I2cServiceHandle>& service, std::optional<std::uint8_t> chain_id,
              std::optional<std::uint8_t> fw, std::uint8_t addr, const HybridLaunch& launch) {
    if (!service || !chain_id || !fw) return;
    const auto cls = dspic::firmware_for_voltage_commands(*fw);
    using K = dspic::DspicFirmware::Kind;
    if (cls.kind != K::Fw89Framed && cls.kind != K::Fw8AFramed) return;
    const auto handle = dspic::DspicHandle::create(*service, launch.hw.clock, addr, fw);
    auto mv = dspic::measure_voltage(handle);
    if (!mv) {
        BROVAND_DEBUG(TARGET, "AT-3 0x3A read skipped", blog::display("error", mv.error()),
                      blog::text("addr", brovand_common::hex2(addr)));
        return;
    }
    if (*mv == 0 || *mv > 15140) {
        BROVAND_DEBUG(TARGET, "AT-3 0x3A read returned an implausible value — skipping (commanded fallback)",
                      blog::text("addr", brovand_common::hex2(addr)), blog::field("measured_mv", *mv));
        return;
    }
    const bool fw8a = cls.kind == K::Fw8AFramed;
    brovand_common::misc::record_chain_setpoint(*chain_id, *mv, fw8a);
    BROVAND_DEBUG(TARGET, "AT-3 measured rail published (advisory; telemetry-only, never used for control)",
                  blog::field("chain_id", *chain_id), blog::text("pic_addr", brovand_common::hex2(addr)),
                  blog::field("measured_mv", *mv), blog::field("fw8a_scale_unverified", fw8a));
}

brovand_common::runtime::Task<bool> send_cut_shares(ShareSender* shares,
                                                    std::vector<brovand_stratum::ShareSubmission>* found,
                                                    std::uint64_t shares_submitted,
                                                    std::function<void(std::uint64_t, std::string)> announce) {
    std::uint64_t share_no = shares_submitted - found->size();
    for (auto& share : *found) {
        ++share_no;
        const std::string nonce = share.nonce;
        auto sending = shares->send(std::move(share));
        auto sent = co_await std::move(sending);
        if (!sent) {
            BROVAND_ERROR(TARGET, "Share channel closed", blog::text("error", "channel closed"));
            co_return false;
        }
        announce(share_no, fmt::format("0x{}", brovand_common::ascii_case::to_upper(nonce)));
    }
    co_return true;
}

brovand_common::runtime::Task<std::expected<float, std::string>> supervise_serial_loop(
    HybridLaunch* launch, Am2ThermalSupervisor* thermal, std::string loop, std::string fan_fault_text) {
    brovand_common::runtime::Task<brovand_common::Result<float>> sampling =
        thermal_supervisor_sample_async(thermal, "runtime");
    auto sample = co_await std::move(sampling);
    if (!sample) {
        const std::string tripped =
            fmt::format("AM2 {} runtime thermal supervisor tripped — forcing home hard-stop", loop);
        BROVAND_ERROR(TARGET, "{}", tripped, blog::text("error", sample.error().display_chain()));
        hard_stop_with_fan_cap(launch->hw.root, launch->config, loop + "-runtime-thermal", hw_pause(launch->hw),
                               launch->power_cut.get());
        launch->cancel.cancel();
        // Told like the FPGA loop's trip: the webhook's "emergency_shutdown"
        // when a dangerous reading caused it.
        notify_thermal_trip(*launch, thermal);
        co_return std::unexpected(fmt::format("{}: {}", tripped, sample.error().display_chain()));
    }
    const float t = *sample;
    if (check_fan_stall(launch->hw.root, *thermal, t)) {
        BROVAND_ERROR(TARGET, "{}", fan_fault_text, blog::field("temp_c", t),
                      blog::field("hot_temp_c", thermal->hot_temp_c), blog::field("strikes", 3));
        hard_stop_with_fan_cap(launch->hw.root, launch->config, loop + "-fan-fault", hw_pause(launch->hw),
                               launch->power_cut.get());
        launch->cancel.cancel();
        co_return std::unexpected(std::move(fan_fault_text));
    }
    co_return t;
}

}  // namespace brovand::s19j_hybrid_mining
