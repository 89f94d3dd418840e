/*
 * Takes a BM1362 chain that already answers at 115200 baud, moves chips and host to the fast rate,
 * runs the per-chip register loop and hands the link back with a count of replying chips.
 * Environment switches choose the route: stay at 115200, switch the host before or after the
 * MiscCtrl writes, reclock through the jig sequence, or leave out the per-chip loop. After each
 * risky step a GetAddress probe decides whether to go on: no replies end the stage with an error,
 * while a partial chain continues. The order of chip write, drain, host switch and settle matters,
 * because both ends must change rate together.
 */
#include "modes/s19j_hybrid/fast_uart.hpp"

#include <chrono>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/chain_ops.hpp>
#include <brovand/modes/s19j_hybrid/presence.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand/modes/serial/chain_common.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;
using brovand_hal::serial_chain::SerialChainBackend;
using namespace std::chrono_literals;

namespace brovand::s19j_hybrid_mining {

namespace {

// Only the text of the HAL error survives, so code further up cannot branch on its kind.
brovand_common::Error from_hal(const brovand_hal::HalError& e) { return brovand_common::Error(e.to_string()); }

using brovand_common::hex8;

// An error here means the probe itself could not be carried out. A silent chain is a success with
// unique_chips at 0, so callers have to test the count as well.
brovand_common::Result<PresenceSummary> probe(SerialChainBackend& chain, std::string context) {
    auto p = probe_chip_presence(chain);
    if (!p) return std::unexpected(from_hal(p.error()).context(std::move(context)));
    return std::move(*p);
}

}  // namespace

// Takes the stage by value and with it the chain's only owner. On success the link moves into the
// result; on an error return it is destroyed with the parameter, so the caller has to open it
// again before another attempt.
brovand_common::Result<InitializedChain> run_fast_uart_stage(const brovand_hal::HwEnv& env, FastUartStage s) {
    // Refers to the backend object, not to the pointer that owns it, so it stays valid when
    // s.chain is moved into the result while the stop scope still has to end.
    SerialChainBackend& chain = *s.chain;
    // The stage owns the link until it hands it back: the scope ends first.
    const brovand_hal::serial_chain::StopCheckScope gate(chain, s.stop);
    brovand_hal::HwClock& clock = *env.clock;
    // The per-chip loop takes an 8-bit address step, so the stage's interval has to lie within 0
    // to 255.
    const auto interval = static_cast<std::uint8_t>(s.interval);

    // This route never touches the host baud or the FastUART register. The per-chip loop still
    // runs unless its own switch disables it, since the cores would otherwise have had the
    // broadcast activation only.
    if (env_flag("BROVA_AM2_SKIP_FAST_UART")) {
        BROVAND_WARN(TARGET,
                     "BROVA_AM2_SKIP_FAST_UART=1 - skipping BM1362 FastUART handoff and keeping command/work path at "
                     "115200",
                     blog::field("unique_chip_replies", s.count_115200), blog::field("baud", 115200),
                     blog::text("fpga_baud_divisor", "0x6C"));
        if (env_flag("BROVA_AM2_SKIP_115200_PER_CHIP")) {
            BROVAND_WARN(TARGET,
                         "BROVA_AM2_SKIP_115200_PER_CHIP=1 - leaving BM1362 cores broadcast-only-activated (A/B "
                         "comparison mode)");
        } else {
            BROVAND_INFO(TARGET, "Running BM1362 per-chip init loop at 115200 (skip-FastUART core activation)");
            // The checks named after a phase do not steer the flow here: nothing is taken from
            // them, and only the explicit probes can end the stage.
            verify_presence_after_phase(chain, "pre_per_chip_loop_115200");
            if (auto r = ablate_per_chip_misc_ctrl(chain, clock, s.expected_chips, interval); !r)
                return std::unexpected(from_hal(r.error()));
            verify_presence_after_phase(chain, "post_per_chip_loop_115200");
            auto p = probe(chain, "Post-per-chip GetAddress verification failed at 115200");
            if (!p) return std::unexpected(p.error());
            BROVAND_INFO(TARGET, "BM1362 post-per-chip GetAddress verification at 115200", blog::field("baud", 115200),
                         blog::field("expected", s.expected_chips), blog::field("unique_chip_replies", p->unique_chips),
                         blog::text("summary", p->summary));
            // The chain had replied before the loop, so silence now points at the loop. A count
            // between zero and expected_chips is logged above and accepted.
            if (p->unique_chips == 0) {
                return brovand_common::fail(fmt::format(
                    "BM1362 post-per-chip verification FAILED at 115200 on {} — chain replied before the per-chip "
                    "loop but went silent after it. summary: {}",
                    s.device, p->summary));
            }
        }
        verify_presence_after_phase(chain, "pre_mining");
        BROVAND_INFO(TARGET,
                     "=== BM1362 INIT COMPLETE - {} unique chip replies at {} MHz (FastUART skipped; chain remains at "
                     "115200) ===",
                     s.count_115200, s.target_mhz, blog::text("pll", hex8(s.pll_word)),
                     blog::field("unique_chip_replies", s.count_115200));
        return InitializedChain{std::move(s.chain), s.count_115200};
    }

    const bool host_first = env_flag("BROVA_AM2_FASTUART_SWITCH_HOST_FIRST");
    const bool jig = env_flag("BROVA_AM2_BAUD_JIG_PLL1_RECLOCK");
    // Register value and host baud are independent settings, and nothing here checks one against
    // the other. Overriding one usually means overriding both: if they describe different rates,
    // the chips and the host lose each other at the switch.
    const std::uint32_t fast_value = read_env_u32_with_default("BROVA_AM2_FAST_UART_VALUE", 0x3011);
    const std::uint32_t fast_baud = read_env_u32_with_default("BROVA_AM2_FAST_UART_BAUD", 3125000);
    const std::uint64_t settle_ms = fast_uart_settle_ms();
    // The two choices hold the same four bytes, rotated by one position: B0 00 C1 00 against 00 C1
    // 00 B0.
    const std::uint32_t misc_post = env_flag("BROVA_AM2_MISC_CTRL_POST_FAST_BOSMINER") ? 0xB000C100U : 0x00C100B0U;

    // The jig sequence replaces the plain FastUART register write, and further down it also
    // suppresses the MiscCtrl writes in both switching orders.
    if (jig) {
        if (auto r = jig_reclock_bm1362(chain, clock, fast_baud); !r) return std::unexpected(from_hal(r.error()));
    } else {
        if (auto r = write_all(chain, 0x28, fast_value); !r) return std::unexpected(from_hal(r.error()));
        // The command has to leave at the old rate. Bytes still queued when the host changes baud
        // would go out at a speed the chips are not yet listening to.
        if (auto r = chain.drain(); !r) return std::unexpected(from_hal(r.error()));
        clock.sleep(10ms);
    }

    // Moves the host side only; the chips must have been told before. The baud is read from the
    // backend before and after, so the log shows what was really set beside what was requested.
    // The two branches differ in their message alone.
    const auto switch_host = [&]() -> brovand_common::Status {
        const std::uint32_t before = chain.baud();
        if (auto r = chain.set_baud(fast_baud); !r) return std::unexpected(from_hal(r.error()));
        const std::uint32_t after = chain.baud();
        if (host_first) {
            BROVAND_INFO(TARGET, "FastUART (host-switch-first): host UART backend baud transition",
                         blog::field("baud_before", before), blog::field("baud_after", after),
                         blog::field("requested", fast_baud));
        } else {
            BROVAND_INFO(TARGET, "FastUART (canonical): host UART backend baud transition",
                         blog::field("baud_before", before), blog::field("baud_after", after),
                         blog::field("requested", fast_baud));
        }
        return {};
    };

    // The host's settle at the fast rate, which a stop ends within a slice.
    const auto settle = [&] {
        // False means a stop arrived during the pause. Both callers turn that into the stopped()
        // error before anything more is sent to the chain.
        return brovand::serial_mining::pause_unless_stopped(clock, chain, std::chrono::milliseconds(settle_ms));
    };

    // Filled by whichever switching order runs, so the checks after the branch are written once
    // for both.
    PresenceSummary immediate;
    if (host_first) {
        BROVAND_WARN(TARGET,
                     "BROVA_AM2_FASTUART_SWITCH_HOST_FIRST=1 - switching host UART immediately after FastUART before "
                     "post-fast MiscCtrl",
                     blog::text("fast_uart", hex8(fast_value)), blog::field("baud", fast_baud));
        if (auto r = switch_host(); !r) return std::unexpected(r.error());
        if (!settle()) return std::unexpected(brovand_asic::bringup::stopped());
        // Only a probe that cannot run ends the stage here. Zero replies are merely logged,
        // because MiscCtrl is still to be written and the probe after it is the one that counts.
        auto p = probe(chain, fmt::format("Fast-baud GetAddress probe before post-fast MiscCtrl failed at {}", fast_baud));
        if (!p) return std::unexpected(p.error());
        BROVAND_INFO(TARGET, "BM1362 fast-baud GetAddress before post-fast MiscCtrl", blog::field("baud", fast_baud),
                     blog::field("expected", s.expected_chips), blog::field("unique_chip_replies", p->unique_chips),
                     blog::text("summary", p->summary));
        if (!jig) {
            // In this order the MiscCtrl writes already travel at the fast rate, so they reach the
            // chips only if the handoff worked.
            if (auto r = write_misc_ctrl_triple(chain, clock, misc_post); !r) return std::unexpected(from_hal(r.error()));
        }
        clock.sleep(100ms);
        auto q = probe(chain, fmt::format("Fast-baud GetAddress probe after post-fast MiscCtrl failed at {}", fast_baud));
        if (!q) return std::unexpected(q.error());
        BROVAND_INFO(TARGET, "Baud upgraded using host-switch-first FastUART order",
                     blog::text("pll", hex8(s.pll_word)),
                     blog::text("fast_uart", hex8(fast_value)), blog::field("baud", fast_baud),
                     blog::text("misc_ctrl", hex8(misc_post)));
        immediate = std::move(*q);
    } else {
        if (!jig) {
            // In the default order the host is still at its old rate, so MiscCtrl goes out before
            // the switch, followed by a short pause, and the first fast-rate traffic is the probe.
            if (auto r = write_misc_ctrl_triple(chain, clock, misc_post); !r) return std::unexpected(from_hal(r.error()));
        }
        clock.sleep(10ms);
        if (auto r = switch_host(); !r) return std::unexpected(r.error());
        if (!settle()) return std::unexpected(brovand_asic::bringup::stopped());
        BROVAND_INFO(TARGET, "Baud upgraded using traced BM1362 FastUART + MiscCtrl order",
                     blog::text("pll", hex8(s.pll_word)), blog::text("fast_uart", hex8(fast_value)),
                     blog::field("baud", fast_baud), blog::text("misc_ctrl", hex8(misc_post)));
        auto q = probe(chain, fmt::format("Immediate fast-baud GetAddress verification failed at {}", fast_baud));
        if (!q) return std::unexpected(q.error());
        immediate = std::move(*q);
    }

    BROVAND_INFO(TARGET, "BM1362 immediate fast-baud GetAddress verification", blog::field("baud", fast_baud),
                 blog::field("expected", s.expected_chips), blog::field("unique_chip_replies", immediate.unique_chips),
                 blog::text("summary", immediate.summary));
    if (immediate.unique_chips == 0) {
        return brovand_common::fail(fmt::format(
            "BM1362 immediate fast-baud verification FAILED — 0 chips responded to GetAddress at {} baud on {} "
            "immediately after the baud switch. The chain replied at 115200 but the FastUART handoff itself did not "
            "produce a readable fast-baud chain. summary: {}",
            fast_baud, s.device, immediate.summary));
    }
    // A partial chain is worth running: with 126 chips expected, 125 replies give this warning and
    // the stage continues, whereas 0 has already failed above.
    if (immediate.unique_chips < s.expected_chips) {
        BROVAND_WARN(TARGET, "BM1362 immediate fast-baud verification: only some chips replied",
                     blog::field("expected", s.expected_chips), blog::field("got", immediate.unique_chips));
    }
    verify_presence_after_phase(chain, "post_fast_baud_switch");
    if (auto r = send_uart_relay_lab_broadcast(chain, clock, "bm1362_step6_fast_baud"); !r)
        return std::unexpected(from_hal(r.error()));

    // Leaves the chain as the immediate check found it, so that check's count becomes the result;
    // no further count is taken.
    if (env_flag("BROVA_AM2_SKIP_FAST_PER_CHIP_LOOP")) {
        BROVAND_WARN(TARGET,
                     "BROVA_AM2_SKIP_FAST_PER_CHIP_LOOP=1 — skipping post-fast per-chip A8/18/3C loop; proceeding with "
                     "immediate fast-baud verified chain",
                     blog::field("unique_chip_replies", immediate.unique_chips));
        verify_presence_after_phase(chain, "pre_mining");
        BROVAND_INFO(TARGET, "=== BM1362 INIT COMPLETE — {} unique chip replies at {} MHz (post-fast per-chip loop skipped) ===",
                     immediate.unique_chips, s.target_mhz, blog::text("pll", hex8(s.pll_word)),
                     blog::field("unique_chip_replies", immediate.unique_chips));
        return InitializedChain{std::move(s.chain), immediate.unique_chips};
    }

    verify_presence_after_phase(chain, "pre_per_chip_loop_fast_baud");
    // Runs only once the chain has proved readable at the fast rate, so a loss found by the next
    // probe can be laid to this loop and not to the baud switch.
    if (auto r = ablate_per_chip_misc_ctrl(chain, clock, s.expected_chips, interval); !r)
        return std::unexpected(from_hal(r.error()));
    verify_presence_after_phase(chain, "post_per_chip_loop_fast_baud");
    auto p = probe(chain, fmt::format("Post-per-chip fast-baud GetAddress verification failed at {}", fast_baud));
    if (!p) return std::unexpected(p.error());
    BROVAND_INFO(TARGET, "BM1362 post-per-chip fast-baud GetAddress verification", blog::field("baud", fast_baud),
                 blog::field("expected", s.expected_chips), blog::field("unique_chip_replies", p->unique_chips),
                 blog::text("summary", p->summary));
    // Fatal even though the earlier fast-rate check passed: work sent to a chain that has gone
    // silent would bring back no nonces.
    if (p->unique_chips == 0) {
        return brovand_common::fail(fmt::format(
            "BM1362 post-per-chip fast-baud verification FAILED — 0 chips responded to GetAddress at 3.125M on {}. The "
            "chain replied immediately after FastUART but disappeared after the post-fast per-chip loop; refusing to "
            "dispatch FPGA work into a silent chain. summary: {}",
            s.device, p->summary));
    }
    if (p->unique_chips < s.expected_chips) {
        BROVAND_WARN(TARGET,
                     "BM1362 post-per-chip fast-baud verification: only some chips replied — continuing but expect "
                     "partial yield",
                     blog::field("expected", s.expected_chips), blog::field("got", p->unique_chips));
    } else {
        BROVAND_INFO(TARGET, "BM1362 post-per-chip fast-baud verification: all {} chips replied", p->unique_chips,
                     blog::field("count", p->unique_chips));
    }
    verify_presence_after_phase(chain, "pre_mining");
    BROVAND_INFO(TARGET, "=== BM1362 INIT COMPLETE — {} unique chip replies at {} MHz ===", p->unique_chips,
                 s.target_mhz, blog::text("pll", hex8(s.pll_word)),
                 blog::field("unique_chip_replies", p->unique_chips));
    // The count comes from the last probe and may be lower than the one taken right after the baud
    // switch.
    return InitializedChain{std::move(s.chain), p->unique_chips};
}

}  // namespace brovand::s19j_hybrid_mining
