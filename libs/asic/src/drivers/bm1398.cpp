#include <brovand_asic/drivers/bm1398.hpp>

#include <chrono>
#include <span>

#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include "bm1397_bm1398.hpp"
#include "families.hpp"

namespace brovand_asic::drivers::bm1398 {

using brovand_common::hex8;
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
namespace x = detail::bm139x;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view TARGET = "brovand_asic::drivers::bm1398";
constexpr std::string_view FAMILY = "BM1398";

constexpr std::uint8_t REG_HASH_COUNTING = 0x10;
constexpr std::uint8_t REG_IO_DRIVER = 0x58;

// The midstate-count code init_chain leaves: four slots per item.
constexpr std::uint32_t INIT_MIDSTATE_CNT = 2;

// Set by the first work item of the process, on any chain.
std::atomic<bool> g_first_work_logged{false};

using brovand_common::hex2;

}  // namespace

PllConfig pll_for_frequency(std::uint16_t freq_mhz) { return x::pll_search(freq_mhz, MAX_MHZ, TARGET, FAMILY); }

std::optional<std::uint16_t> frequency_for_pll_register(std::uint32_t value) {
    return x::frequency_for_register(value, READBACK_FREQUENCIES, MAX_MHZ);
}

std::uint32_t work_time_for(std::uint16_t freq_mhz) { return x::work_time(freq_mhz); }

std::uint32_t hash_counting_number(std::uint8_t chip_count) { return detail::banded_hash_counting_number(chip_count); }

Bm1398Driver::Bm1398Driver() : m_first_work_logged(&g_first_work_logged) {}

AsicResult<void> Bm1398Driver::init_chain(const Chain& chain, std::uint8_t chip_count, std::uint16_t freq_mhz) const {
    const unsigned id = chain.chain_id();
    const unsigned n = chip_count;
    brovand_hal::HwClock& clock = chain.clock();
    BROVAND_INFO(TARGET, "BM1398: Configuring {} chips at {} MHz (enumeration already complete)", n, freq_mhz,
                 blog::field("chain_id", id), blog::field("chip_count", n), blog::field("freq_mhz", freq_mhz));

    const std::uint32_t baud = chain.common().read32(fc::BAUD_REG);
    const bool cold_boot = baud == fc::BAUD_115200_CLASS;
    if (cold_boot) {
        chain.common().write32(fc::BAUD_REG, fc::BAUD_115200_CLASS);
        BROVAND_DEBUG(TARGET, "FPGA baud set to 115200 (BAUD_REG=0x6C)");
    } else {
        // Another miner left the chain running: its chips listen at the
        // FPGA's current rate, so the whole sequence goes out at that rate.
        BROVAND_INFO(TARGET, "KEEP OPERATIONAL BAUD 0x{:02X}: sending config commands at current baud (am2 handoff)",
                     baud, blog::field("chain_id", id), blog::text("baud", hex2(baud)));
    }

    x::write_clock_and_core_setup(chain, TARGET);
    BROVAND_INFO(TARGET, "Steps 5-6: SKIP PLL3+FastUART (staying at 115200, default 25MHz CLKI)");

    x::write_ticket_mask_256(chain, TARGET);
    x::write_all(chain, REG_IO_DRIVER, IO_DRIVER_STRENGTH);
    clock.sleep(milliseconds(10));
    BROVAND_INFO(TARGET, "Step 7b: IO Driver Strength = 0x{:08X}", IO_DRIVER_STRENGTH);

    const std::uint32_t hcn = hash_counting_number(chip_count);
    x::write_all(chain, REG_HASH_COUNTING, hcn);
    clock.sleep(milliseconds(10));
    BROVAND_INFO(TARGET, "Step 7c: Hash Counting Number = 0x{:08X} (for {} chips)", hcn, n);

    x::program_pll0_at_115740(chain, TARGET, freq_mhz, &pll_for_frequency);

    const std::uint32_t work_time = work_time_for(freq_mhz);
    chain.common().write32(fc::WORK_TIME, work_time);
    BROVAND_INFO(TARGET,
                 "WORK_TIME set to 0x{:08X} ({} MHz, {} FPGA midstates) — cold-boot canonical, not inherited from "
                 "CTRL",
                 work_time, freq_mhz, 4, blog::text("work_time", hex8(work_time)),
                 blog::field("freq_mhz", freq_mhz), blog::field("midstate_cnt", INIT_MIDSTATE_CNT),
                 blog::field("fpga_midstates", 4));

    if (cold_boot) {
        x::write_all(chain, x::REG_MISC_CTRL, MISC_CTRL_3125K);
        clock.sleep(milliseconds(200));
        BROVAND_INFO(TARGET, "MiscCtrl=0x6031 at 115200 → ASIC switching to 3.125 MHz");
        chain.common().write32(fc::BAUD_REG, fc::BAUD_3_125M);
        clock.sleep(milliseconds(100));
        // Chips that missed the first write hear this one at the new rate.
        x::write_all(chain, x::REG_MISC_CTRL, MISC_CTRL_3125K);
        clock.sleep(milliseconds(10));
        BROVAND_INFO(TARGET, "FPGA BAUD=0x03 (3.125 MHz). MiscCtrl re-sent at new baud. NO PLL3 written.",
                     blog::field("chain_id", id));
    } else {
        BROVAND_INFO(TARGET, "SKIP baud upgrade — already at operational baud 0x{:02X} (am2 handoff)", baud,
                     blog::field("chain_id", id), blog::text("baud", hex2(baud)));
    }

    // On am2 chains the FPGA layer refuses a CTRL without IP_ENABLE and logs
    // it; the bring-up goes on either way.
    chain.write_ctrl(FPGA_CTRL);
    m_runtime_midstate_cnt.store(INIT_MIDSTATE_CNT, std::memory_order_release);
    clock.sleep(milliseconds(2));
    BROVAND_INFO(TARGET,
                 "Step 11b (W13.B3): EXPLICIT CTRL write 0x{:08X} + runtime_midstate_cnt={} — overrides any bosminer "
                 "0x1E remnant",
                 FPGA_CTRL, INIT_MIDSTATE_CNT, blog::field("chain_id", id), blog::text("ctrl", hex8(FPGA_CTRL)),
                 blog::field("midstate_cnt", INIT_MIDSTATE_CNT));

    x::reset_work_fifos(chain);
    BROVAND_INFO(TARGET, "BM1398: init complete — {} chips at {} MHz, 3.125M baud (CTRL=0x1C, no PLL3)", n, freq_mhz,
                 blog::field("chain_id", id), blog::field("chip_count", n), blog::field("freq_mhz", freq_mhz));
    return {};
}

AsicResult<std::uint32_t> Bm1398Driver::open_cores(const Chain& chain) const {
    const auto value = brovand_common::env::var(OPEN_CORE_ENV);
    if (!value || *value != "1") return 0u;
    BROVAND_WARN(TARGET,
                 "BROVA_BM139X_OPEN_CORE=1 — running the jig BM1397 per-core enable_core_clock sweep (84 slots x 3 "
                 "cores). LIVE A/B ONLY; the per-slot dummy-work trigger is not yet wired (validate on a live S17/S19 "
                 "first).");
    std::uint32_t writes = 0;
    for (std::uint32_t slot = 0; slot < 84; ++slot) {
        for (std::uint32_t core = 0; core < 3; ++core) {
            x::write_all(chain, x::REG_CORE, (slot + 84 * core) << 16 | 0x84AA);
            chain.clock().sleep(milliseconds(1));
            ++writes;
        }
    }
    BROVAND_INFO(TARGET, "BM139X open-core per-core enable sweep complete (jig-ported, gated)",
                 blog::field("core_enable_writes", writes));
    return writes;
}

AsicResult<void> Bm1398Driver::set_frequency(const Chain& chain, std::uint8_t chip_addr, std::uint16_t freq_mhz) const {
    x::set_frequency(chain, TARGET, FAMILY, chip_addr, freq_mhz, pll_for_frequency(freq_mhz));
    return {};
}

AsicResult<std::optional<std::uint16_t>> Bm1398Driver::read_chip_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                                           std::uint16_t expected_mhz) const {
    return x::read_pll0_frequency(chain, FAMILY, chip_addr, expected_mhz, MAX_MHZ, 10, &frequency_for_pll_register);
}

AsicResult<void> Bm1398Driver::set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const {
    return pic16_set_voltage_mv(pic, millivolts);
}

AsicResult<std::uint16_t> Bm1398Driver::send_work(const Chain& chain, const AsicWork& work) const {
    const AsicResult<unsigned> shifted = x::work_shift(work);
    if (!shifted) return std::unexpected(shifted.error());
    const unsigned shift = *shifted;
    m_runtime_midstate_cnt.store(shift, std::memory_order_relaxed);
    if (detail::claim_first_work(*m_first_work_logged)) {
        const std::size_t slots = std::size_t{1} << shift;
        const std::size_t count = 4 + 8 * slots;
        BROVAND_INFO(TARGET, "WORK_TX_DIAG: BM1398 runtime {}-word/{}-slot/shift={} format", count, slots, shift,
                     blog::field("chain_id", static_cast<unsigned>(chain.chain_id())),
                     blog::field("work_id", work.work_id), blog::field("num_midstates", work.midstates.size()),
                     blog::field("midstate_cnt", shift), blog::field("work_words", count));
    }
    x::stream_work_item(chain, work, shift);
    return work.work_id;
}

AsicResult<DecodedNonce> Bm1398Driver::decode_nonce(std::uint32_t w0, std::uint32_t w1) const {
    const std::uint32_t c = m_runtime_midstate_cnt.load(std::memory_order_relaxed) & 0xF;
    const std::uint32_t field = (w1 >> 8) & 0xFFFF;
    return DecodedNonce{w0, static_cast<std::uint16_t>(field >> c), static_cast<std::uint8_t>((w0 >> 17) & 0xFF),
                        static_cast<std::uint8_t>(w1 & 0xFF), static_cast<std::uint8_t>(field & ((1u << c) - 1))};
}

}  // namespace brovand_asic::drivers::bm1398

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1398() { return std::make_shared<bm1398::Bm1398Driver>(); }

}  // namespace brovand_asic::drivers::detail
