#include <brovand_asic/sim/chain_model.hpp>

#include <algorithm>
#include <cstring>

#include <brovand_common/sha256.hpp>
#include <brovand_hal/fpga_chain.hpp>

namespace brovand_asic::sim {
namespace fc = brovand_hal::fpga_chain;
using brovand_hal::sim::ChipCommand;
using brovand_hal::sim::FpgaChainEngine;

namespace {

constexpr std::uint8_t REG_CHIP_ID = 0x00;
constexpr std::uint8_t REG_PLL0 = 0x08;
constexpr std::uint8_t REG_FAST_UART = 0x28;
constexpr std::uint32_t PLL_LOCKED = 0x80000000;
// BM1362 chip bits of a nonce: 24..18.
constexpr unsigned CHIP_SHIFT = 18;
constexpr std::uint32_t CHIP_MASK = 0x7Fu << CHIP_SHIFT;

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// FastUART value -> the FPGA divisor the driver pairs it with.
std::optional<std::uint32_t> fast_uart_divisor(std::uint32_t value) {
    if (value == 0x00003011) return fc::BAUD_3_125M;
    return std::nullopt;
}

}  // namespace

bool nonce_meets(const std::array<std::uint32_t, 8>& state, const std::array<std::uint32_t, 3>& tail_words,
                 std::uint32_t nonce, unsigned zero_bits) {
    std::uint8_t block[64] = {};
    put_le32(block + 0, tail_words[0]);
    put_le32(block + 4, tail_words[1]);
    put_le32(block + 8, tail_words[2]);
    put_le32(block + 12, nonce);
    block[16] = 0x80;
    block[62] = 0x02;  // 640 bits
    block[63] = 0x80;
    brovand_common::Sha256State first = state;
    brovand_common::sha256_compress(first, block, 1);
    std::uint8_t second[64] = {};
    const auto digest = brovand_common::sha256_state_bytes(first);
    std::memcpy(second, digest.data(), 32);
    second[32] = 0x80;
    second[62] = 0x01;  // 256 bits
    brovand_common::Sha256State final_state = brovand_common::SHA256_INITIAL_STATE;
    brovand_common::sha256_compress(final_state, second, 1);
    // The hash as a number is the digest reversed: its top 32 bits are the
    // last state word with its bytes swapped.
    const std::uint32_t w = final_state[7];
    const std::uint32_t top = (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24);
    if (zero_bits == 0) return true;
    if (zero_bits >= 32) return top == 0;
    return (top >> (32 - zero_bits)) == 0;
}

ChainModel::ChainModel(std::shared_ptr<FpgaChainEngine> engine, ChainModelConfig config)
    : m_engine(engine), m_config(std::move(config)) {
    m_chips.resize(m_config.chip_count);
    for (std::size_t i = 0; i < m_chips.size(); ++i) {
        Chip& c = m_chips[i];
        c.address = static_cast<std::uint8_t>(i * m_config.address_stride);
        c.divisor = fc::BAUD_115200_CLASS;
        c.regs[REG_CHIP_ID] = static_cast<std::uint32_t>(m_config.chip_id) << 16;
    }
}

std::shared_ptr<ChainModel> ChainModel::attach(std::shared_ptr<FpgaChainEngine> engine, ChainModelConfig config) {
    std::shared_ptr<ChainModel> model(new ChainModel(engine, std::move(config)));
    engine->set_responder(model);
    return model;
}

bool ChainModel::hears(Chip& chip, std::uint32_t link_divisor) {
    if (chip.commands_left) {
        if (*chip.commands_left == 0) return false;
        --*chip.commands_left;
    }
    if (chip.pending_divisor && *chip.pending_divisor == link_divisor) {
        chip.divisor = *chip.pending_divisor;
        chip.pending_divisor.reset();
    }
    if (chip.divisor != link_divisor) return false;
    ++chip.heard;
    return true;
}

void ChainModel::write(Chip& chip, std::uint8_t reg, std::uint32_t value) {
    chip.regs[reg] = value;
    if (reg == REG_PLL0) chip.pll.push_back(value);
    if (reg == REG_FAST_UART) chip.pending_divisor = fast_uart_divisor(value);
}

std::array<std::uint32_t, 2> ChainModel::reply(const Chip& chip, std::uint8_t reg) const {
    const auto it = chip.regs.find(reg);
    std::uint32_t value = it == chip.regs.end() ? 0 : it->second;
    if (reg == REG_PLL0 && m_pll_locks && value != 0) value |= PLL_LOCKED;
    // Second word: the answering chip's address and the register.
    return {fc::value_word(value), static_cast<std::uint32_t>(chip.address) | static_cast<std::uint32_t>(reg) << 8};
}

std::vector<std::array<std::uint32_t, 2>> ChainModel::on_command(const ChipCommand& command) {
    const auto engine = m_engine.lock();
    const std::uint32_t link = engine ? engine->peek(fc::Block::Common, fc::BAUD_REG) : 0;
    std::lock_guard lock(m_mutex);
    std::vector<std::array<std::uint32_t, 2>> out;
    for (Chip& chip : m_chips) {
        const bool all = (command.command & 0x10) != 0;
        if (!all && chip.address != command.chip) continue;
        if (!hears(chip, link)) continue;
        switch (command.command) {
            case 0x41:
            case 0x51:
                if (command.value) write(chip, command.reg, *command.value);
                break;
            case 0x42:
            case 0x52: out.push_back(reply(chip, command.reg)); break;
            default: break;
        }
    }
    return out;
}

std::size_t ChainModel::process_work() {
    const auto engine = m_engine.lock();
    if (!engine) return 0;
    const std::vector<std::uint32_t> words = engine->work_words();
    const std::uint32_t link = engine->peek(fc::Block::Common, fc::BAUD_REG);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
    {
        std::lock_guard lock(m_mutex);
        const std::size_t n = m_config.work_item_words;
        while (n > 4 && words.size() - m_work_consumed >= n) {
            const std::uint32_t* item = words.data() + m_work_consumed;
            m_work_consumed += n;
            const std::array<std::uint32_t, 3> tail = {item[3], item[2], item[1]};
            const std::size_t slots = (n - 4) / 8;
            std::vector<std::array<std::uint32_t, 8>> seen;
            for (std::size_t slot = 0; slot < slots; ++slot) {
                std::array<std::uint32_t, 8> state{};
                for (std::size_t j = 0; j < 8; ++j) state[7 - j] = item[4 + 8 * slot + j];
                // Slots filled with a midstate already searched find nothing new.
                if (std::find(seen.begin(), seen.end(), state) != seen.end()) continue;
                seen.push_back(state);
                for (const std::size_t index : m_config.hashing_chips) {
                    if (index >= m_chips.size() || m_chips[index].divisor != link) continue;
                    for (std::uint32_t k = 0; k < std::min<std::uint32_t>(m_config.nonce_range, 65536); ++k) {
                        const std::uint32_t nonce = ((m_config.nonce_start + k) & ~CHIP_MASK) |
                                                    (static_cast<std::uint32_t>(index) << CHIP_SHIFT & CHIP_MASK);
                        if (!nonce_meets(state, tail, nonce, m_config.zero_bits)) continue;
                        found.emplace_back(nonce, ((item[0] | static_cast<std::uint32_t>(slot)) & 0xFFFF) << 8);
                    }
                }
            }
        }
    }
    for (const auto& [w0, w1] : found) engine->push_nonce(w0, w1);
    return found.size();
}

std::uint8_t ChainModel::address(std::size_t chip) const {
    std::lock_guard lock(m_mutex);
    return m_chips.at(chip).address;
}

std::optional<std::uint32_t> ChainModel::reg(std::size_t chip, std::uint8_t r) const {
    std::lock_guard lock(m_mutex);
    const auto& regs = m_chips.at(chip).regs;
    const auto it = regs.find(r);
    return it == regs.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
}

std::uint32_t ChainModel::baud_divisor(std::size_t chip) const {
    std::lock_guard lock(m_mutex);
    return m_chips.at(chip).divisor;
}

std::vector<std::uint32_t> ChainModel::pll_history(std::size_t chip) const {
    std::lock_guard lock(m_mutex);
    return m_chips.at(chip).pll;
}

std::size_t ChainModel::heard(std::size_t chip) const {
    std::lock_guard lock(m_mutex);
    return m_chips.at(chip).heard;
}

void ChainModel::set_pll_locks(bool locks) {
    std::lock_guard lock(m_mutex);
    m_pll_locks = locks;
}

void ChainModel::silence_after(std::size_t chip, std::size_t count) {
    std::lock_guard lock(m_mutex);
    m_chips.at(chip).commands_left = count;
}

void ChainModel::set_all_baud_divisors(std::uint32_t divisor) {
    std::lock_guard lock(m_mutex);
    for (Chip& c : m_chips) {
        c.divisor = divisor;
        c.pending_divisor.reset();
    }
}

}  // namespace brovand_asic::sim
