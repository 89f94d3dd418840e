/*
 * Shuts the mining hardware down in a fixed order and pulses the ASIC reset lines again on
 * request. The guard is given its fan backend, GPIO lines and clock when built, and the dsPIC bus
 * handle later through attach_dspic. safety_teardown, run by the destructor or called earlier,
 * sets the fans, disables the dsPIC voltages, drives the resets, switches the board enable off and
 * then records whether the power cut was confirmed. A failed step is logged and the later ones
 * still run.
 */
#include <brovand/modes/beaglebone/safety_guard.hpp>

#include <brovand/modes/beaglebone/dspic.hpp>
#include <brovand/modes/beaglebone/events.hpp>
#include <brovand/modes/beaglebone/gpio.hpp>
#include <brovand/modes/beaglebone/mining_loop.hpp>

#include <algorithm>
#include <chrono>

namespace brovand::am3_bb_mining {

namespace {
using namespace std::chrono_literals;

brovand_hal::Pause pause_on(const std::shared_ptr<brovand_hal::HwClock>& clock) {
    return [clock](std::chrono::milliseconds d) {
        if (clock) clock->sleep(d);
    };
}
}  // namespace

// The duty is fan_min_pwm raised to at least 10, then held to 30 and to fan_max_pwm. With 20 and
// 100 it gives 20; with 5 and 100 it gives 10; with 50 and 100 it gives 30. The maximum wins over
// the floor of 10, so 5 and 8 give 8.
std::uint8_t quiet_safe_pwm(std::uint8_t fan_min_pwm, std::uint8_t fan_max_pwm) {
    return std::min({fan_max_pwm, std::uint8_t{30}, std::max(fan_min_pwm, std::uint8_t{10})});
}

std::vector<std::uint32_t> reset_lines_in_use(std::span<const std::uint32_t> asic_reset_gpios,
                                              std::size_t chain_count) {
    // The smaller count keeps the iterator range inside the span: four configured lines and three
    // chains give the first three lines, while two lines and three chains give both.
    const std::size_t n = std::min(chain_count, asic_reset_gpios.size());
    return {asic_reset_gpios.begin(), asic_reset_gpios.begin() + static_cast<std::ptrdiff_t>(n)};
}

Am3BbSafetyGuard::Am3BbSafetyGuard(Arming arming) : m_a(std::move(arming)) {}

Am3BbSafetyGuard::~Am3BbSafetyGuard() { safety_teardown(*this); }

void Am3BbSafetyGuard::attach_dspic(brovand_hal::i2c::I2cServiceHandle i2c, std::vector<std::uint8_t> addrs) {
    m_dspic_i2c.reset();
    m_dspic_i2c.emplace(std::move(i2c));
    m_active_dspic_addrs = std::move(addrs);
    events::safety_guard_attached(m_active_dspic_addrs);
}

void safety_teardown(Am3BbSafetyGuard& g) {
    // The flag is set before the work starts, so an explicit teardown followed by the destructor
    // sends the hardware sequence once.
    if (!g.m_torn_down) {
        g.m_torn_down = true;
        const Am3BbSafetyGuard::Arming& a = g.m_a;
        if (a.fan_backend) a.fan_backend->set_pwm(a.safe_pwm);

        bool dspic_disable_ok = true;
        // Without an attached bus there is nothing to disable, and dspic_disable_ok stays true.
        // The cut is then judged by the board enable alone.
        if (g.m_dspic_i2c) {
            for (std::uint8_t addr : g.m_active_dspic_addrs) {
                const std::uint32_t chain = dspic_chain(addr);
                auto reply = dspic_transaction(*g.m_dspic_i2c, chain, addr, dspic_frames::DISABLE_VOLTAGE, 2, 50, 20,
                                               "safety-guard-disable-voltage");
                if (reply) {
                    events::guard_disabled_dspic_voltage(chain, addr, *reply);
                } else {
                    events::guard_dspic_disable_failed(chain, addr, reply.error());
                    dspic_disable_ok = false;
                }
            }
        }

        const brovand_hal::Pause pause = pause_on(a.clock);
        bool resets_asserted_ok = true;
        for (std::uint32_t line : a.reset_gpios) {
            // The value is written only after the export succeeded, and done keeps the first
            // error. A line that fails is logged and the loop goes on, so the remaining lines are
            // still driven.
            brovand_common::Status done = export_gpio_output(a.root, line, true, OutputLevel::Low, pause);
            if (done) done = write_gpio_attr(a.root, line, "value", "1");
            if (!done) {
                events::guard_reset_assert_failed(line, done.error());
                resets_asserted_ok = false;
            }
        }

        const std::string_view off = board_enable_off_level(a.board_enable_active_high);
        brovand_common::Status enable_off = export_gpio_output(
            a.root, a.board_enable_gpio, false, board_enable_off_output(a.board_enable_active_high), pause);
        if (enable_off) enable_off = write_gpio_attr(a.root, a.board_enable_gpio, "value", off);
        // The boards are proven off once their enable is and every
        // controller took its disable.
        const bool cut = enable_off.has_value() && dspic_disable_ok;
        if (a.power_cut) a.power_cut->record(cut);
        // A board that may still be powered keeps the most cooling the mode
        // gives, not the quiet duty of a board known off.
        if (!cut && a.fan_backend) {
            const std::uint8_t held = std::max(fan_pwm_cap(a.fan_max_pwm), a.safe_pwm);
            a.fan_backend->set_pwm(held);
            events::guard_fans_held_over_unconfirmed_cut(held, enable_off.has_value(), dspic_disable_ok);
        }
        // Teardown is reported complete only when the enable, the dsPIC disables and the resets
        // all succeeded. A failed reset alone gives the unconfirmed report but does not raise the
        // fans, since cut leaves resets out.
        if (!enable_off) {
            events::guard_board_enable_off_failed(a.board_enable_gpio, off, enable_off.error());
        } else if (dspic_disable_ok && resets_asserted_ok) {
            events::guard_teardown_complete(a.reset_gpios, a.board_enable_gpio, off, a.safe_pwm);
        } else {
            events::guard_teardown_unconfirmed(a.reset_gpios, a.board_enable_gpio, off, a.safe_pwm, dspic_disable_ok,
                                               resets_asserted_ok);
        }
    }
    // These releases sit outside the flag check, so a repeated call drops the handles too,
    // including a bus attached after the first teardown.
    g.m_dspic_i2c.reset();
    g.m_active_dspic_addrs.clear();
    g.m_a.fan_backend.reset();
}

// Drives the lines in use to true together, holds them for 200 ms, then sets them to false one by
// one with 10 ms after each. Three lines take 200 + 30 + 1100 = 1330 ms of sleep. The first failed
// write returns its error at once, and the remaining lines are left as they are. No lines means
// success without any wait.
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
    events::asic_resets_repulsed(lines, 200, 1100);
    return {};
}

}  // namespace brovand::am3_bb_mining
