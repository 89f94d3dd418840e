#pragma once
// BM1370 (S21 Pro, 65 chips per chain): the FPGA-chain driver, its PLL
// search and its full-header work item.
//
// Register traffic uses the 0x58 (all chips) and 0x48 (one chip) write
// commands; every broadcast below is followed by 10 ms. init_chain, in
// order: BAUD_REG = 0x6C; version mask 0xA4 = 0x9000FFFF four times; 0xA8 =
// 0x00070000; MiscCtrl 0x18 = 0xF000C100; 0x3C = 0x80008B00 then 0x8000800C;
// TicketMask 0x14 = 0xFF (difficulty 256); 0x58 = 0x00011111; per chip i at
// address (i x 256/n) mod 256 (256 when n is 0): 0xA8 = 0x000701F0, 0x18 =
// 0xF000C100, 0x3C = 0x80008B00, 0x8000800C, 0x800082AA, then 5 ms; 0xB9 =
// 0x00004480; 0x54 = 2; 0xB9 = 0x00004480; 0x3C = 0x80008DEE; the PLL0 ramp
// (frequency_ramp, broadcast, 100 ms each); Hash Counting Number 0x10 =
// 0x1EB5; 0xA4 = 0x9000FFFF; WORK_TIME (work_time_for); FastUART 0x28 =
// 0x11300200 (chips to 1 Mbps), then 100 ms; BAUD_REG = 0x0B, then 100 ms.
// No hot-start handling: chips left at 1 Mbps miss the slow part.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_asic::drivers::bm1370 {

inline constexpr std::uint16_t CHIP_ID = 0x1370;

// "1": the PLL search keeps to a VCO of 2000..3200 MHz (refdiv 2 only).
inline constexpr std::string_view JIG_VCO_CLAMP_ENV = "BROVA_BM1370_JIG_VCO_CLAMP";

// The setting nearest a target: fbdiv 160..239, refdiv 1 then 2, post1
// 1..7, post2 1..post1; the smallest error, then the lower VCO, then the
// first visited. register_word = (0x50 when the VCO is at least 2400 MHz,
// else 0x40) << 24 | fbdiv << 16 | refdiv << 8 | (post1 - 1) << 4 |
// (post2 - 1).
[[nodiscard]] PllConfig pll_search(double target_mhz);

// The first of 200, 225, ..., 600 MHz whose searched word equals `word`
// with bit 31 (lock) cleared.
[[nodiscard]] std::optional<std::uint16_t> frequency_for_pll_word(std::uint32_t word);

// One PLL0 write of the ramp.
struct RampStep {
    double mhz = 0;
    std::uint32_t word = 0;
    friend bool operator==(const RampStep&, const RampStep&) = default;
};
// 56.25 MHz raised by 6.25 MHz per step, the last step exactly the target;
// empty below 57 MHz.
[[nodiscard]] std::vector<RampStep> frequency_ramp(std::uint16_t target_mhz);

// WORK_TIME: (500 / max(n, 1)) x 100000.
[[nodiscard]] constexpr std::uint32_t work_time_for(std::uint8_t chip_count) {
    return 500u / (chip_count == 0 ? 1u : chip_count) * 100000u;
}

inline constexpr std::size_t WORK_ITEM_WORDS = 21;
// The work item: word 0 the work id; 1 nbits; 2 ntime; 3 the merkle tail;
// 4..10 merkle root bytes 24..27, 20..23, ..., 0..3; 11..18 previous-block
// hash bytes 28..31, 24..27, ..., 0..3; 19 the version; 20 zero. Every word
// holds its four header bytes with the first in bits 7..0 (as nbits, ntime
// and the merkle tail do), so words 19 down to 1 followed by the nonce are
// the 80-byte block header.
[[nodiscard]] std::array<std::uint32_t, WORK_ITEM_WORDS> encode_work(const AsicWork& work);

// Set by the first send_work of the process, on any chain.
[[nodiscard]] std::atomic<bool>& process_first_work_flag();

class Bm1370Driver final : public AsicDriver {
public:
    Bm1370Driver() = default;
    // Logs the first work item against `first_work_logged` instead of the
    // process-wide flag.
    explicit Bm1370Driver(std::atomic<bool>& first_work_logged) : m_first_work_logged(&first_work_logged) {}

    [[nodiscard]] std::uint16_t chip_id() const override { return CHIP_ID; }
    [[nodiscard]] std::string_view name() const override { return "BM1370"; }
    [[nodiscard]] std::uint32_t core_count() const override { return 1280; }
    [[nodiscard]] std::uint32_t response_len() const override { return 11; }
    [[nodiscard]] std::uint32_t init_baud() const override { return 115200; }
    [[nodiscard]] std::uint32_t fast_baud() const override { return 1000000; }
    [[nodiscard]] AsicResult<void> init_chain(const Chain& chain, std::uint8_t chip_count,
                                              std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<void> set_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                 std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<std::optional<std::uint16_t>> read_chip_frequency(
        const Chain& chain, std::uint8_t chip_addr, std::uint16_t expected_mhz) const override;
    // The boards' supply is a DAC, not a PIC16: always InvalidParameter.
    [[nodiscard]] AsicResult<void> set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const override;
    // encode_work's 21 words, with a status read after words 3, 7, 11, 15
    // and 19. Never waits for room and never fails (midstates are unused).
    [[nodiscard]] AsicResult<std::uint16_t> send_work(const Chain& chain, const AsicWork& work) const override;
    [[nodiscard]] AsicResult<DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override;
    [[nodiscard]] std::uint32_t fpga_ctrl_value() const override { return 24; }
    [[nodiscard]] std::uint32_t job_interval_ms(std::uint8_t chip_count) const override {
        return 500u / (chip_count == 0 ? 1u : chip_count);
    }
    [[nodiscard]] std::uint32_t ticket_mask(std::uint32_t difficulty) const override {
        return ticket_mask_plain(difficulty);
    }
    [[nodiscard]] PllConfig pll_config(std::uint16_t freq_mhz) const override;

private:
    std::atomic<bool>* m_first_work_logged = &process_first_work_flag();
};

}  // namespace brovand_asic::drivers::bm1370
