#pragma once
// Drivers of the chip families whose register maps are not verified on live
// hardware (BM1373, BM1391, BM1489). They fill the registry only behind the
// two scaffold switches; every operation that would touch chips refuses with
// InvalidParameter or only warns, before any register access.

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_asic::drivers {

// x / (16 x max(n, 1)) - 1, 0 instead of a negative result (or a zero
// divisor from a wrapping 16 x n).
[[nodiscard]] std::uint32_t baud_divisor_saturating(std::uint32_t baud, std::uint32_t clock);

// n - 1, 0 for 0.
class ScaffoldDriver : public AsicDriver {
public:
    [[nodiscard]] std::uint32_t ticket_mask(std::uint32_t n) const override { return ticket_mask_plain(n); }
    [[nodiscard]] std::uint32_t fpga_baud_divisor(std::uint32_t baud, std::uint32_t clock) const override {
        return baud_divisor_saturating(baud, clock);
    }
};

}  // namespace brovand_asic::drivers

namespace brovand_asic::drivers::bm1373 {

class Bm1373Driver final : public ScaffoldDriver {
public:
    [[nodiscard]] std::uint16_t chip_id() const override { return 0x1373; }
    [[nodiscard]] std::string_view name() const override { return "BM1373"; }
    [[nodiscard]] std::uint32_t core_count() const override { return 128; }
    [[nodiscard]] std::uint32_t response_len() const override { return 11; }
    [[nodiscard]] std::uint32_t init_baud() const override { return 115200; }
    [[nodiscard]] std::uint32_t fast_baud() const override { return 1000000; }
    [[nodiscard]] AsicResult<void> init_chain(const Chain& chain, std::uint8_t chip_count,
                                              std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<void> set_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                 std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<void> set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const override;
    [[nodiscard]] AsicResult<std::uint16_t> send_work(const Chain& chain, const AsicWork& work) const override;
    [[nodiscard]] AsicResult<DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override;
    [[nodiscard]] std::uint32_t fpga_ctrl_value() const override { return 12; }
    [[nodiscard]] std::uint32_t job_interval_ms(std::uint8_t n) const override { return 500 / (n == 0 ? 1u : n); }
    [[nodiscard]] PllConfig pll_config(std::uint16_t freq_mhz) const override;
};

}  // namespace brovand_asic::drivers::bm1373

namespace brovand_asic::drivers::bm1391 {

class Bm1391Driver final : public ScaffoldDriver {
public:
    [[nodiscard]] std::uint16_t chip_id() const override { return 0x1391; }
    [[nodiscard]] std::string_view name() const override { return "BM1391"; }
    [[nodiscard]] std::uint32_t core_count() const override { return 128; }
    [[nodiscard]] std::uint32_t response_len() const override { return 9; }
    [[nodiscard]] std::uint32_t init_baud() const override { return 115200; }
    [[nodiscard]] std::uint32_t fast_baud() const override { return 3125000; }
    [[nodiscard]] AsicResult<void> init_chain(const Chain& chain, std::uint8_t chip_count,
                                              std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<void> set_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                 std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<void> set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const override;
    [[nodiscard]] AsicResult<std::uint16_t> send_work(const Chain& chain, const AsicWork& work) const override;
    [[nodiscard]] AsicResult<DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override;
    [[nodiscard]] std::uint32_t fpga_ctrl_value() const override { return 12; }
    [[nodiscard]] std::uint32_t job_interval_ms(std::uint8_t /*n*/) const override { return 1000; }
    [[nodiscard]] PllConfig pll_config(std::uint16_t freq_mhz) const override;
};

}  // namespace brovand_asic::drivers::bm1391

namespace brovand_asic::drivers::bm1489 {

class Bm1489Driver final : public ScaffoldDriver {
public:
    [[nodiscard]] std::uint16_t chip_id() const override { return 0x1489; }
    [[nodiscard]] std::string_view name() const override { return "BM1489"; }
    [[nodiscard]] std::uint32_t core_count() const override { return 12; }
    [[nodiscard]] std::uint32_t response_len() const override { return 7; }
    [[nodiscard]] std::uint32_t init_baud() const override { return 115200; }
    [[nodiscard]] std::uint32_t fast_baud() const override { return 1500000; }
    [[nodiscard]] AsicResult<void> init_chain(const Chain& chain, std::uint8_t chip_count,
                                              std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<void> set_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                 std::uint16_t freq_mhz) const override;
    [[nodiscard]] AsicResult<void> set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const override;
    [[nodiscard]] AsicResult<std::uint16_t> send_work(const Chain& chain, const AsicWork& work) const override;
    // Synthetic split for simulators: work id from w1 bits 8..23, chip from
    // w1 bits 17..24 (the two overlap), midstate 0.
    [[nodiscard]] AsicResult<DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override;
    [[nodiscard]] std::uint32_t fpga_ctrl_value() const override { return 24; }
    [[nodiscard]] std::uint32_t job_interval_ms(std::uint8_t /*n*/) const override { return 10; }
    [[nodiscard]] PllConfig pll_config(std::uint16_t freq_mhz) const override;
};

}  // namespace brovand_asic::drivers::bm1489
