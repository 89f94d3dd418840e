// BM1362 chain initialisation over the chain UART, up to the PLL step; the
// fast-rate hand-off and the result follow in the fast-UART stage.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "modes/s19j_hybrid/fast_uart.hpp"

#include <brovand/modes/s19j_hybrid/chain.hpp>
#include <brovand/modes/s19j_hybrid/chain_ops.hpp>
#include <brovand/modes/s19j_hybrid/control.hpp>
#include <brovand/modes/s19j_hybrid/presence.hpp>
#include <brovand/modes/s19j_hybrid/re018.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand/modes/serial/chain_common.hpp>
#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain_backend.hpp>
#include <brovand_hal/uio.hpp>

namespace blog = brovand_common::log;
using brovand_hal::serial_chain::SerialChainBackend;
using namespace std::chrono_literals;

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr std::string_view FPGA_PROBE_ERROR =
    "BROVA_AM2_USE_FPGA_CHAIN=1 — FPGA-chain init sequence executed for Phase-0 probe, but full per-chip init "
    "through the trait is Phase 2.5 future work. Unset the env flag to use the proven SerialChainBackend path; "
    "meanwhile validate the FPGA register state via the `fpga_chain_backend_probe` example binary on the target.";
constexpr std::string_view STAGE = "pre-enum (init_asic_chain)";
constexpr std::uint32_t SLAM_525_WORD = 0x40A80265;

brovand_common::Error from_hal(const brovand_hal::HalError& e) { return brovand_common::Error(e.to_string()); }
using brovand_common::hex8;

#define TRY_HAL(expr)                                                  \
    do {                                                               \
        if (auto r_ = (expr); !r_) return std::unexpected(from_hal(r_.error())); \
    } while (false)

void hot_start_baud_reset(const brovand_hal::HwEnv& env, std::string_view device, std::uint32_t misc,
                          const brovand_hal::StopCheck& stop) {
    if (env_flag("BROVA_AM2_SKIP_HOTSTART_BAUD_RESET")) {
        BROVAND_INFO(TARGET,
                     "BROVA_AM2_SKIP_HOTSTART_BAUD_RESET=1 — skipping reset_asic_baud() (cold-boot standalone: chain "
                     "already at 115200, hot-baud reset would perturb the chain UART before the first enum)");
        return;
    }
    BROVAND_INFO(TARGET, "Hot-start baud reset");
    for (const std::uint32_t baud : {3125000U, 1562500U}) {
        if (brovand_hal::stop_requested(stop)) return;
        auto opened = SerialChainBackend::open(env, 0, device, baud);
        if (!opened) continue;
        const brovand_hal::serial_chain::StopCheckScope gate(**opened, stop);
        (void)brovand::serial_mining::chain_inactive(**opened);
        (void)write_misc_ctrl_triple(**opened, *env.clock, misc);
        env.clock->sleep(20ms);
    }
    if (!brovand_hal::sleep_unless_stopped(*env.clock, 50ms, stop)) return;
    BROVAND_INFO(TARGET, "Baud reset complete");
}

std::unique_ptr<SerialChainBackend> open_companion(const brovand_hal::HwEnv& env, std::string_view device) {
    const std::string companion = second_chain_uart_path();
    if (companion == device) return nullptr;
    if (brovand_common::fs::exists(env.root, "/sys/bus/platform/devices/43c23000.chain3-work-tx/driver")) {
        if (auto w = brovand_common::fs::write(env.root, "/sys/bus/platform/drivers/uio_pdrv_genirq/unbind", "43c23000.chain3-work-tx"); w) {
            BROVAND_INFO(TARGET, "RANK-5: unbound chain3-work-tx (freed ttyS3 IRQ) for companion open",
                         blog::text("device", "43c23000.chain3-work-tx"));
        } else {
            BROVAND_WARN(TARGET, "RANK-5: chain3-work-tx unbind failed (companion open may fall back)",
                         blog::text("device", "43c23000.chain3-work-tx"), blog::text("error", w.error().display_chain()));
        }
    }
    auto opened = SerialChainBackend::open(env, 3, companion, 115200);
    if (!opened) {
        BROVAND_WARN(TARGET, "RANK-5: companion UART open failed (non-fatal; proceeding single-UART)",
                     blog::text("companion", companion), blog::display("error", opened.error()));
        return nullptr;
    }
    (void)(*opened)->flush_input();
    if (auto out2 = (*opened)->assert_mcr_out2(); !out2) {
        BROVAND_WARN(TARGET, "RANK-5: companion OUT2 assert failed (non-fatal)", blog::text("companion", companion),
                     blog::display("error", out2.error()));
    } else {
        BROVAND_INFO(TARGET,
                     "RANK-5: companion PL-UART opened + OUT2 asserted and HELD before primary enum (bosminer opens "
                     "BOTH ttyS1+ttyS3; .25 fabric may gate the chain TX clock on both UARTs)",
                     blog::text("companion", companion));
    }
    return std::move(*opened);
}

brovand_common::Status board_control_bit8(const brovand_hal::HwEnv& env) {
    auto board = brovand_hal::uio::UioDevice::open(env, board_control_uio(env.root));
    if (!board) {
        return brovand_common::fail(fmt::format("W2-diff board-control: BoardControl::open(uio17) failed at {}: {}",
                                                STAGE, board.error().to_string()));
    }
    const std::uint32_t before = board->read_reg(0x04);
    board->write_reg(0x04, before | 0x100);
    const std::uint32_t after = board->read_reg(0x04);
    if ((after & 0x100) == 0) {
        return brovand_common::fail(fmt::format(
            "W2-diff board-control: +0x04 bit 8 set failed at {}: board-control bit8 set failed: before=0x{:08X} "
            "desired=0x{:08X} after=0x{:08X}",
            STAGE, before, before | 0x100, after));
    }
    BROVAND_INFO(TARGET,
                 "W2-diff board-control: +0x04 bit 8 (0x100) set — expect after=0x...134 (byte-identical to live "
                 "bosminer-engaged)",
                 blog::text("stage", STAGE), blog::text("env", "BROVA_AM2_BOARD_CONTROL_BIT8=1"),
                 blog::text("before", hex8(before)), blog::text("after", hex8(after)));
    return {};
}

brovand_common::Status broadcast_part(SerialChainBackend& chain, brovand_hal::HwClock& clock, bool bosminer) {
    TRY_HAL(write_all(chain, 0xA8, bosminer ? 0x00000000U : 0x00070000U));
    clock.sleep(10ms);
    verify_presence_after_phase(chain, "post_a8");
    TRY_HAL(write_misc_ctrl_triple(chain, clock, bosminer ? 0xB000C100U : 0xFF0FC100U));
    clock.sleep(10ms);
    verify_presence_after_phase(chain, "post_miscctrl_x3");
    TRY_HAL(write_all(chain, 0xA4, 0x9000FFFF));
    clock.sleep(10ms);
    return {};
}

brovand_common::Status enumeration_part(SerialChainBackend& chain, brovand_hal::HwClock& clock, std::uint8_t chips,
                                        unsigned interval) {
    for (int k = 0; k < 3; ++k) {
        TRY_HAL(brovand::serial_mining::chain_inactive(chain));
        (void)brovand::serial_mining::pause_unless_stopped(clock, chain, 300ms);
    }
    for (std::size_t i = 0; i < chips; ++i) {
        TRY_HAL(brovand::serial_mining::set_chip_address(chain, brovand::serial_mining::chip_address(i, interval)));
        if ((i & 0x0F) == 0x0F) clock.sleep(2ms);
    }
    clock.sleep(10ms);
    return {};
}

brovand_common::Status core_part(SerialChainBackend& chain, brovand_hal::HwClock& clock) {
    static constexpr std::array<std::pair<std::uint8_t, std::uint32_t>, 4> CORE{
        {{0x3C, 0x80008540}, {0x3C, 0x80008008}, {0x54, 0x00000003}, {0x58, 0x00011111}}};
    for (const auto& [reg, value] : CORE) {
        TRY_HAL(write_all(chain, reg, value));
        clock.sleep(10ms);
    }
    verify_presence_after_phase(chain, "post_3c_x3_broadcast_block");
    TRY_HAL(write_all(chain, 0x14, 0x000000FF));
    clock.sleep(10ms);
    TRY_HAL(write_all(chain, 0x10, 0x00001381));
    clock.sleep(10ms);
    TRY_HAL(send_uart_relay_lab_broadcast(chain, clock, "bm1362_step4_115200"));
    BROVAND_INFO(TARGET, "BM1362: ticket_mask + nonce_range + optional UART relay stage @ 115200",
                 blog::text("ticket_mask", "0x000000FF"), blog::text("nonce_range", "0x00001381"),
                 blog::field("relay_lab_enabled", env_flag("BROVA_BM1362_ENABLE_UART_RELAY_LAB")));
    return {};
}

brovand_common::Status run_pll_ramp(SerialChainBackend& chain, brovand_hal::HwClock& clock, std::uint16_t f,
                                std::uint32_t table_word) {
    TRY_HAL(write_all(chain, 0x70, 0));
    clock.sleep(10ms);
    const auto steps = brovand_asic::drivers::bm1362::frequency_ramp(f);
    BROVAND_INFO(TARGET, "BM1362 PLL ramp engaged (Wave-6 hypothesis fix)", blog::field("start_mhz", 400),
                 blog::field("target_mhz", f), blog::field("step_mhz", 25), blog::field("settle_ms", 100),
                 blog::field("step_count", steps.size()));
    std::size_t n = 0;
    for (const auto& step : steps) {
        ++n;
        TRY_HAL(write_all(chain, 0x08, step.word));
        clock.sleep(100ms);
        const std::array<std::uint8_t, 4> read{0x42, 0x05, 0x00, 0x08};
        if (auto sent = chain.send_command(read); !sent) {
            BROVAND_DEBUG(TARGET, "PLL ramp: read 0x08 send failed (non-fatal)", blog::field("step", n),
                          blog::field("of", steps.size()), blog::display("error", sent.error()));
        }
        auto replies = chain.read_all_responses(20);
        std::size_t count = 0;
        bool any_lock = false;
        if (replies) {
            count = replies->size();
            for (const auto& body : *replies)
                if (body.size() >= 4 && (body[0] & 0x80) != 0) any_lock = true;
        }
        BROVAND_DEBUG(TARGET, "PLL ramp step", blog::field("step", n), blog::field("of", steps.size()),
                      blog::field("target_mhz", step.mhz), blog::text("pll_reg", hex8(step.word)),
                      blog::field("replies", count), blog::field("any_lock", any_lock));
    }
    TRY_HAL(write_all(chain, 0x70, 0));
    clock.sleep(10ms);
    TRY_HAL(write_all(chain, 0x08, table_word));
    clock.sleep(100ms);
    BROVAND_INFO(TARGET, "BM1362 PLL ramp complete", blog::text("final_pll", hex8(table_word)),
                 blog::field("target_mhz", f));
    return {};
}

brovand_common::Status pll_slam(SerialChainBackend& chain, brovand_hal::HwClock& clock, std::uint16_t requested,
                                brovand::serial_mining::PllEntry table) {
    std::uint32_t w = SLAM_525_WORD;
    if (requested != 525) {
        w = table.word;
        BROVAND_WARN(TARGET,
                     "BM1362 traced init only has a live PLL param for 525 MHz; falling back to lookup-derived PLL value",
                     blog::field("requested_mhz", requested), blog::field("traced_only_mhz", 525),
                     blog::text("fallback_pll", hex8(table.word)), blog::field("fallback_actual_mhz", table.mhz));
    }
    for (int k = 0; k < 2; ++k) {
        TRY_HAL(write_all(chain, 0x70, 0));
        clock.sleep(10ms);
        TRY_HAL(write_all(chain, 0x08, w));
        clock.sleep(10ms);
    }
    BROVAND_INFO(TARGET, "BM1362 PLL slam complete (legacy path, am2_pll_ramp=false)", blog::text("pll", hex8(w)));
    return {};
}

brovand_common::Error fpga_probe(const brovand_hal::HwEnv& env) {
    BROVAND_INFO(TARGET, "Wave-26 dispatch: FPGA-chain backend selected; opening chain 0 via UIO",
                 blog::text("env", "BROVA_AM2_USE_FPGA_CHAIN=1"));
    auto backend = brovand_hal::fpga_chain_backend::FpgaChainBackend::open_am2_uio(env);
    if (!backend) {
        BROVAND_WARN(TARGET, "FpgaChainBackend::open_am2_uio failed", blog::display("error", backend.error()));
    } else {
        BROVAND_INFO(TARGET, "FpgaChainBackend opened — running initialize_chain_for_bm1362()",
                     blog::field("chain_id", backend->chain_id()), blog::text("transport", "fpga-fifo-uio"));
        if (auto r = backend->initialize_chain_for_bm1362(); !r) {
            BROVAND_WARN(TARGET, "FpgaChainBackend::initialize_chain_for_bm1362 failed", blog::display("error", r.error()));
        }
    }
    return brovand_common::Error(std::string(FPGA_PROBE_ERROR));
}

}  // namespace

brovand_common::Result<InitializedChain> init_asic_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                         std::uint8_t expected_chips, std::uint16_t target_mhz,
                                                         bool pll_ramp, const brovand_hal::StopCheck& stop) {
    brovand_hal::HwClock& clock = *env.clock;
    BROVAND_INFO(TARGET, "=== BM1362 ASIC INIT ({} chips, {} MHz) ===", expected_chips, target_mhz,
                 blog::field("pll_ramp", pll_ramp));
    if (env_flag("BROVA_AM2_USE_FPGA_CHAIN")) return std::unexpected(fpga_probe(env));

    const bool class_recipe = zynq_bm1362_class_recipe_enabled(env.root);
    // Held open (never written) until the initialisation returns.
    std::unique_ptr<SerialChainBackend> companion;
    if (class_recipe && env_flag("BROVA_AM2_OPEN_BOTH_UARTS_BEFORE_ENUM")) companion = open_companion(env, device);

    const bool bosminer = env_flag("BROVA_AM2_BM1362_COLD_BROADCAST_BOSMINER");
    hot_start_baud_reset(env, device, bosminer ? 0xB000C100U : 0xFF0FC100U, stop);

    auto opened =
        brovand::serial_mining::open_bringup_link(env, device, stop, brovand::serial_mining::OpenNotice::Quiet);
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::unique_ptr<SerialChainBackend> chain = std::move(*opened);
    // Once a stop is seen no frame more goes out: each write fails with the
    // stop and the init ends there; the long settles end within a slice. The
    // fast-UART stage takes the link over with its own scope.
    std::optional<brovand_hal::serial_chain::StopCheckScope> gate(std::in_place, *chain, stop);
    (void)chain->flush_input();

    const std::uint64_t requested_settle = env_u64_or_default("BROVA_AM2_POST_RESET_SETTLE_MS", 50);
    std::uint64_t settle = std::min<std::uint64_t>(requested_settle, 5000);
    if (settle < 51) settle = 50;
    if (requested_settle > 50) {
        BROVAND_INFO(TARGET,
                     "BM1362 post-chain-reset / pre-enumeration settle delay resolved (bosminer-faithful cold chip-wake; "
                     "default 50 ms unchanged elsewhere)",
                     blog::text("env", "BROVA_AM2_POST_RESET_SETTLE_MS"), blog::field("requested_ms", requested_settle),
                     blog::field("settle_ms", settle), blog::field("default_ms", 50));
    }
    if (!brovand::serial_mining::pause_unless_stopped(clock, *chain, std::chrono::milliseconds(settle))) {
        return std::unexpected(brovand_asic::bringup::stopped());
    }

    if (auto relay = enable_fpga_uart_return_relay(env, STAGE); !relay) return std::unexpected(relay.error());
    if (class_recipe && env_flag("BROVA_AM2_BOARD_CONTROL_BIT8")) {
        if (auto bit = board_control_bit8(env); !bit) return std::unexpected(bit.error());
    }
    if (auto out2 = chain->assert_mcr_out2(); !out2) {
        BROVAND_WARN(TARGET,
                     "D6-1: assert_mcr_out2() failed in init_asic_chain (the RE-018 path re-asserts with a readback "
                     "bail; the legacy path may be silent on .25 without OUT2)",
                     blog::display("error", out2.error()));
    }

    if (class_recipe && env_flag("BROVA_AM2_BM1362_RE018_COLD_SEQUENCE")) {
        BROVAND_INFO(TARGET, "RE-018 cold-wake path selected (.25 standalone, byte-exact bosminer replay)",
                     blog::text("env", "BROVA_AM2_BM1362_RE018_COLD_SEQUENCE=1"), blog::text("serial_device", device));
        auto count = re018_cold_wake_sequence(env.root, *chain, clock, expected_chips);
        if (!count) return std::unexpected(from_hal(count.error()));
        return InitializedChain{std::move(chain), *count};
    }

    if (env_flag("BROVA_AM2_VERIFY_PRESENCE_AFTER_EACH_PHASE")) {
        const bool skip_pc = env_flag("BROVA_AM2_SKIP_115200_PER_CHIP");
        const bool skip_fast = env_flag("BROVA_AM2_SKIP_FAST_UART");
        const bool swd = env_flag("BROVA_AM2_SERIAL_WORK_DISPATCH");
        BROVAND_INFO(TARGET,
                     "[AM2-ABLATION-PARAMS] skip_115200_per_chip={} skip_fast_uart={} serial_work_dispatch={} "
                     "freq_mhz={} pll_ramp={} baud={}",
                     skip_pc, skip_fast, swd, target_mhz, pll_ramp, 115200, blog::field("skip_115200_per_chip", skip_pc),
                     blog::field("skip_fast_uart", skip_fast), blog::field("serial_work_dispatch", swd),
                     blog::field("freq_mhz", target_mhz), blog::field("pll_ramp", pll_ramp), blog::field("baud", 115200));
    }
    verify_presence_after_phase(*chain, "pre_init_baseline");

    const unsigned interval = brovand::serial_mining::chip_interval(expected_chips);
    if (env_flag("BROVA_AM2_INIT_CHAIN_INACTIVE_FIRST")) {
        BROVAND_INFO(TARGET,
                     "Wave-25 chain-init order: CHAIN_INACTIVE + SET_CHIP_ADDRESS BEFORE A8/MiscCtrl/A4 broadcasts "
                     "(Agent A LEAD hypothesis)",
                     blog::field("chain_inactive_first", true));
        if (auto r = enumeration_part(*chain, clock, expected_chips, interval); !r) return std::unexpected(r.error());
        BROVAND_INFO(TARGET, "Enumeration: {} chips (interval={}) [Wave-25 chain_inactive_first order]", expected_chips,
                     interval);
        if (auto r = broadcast_part(*chain, clock, bosminer); !r) return std::unexpected(r.error());
    } else {
        if (auto r = broadcast_part(*chain, clock, bosminer); !r) return std::unexpected(r.error());
        if (auto r = enumeration_part(*chain, clock, expected_chips, interval); !r) return std::unexpected(r.error());
        BROVAND_INFO(TARGET, "Enumeration: {} chips (interval={})", expected_chips, interval);
    }
    if (auto r = core_part(*chain, clock); !r) return std::unexpected(r.error());

    chain->set_response_len(9);
    auto presence = probe_chip_presence(*chain);
    if (!presence) {
        return std::unexpected(
            from_hal(presence.error()).context("Chain presence GetAddress verification failed at 115200"));
    }
    const std::uint32_t count = presence->unique_chips;
    BROVAND_INFO(TARGET, "Chain presence verification", blog::field("baud", 115200),
                 blog::field("expected", expected_chips), blog::field("unique_chip_replies", count),
                 blog::text("summary", presence->summary));
    if (count == 0) {
        if (!env_flag("BROVA_AM2_CONTINUE_PAST_ZERO_ENUM")) {
            return brovand_common::fail(fmt::format(
                "Chain presence verification FAILED — 0 chips responded to GetAddress at 115200 on {} after the full "
                "115200 setup block. Either the chain is not powered (PIC enable_voltage didn't actually engage 13.7V), "
                "the wrong /dev/ttyS* is wired to this chain, the BM1362 UART relay/setup register mix is still "
                "incomplete, or the chips themselves are dead. Aborting before PLL/baud-upgrade so the silent-init "
                "failure mode (`tx_full=true forever`) does not happen. (Set BROVA_AM2_CONTINUE_PAST_ZERO_ENUM=1 to "
                "downgrade this to a warning for the H5 clock-ordering probe.) summary: {}",
                device, presence->summary));
        }
        BROVAND_WARN(TARGET,
                     "BROVA_AM2_CONTINUE_PAST_ZERO_ENUM=1: 0 chips responded to GetAddress at 115200 — DOWNGRADING the "
                     "enum=0 hard-bail to a warning (DIAGNOSTIC). Continuing into PLL/baud-upgrade so the later "
                     "post-clock GetAddress re-probes can test whether the chips needed clocking before they enumerate "
                     "(H5). No chips detected => no hashing (no thermal risk); expect tx_full=true unless a later "
                     "probe finds chips.",
                     blog::text("serial_device", device), blog::text("summary", presence->summary));
    }
    if (count < expected_chips) {
        BROVAND_WARN(TARGET, "Chain presence: only some chips replied — continuing but expect partial yield",
                     blog::field("expected", expected_chips), blog::field("got", count));
    } else {
        BROVAND_INFO(TARGET, "Chain presence verified: all {} chips replied", count, blog::field("count", count));
    }

    const std::uint16_t f = std::clamp<std::uint16_t>(target_mhz, 400, 597);
    const auto table = brovand::serial_mining::bm1362_pll_for_mhz(f);
    if (pll_ramp) {
        if (auto r = run_pll_ramp(*chain, clock, f, table.word); !r) return std::unexpected(r.error());
    } else {
        if (auto r = pll_slam(*chain, clock, target_mhz, table); !r) return std::unexpected(r.error());
    }
    gate.reset();
    return run_fast_uart_stage(env, FastUartStage{std::move(chain), device, expected_chips, interval, target_mhz,
                                                  table.word, count, stop});
}

}  // namespace brovand::s19j_hybrid_mining
