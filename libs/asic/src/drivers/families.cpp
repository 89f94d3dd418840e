#include "families.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include <fmt/format.h>

namespace brovand_asic::drivers::detail {
namespace {

using Split = PendingSplit;
using Constants = PendingConstants;

// Reverses the bit order inside each of the four bytes.
std::uint32_t reverse_bits_per_byte(std::uint32_t v) {
    std::uint32_t out = 0;
    for (unsigned byte = 0; byte < 4; ++byte) {
        const std::uint32_t b = (v >> (8 * byte)) & 0xFF;
        std::uint32_t r = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((b >> bit) & 1u) r |= 1u << (7 - bit);
        }
        out |= r << (8 * byte);
    }
    return out;
}

class PendingFamilyDriver : public AsicDriver {
public:
    explicit PendingFamilyDriver(const Constants& c) : m_c(c) {}

    std::uint16_t chip_id() const override { return m_c.chip_id; }
    std::string_view name() const override { return m_c.name; }
    std::uint32_t core_count() const override { return m_c.core_count; }
    std::uint32_t response_len() const override { return m_c.response_len; }
    std::uint32_t init_baud() const override { return m_c.init_baud; }
    std::uint32_t fast_baud() const override { return m_c.fast_baud; }
    AsicResult<void> init_chain(const Chain&, std::uint8_t, std::uint16_t) const override {
        return std::unexpected(refusal("init_chain"));
    }
    AsicResult<void> set_frequency(const Chain&, std::uint8_t, std::uint16_t) const override {
        return std::unexpected(refusal("set_frequency"));
    }
    AsicResult<void> set_voltage(pic::Pic16DirectHandle&, std::uint16_t) const override {
        return std::unexpected(refusal("set_voltage"));
    }
    AsicResult<std::uint16_t> send_work(const Chain&, const AsicWork& work) const override {
        if (work.midstates.empty() && m_c.chip_id != 0x1370) {
            return std::unexpected(AsicError::invalid_parameter("no midstates provided"));
        }
        return std::unexpected(refusal("send_work"));
    }
    AsicResult<DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override {
        DecodedNonce d;
        d.nonce = w0;
        d.extra_byte = static_cast<std::uint8_t>(w1 & 0xFF);
        switch (m_c.split) {
            case Split::Bm1387:
                d.chip_index = static_cast<std::uint8_t>((w0 & 0xFF) >> 2);
                d.work_id = static_cast<std::uint16_t>((w1 >> 10) & 0x3FFF);
                d.midstate_index = static_cast<std::uint8_t>((w1 >> 8) & 3);
                break;
            case Split::Wide14:
                d.chip_index = static_cast<std::uint8_t>((w0 >> 17) & 0xFF);
                d.work_id = static_cast<std::uint16_t>((w1 >> 10) & 0x3FFF);
                d.midstate_index = static_cast<std::uint8_t>((w1 >> 8) & 3);
                break;
            case Split::Bm1362:
                d.chip_index = static_cast<std::uint8_t>((w0 >> 18) & 0x7F);
                d.work_id = static_cast<std::uint16_t>((w1 >> 10) & 0x3FFF);
                d.midstate_index = static_cast<std::uint8_t>((w1 >> 8) & 3);
                break;
            case Split::Bm1398: {
                const std::uint32_t s = m_midstate_cnt.load(std::memory_order_relaxed) & 0xF;
                const std::uint32_t field = (w1 >> 8) & 0xFFFF;
                d.chip_index = static_cast<std::uint8_t>((w0 >> 17) & 0xFF);
                d.work_id = static_cast<std::uint16_t>(s >= 32 ? 0 : field >> s);
                d.midstate_index = static_cast<std::uint8_t>(s >= 32 ? field : field & ((1u << s) - 1));
                break;
            }
            case Split::Wide16:
                d.chip_index = static_cast<std::uint8_t>((w0 >> 17) & 0xFF);
                d.work_id = static_cast<std::uint16_t>((w1 >> 8) & 0xFFFF);
                d.midstate_index = 0;
                break;
        }
        return d;
    }
    std::uint32_t fpga_ctrl_value() const override { return m_c.fpga_ctrl; }
    std::uint32_t job_interval_ms(std::uint8_t n) const override {
        switch (m_c.chip_id) {
            case 0x1366: return n == 0 ? 100 : 2000 / n;
            case 0x1368:
            case 0x1370: return 500 / std::max<std::uint32_t>(n, 1);
            default: return 1;
        }
    }
    std::uint32_t ticket_mask(std::uint32_t difficulty) const override {
        const std::uint32_t m = ticket_mask_plain(difficulty);
        return m_c.split == Split::Bm1387 ? reverse_bits_per_byte(m) : m;
    }
    PllConfig pll_config(std::uint16_t) const override { return PllConfig{}; }

private:
    AsicError refusal(std::string_view op) const {
        return AsicError::invalid_parameter(fmt::format("{} {} is not available in this build", m_c.name, op));
    }

    Constants m_c;
    // BM1398's FPGA midstate-count code, read by decode_nonce.
    std::atomic<std::uint32_t> m_midstate_cnt{2};
};

}  // namespace

std::shared_ptr<const AsicDriver> make_pending(const PendingConstants& constants) {
    return std::make_shared<PendingFamilyDriver>(constants);
}

}  // namespace brovand_asic::drivers::detail
