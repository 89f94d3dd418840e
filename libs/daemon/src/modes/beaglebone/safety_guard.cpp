#include <brovand/modes/beaglebone/safety_guard.hpp>

#include <brovand/modes/beaglebone/dspic.hpp>
#include <brovand/modes/beaglebone/gpio.hpp>

#include "fields.hpp"

#include <algorithm>
#include <chrono>

namespace brovand::am3_bb_mining {

namespace {
namespace blog = brovand_common::log;
using detail::TARGET;
using namespace std::chrono_literals;

brovand_hal::Pause pause_on(const std::shared_ptr<brovand_hal::HwClock>& clock) {
    return [clock](std::chrono::milliseconds d) {
        if (clock) clock->sleep(d);
    };
}
}  // namespace

std::uint8_t quiet_safe_pwm(std::uint8_t fan_min_pwm, std::uint8_t fan_max_pwm) {
    return std::min({fan_max_pwm, std::uint8_t{30}, std::max(fan_min_pwm, std::uint8_t{10})});
}

std::vector<std::uint32_t> reset_lines_in_use(std::span<const std::uint32_t> asic_reset_gpios,
                                              std::size_t chain_count) {
    const std::size_t n = std::min(chain_count, asic_reset_gpios.size());
    return {asic_reset_gpios.begin(), asic_reset_gpios.begin() + static_cast<std::ptrdiff_t>(n)};
}

Am3BbSafetyGuard::Am3BbSafetyGuard(Arming arming) : m_a(std::move(arming)) {}

Am3BbSafetyGuard::~Am3BbSafetyGuard() { safety_teardown(*this); }

void Am3BbSafetyGuard::attach_dspic(brovand_hal::i2c::I2cServiceHandle i2c, std::vector<std::uint8_t> addrs) {
    m_dspic_i2c.reset();
    m_dspic_i2c.emplace(std::move(i2c));
    m_active_dspic_addrs = std::move(addrs);
    BROVAND_INFO(TARGET, "am3-bb: quiet safety guard attached to dsPIC voltage controllers",
                 detail::bytes_field("active_dspic_addrs", m_active_dspic_addrs));
}

void safety_teardown(Am3BbSafetyGuard& g) {
    if (!g.m_torn_down) {
        g.m_torn_down = true;
        const Am3BbSafetyGuard::Arming& a = g.m_a;
        if (a.fan_backend) a.fan_backend->set_pwm(a.safe_pwm);

        bool dspic_disable_ok = true;
        if (g.m_dspic_i2c) {
            for (std::uint8_t addr : g.m_active_dspic_addrs) {
                const std::uint32_t chain = dspic_chain(addr);
                auto reply = dspic_transaction(*g.m_dspic_i2c, chain, addr, dspic_frames::DISABLE_VOLTAGE, 2, 50, 20,
                                               "safety-guard-disable-voltage");
                if (reply) {
                    BROVAND_INFO(TARGET, "am3-bb: safety guard disabled dsPIC voltage", blog::field("chain", chain),
                                 detail::hex8_field("addr", addr), detail::bytes_field("reply", *reply));
                } else {
                    BROVAND_WARN(TARGET, "am3-bb: safety guard dsPIC disable-voltage failed",
                                 blog::field("chain", chain), detail::hex8_field("addr", addr),
                                 detail::error_field(reply.error()));
                    dspic_disable_ok = false;
                }
            }
        }

        const brovand_hal::Pause pause = pause_on(a.clock);
        bool resets_asserted_ok = true;
        for (std::uint32_t line : a.reset_gpios) {
            brovand_common::Status done = export_gpio_output(a.root, line, true, OutputLevel::Low, pause);
            if (done) done = write_gpio_attr(a.root, line, "value", "1");
            if (!done) {
                BROVAND_WARN(TARGET, "am3-bb: safety guard failed to assert active-low ASIC reset",
                             blog::field("gpio", line), detail::error_field(done.error()));
                resets_asserted_ok = false;
            }
        }

        const std::string_view off = board_enable_off_level(a.board_enable_active_high);
        brovand_common::Status enable_off = export_gpio_output(
            a.root, a.board_enable_gpio, false, board_enable_off_output(a.board_enable_active_high), pause);
        if (enable_off) enable_off = write_gpio_attr(a.root, a.board_enable_gpio, "value", off);
        const std::string resets = detail::number_list<std::uint32_t>(a.reset_gpios);
        if (!enable_off) {
            BROVAND_WARN(TARGET, "am3-bb: safety guard failed to drive board-enable off",
                         blog::field("gpio", a.board_enable_gpio), blog::text("off_level", off),
                         detail::error_field(enable_off.error()));
        } else if (dspic_disable_ok && resets_asserted_ok) {
            BROVAND_INFO(TARGET,
                         "am3-bb: safety guard teardown complete (voltage off, resets asserted, quiet fan cap preserved)",
                         blog::display("reset_gpios", resets), blog::field("board_enable_gpio", a.board_enable_gpio),
                         blog::text("board_enable_off_level", off), blog::field("safe_pwm", a.safe_pwm));
        } else {
            BROVAND_WARN(TARGET,
                         "am3-bb: safety guard drove board-enable OFF (the load-bearing power cut + quiet fan cap), but "
                         "did NOT confirm all legs — dsPIC-disable and/or reset-assert reported errors above. "
                         "Board-enable-off remains the safety net.",
                         blog::display("reset_gpios", resets), blog::field("board_enable_gpio", a.board_enable_gpio),
                         blog::text("board_enable_off_level", off), blog::field("safe_pwm", a.safe_pwm),
                         blog::field("dspic_disable_ok", dspic_disable_ok),
                         blog::field("resets_asserted_ok", resets_asserted_ok));
        }
    }
    g.m_dspic_i2c.reset();
    g.m_active_dspic_addrs.clear();
    g.m_a.fan_backend.reset();
}

brovand_common::Status repulse_asic_resets(const brovand_common::fs::Root& root,
                                           std::span<const std::uint32_t> reset_gpios, std::size_t chain_count,
                                           brovand_hal::HwClock& clock) {
    const std::vector<std::uint32_t> lines = reset_lines_in_use(reset_gpios, chain_count);
    if (lines.empty()) return {};
    for (std::uint32_t line : lines) {
        if (auto done = write_gpio_value(root, line, true); !done) return done;
    }
    clock.sleep(200ms);
    for (std::uint32_t line : lines) {
        if (auto done = write_gpio_value(root, line, false); !done) return done;
        clock.sleep(10ms);
    }
    clock.sleep(1100ms);
    BROVAND_INFO(TARGET, "am3-bb: ASIC resets re-pulsed after dsPIC rail enable",
                 blog::display("reset_gpios", detail::number_list<std::uint32_t>(lines)), blog::field("assert_ms", 200),
                 blog::field("release_settle_ms", 1100));
    return {};
}

}  // namespace brovand::am3_bb_mining
