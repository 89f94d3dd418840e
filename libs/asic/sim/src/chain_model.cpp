#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/silicon_model.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <brovand_common/byte_order.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/serial.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>

namespace brovand_asic::sim {
namespace fc = brovand_hal::fpga_chain;
using brovand_hal::sim::Bytes;
using brovand_hal::sim::ChipCommand;
using brovand_hal::sim::FpgaChainEngine;

namespace {

constexpr std::uint8_t REG_CHIP_ID = 0x00;
constexpr std::uint8_t REG_I2C = 0x20;
constexpr std::uint32_t PLL_LOCKED = 0x80000000;
constexpr std::uint32_t I2C_BUSY = 0x80000000;
constexpr std::uint32_t NOT_SET_BAUD = 0x40000000;
constexpr std::uint32_t GATE_BLOCK = 0x00008000;
constexpr std::uint32_t RELAY_ON_BITS = 0x00004060;

// What the chips of one family answer to and how they pack their work.
struct Family {
    std::uint16_t id;
    bool bm1387_dialect;
    std::uint8_t write_one;
    std::uint8_t write_all;
    std::uint8_t pll_reg;
    std::uint8_t misc_reg;
    std::uint32_t misc_reset;
    unsigned chip_shift;
    std::uint32_t chip_mask;  // before the shift
    std::size_t work_words;
    std::size_t response_len;
};

constexpr std::array<Family, 7> FAMILIES = {{
    {0x1387, true, 0x48, 0x58, 0x0C, 0x1C, 0x40201A00, 2, 0x3F, 36, 9},
    {0x1397, false, 0x41, 0x51, 0x08, 0x18, 0x00003A01, 17, 0xFF, 36, 9},
    {0x1398, false, 0x41, 0x51, 0x08, 0x18, 0x00003A01, 17, 0xFF, 36, 9},
    {0x1362, false, 0x41, 0x51, 0x08, 0x18, 0x00000000, 18, 0x7F, 36, 11},
    {0x1366, false, 0x48, 0x58, 0x08, 0x18, 0x00000000, 17, 0xFF, 36, 11},
    {0x1368, false, 0x48, 0x58, 0x08, 0x18, 0x00000000, 17, 0xFF, 12, 11},
    {0x1370, false, 0x48, 0x58, 0x08, 0x18, 0x00000000, 17, 0xFF, 21, 11},
}};

const Family& family_of(std::uint16_t id) {
    for (const Family& f : FAMILIES) {
        if (f.id == id) return f;
    }
    return FAMILIES[3];  // BM1362 rules for anything else
}

// The FPGA divisor a family's driver pairs a register write with, when the
// write moves the chip's UART.
std::optional<std::uint32_t> baud_switch(std::uint16_t id, std::uint8_t reg, std::uint32_t value) {
    switch (id) {
        case 0x1362:
            if (reg == 0x28 && value == 0x00003011) return fc::BAUD_3_125M;
            break;
        case 0x1366:
            if (reg == 0x18 && value == 0xFF0FC100) return fc::BAUD_115200_CLASS;
            if (reg == 0x28 && value == 0x11300200) return fc::BAUD_1M;
            break;
        case 0x1368:
            if (reg == 0x28 && value == 0x11300200) return fc::BAUD_1_5625M;
            break;
        case 0x1370:
            if (reg == 0x28 && value == 0x11300200) return fc::BAUD_1M;
            break;
        case 0x1397:
        case 0x1398:
            if (reg == 0x18 && value == 0x00007A31) return fc::BAUD_115200_CLASS;
            if (reg == 0x18 && value == 0x00006031) return fc::BAUD_3_125M;
            break;
        case 0x1387:
            if (reg == 0x1C && (value & NOT_SET_BAUD) == 0) {
                // Chip rate 3.125 M / (d + 1), engine rate 12.5 M / (N + 1).
                const std::uint32_t d = (value >> 8) & 0x1F;
                return d == 26 ? fc::BAUD_115200_CLASS : 4 * d + 3;
            }
            break;
        default: break;
    }
    return std::nullopt;
}

std::uint32_t divisor_for_rate(std::uint32_t baud) {
    if (baud == 0 || baud < 200000) return fc::BAUD_115200_CLASS;
    return 12500000 / baud - 1;
}

using brovand_common::load_le32;
using brovand_common::store_le32;

// The nonces a chip tries for one item: start .. start + range - 1 with its
// chip bits, in that order. With `dedupe`, a nonce the chip bits make twice
// is tried at its first place only.
std::vector<std::uint32_t> chip_candidates(std::uint32_t start, std::uint32_t range, bool dedupe,
                                           const auto& with_chip_bits) {
    std::vector<std::uint32_t> nonces(range);
    for (std::uint32_t k = 0; k < range; ++k) nonces[k] = with_chip_bits(start + k);
    if (!dedupe) return nonces;
    // Sorted by nonce, then by place: the first of each run is the one kept.
    std::vector<std::uint64_t> keyed(range);
    for (std::uint32_t k = 0; k < range; ++k) keyed[k] = static_cast<std::uint64_t>(nonces[k]) << 32 | k;
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::uint8_t> keep(range, 0);
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        if (i == 0 || (keyed[i] >> 32) != (keyed[i - 1] >> 32)) keep[static_cast<std::uint32_t>(keyed[i])] = 1;
    }
    std::size_t kept = 0;
    for (std::uint32_t k = 0; k < range; ++k) {
        if (keep[k]) nonces[kept++] = nonces[k];
    }
    nonces.resize(kept);
    return nonces;
}

}  // namespace

std::size_t family_work_item_words(std::uint16_t chip_id) { return family_of(chip_id).work_words; }

ChainModelConfig ChainModelConfig::family(std::uint16_t chip_id, std::size_t chips) {
    ChainModelConfig c;
    c.chip_id = chip_id;
    c.chip_count = chips;
    c.address_stride = chips == 0 ? 1 : static_cast<std::uint32_t>(std::max<std::size_t>(256 / chips, 1));
    c.work_item_words = family_work_item_words(chip_id);
    return c;
}

bool nonce_meets(const std::array<std::uint32_t, 8>& state, const std::array<std::uint32_t, 3>& tail_words,
                 std::uint32_t nonce, unsigned zero_bits) {
    std::uint8_t block[64] = {};
    store_le32(block + 0, tail_words[0]);
    store_le32(block + 4, tail_words[1]);
    store_le32(block + 8, tail_words[2]);
    store_le32(block + 12, nonce);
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

bool header_meets(std::span<const std::uint8_t, 80> header, std::uint32_t nonce, unsigned zero_bits) {
    return NonceSearch::of_header(header).meets(nonce, zero_bits);
}

// ---- construction -------------------------------------------------------------

class ChainModel::PtyScript final : public brovand_hal::sim::ChainReplyScript {
public:
    explicit PtyScript(std::weak_ptr<ChainModel> model) : m_model(std::move(model)) {}
    std::vector<Bytes> on_command(std::span<const std::uint8_t> payload) override {
        const auto model = m_model.lock();
        return model ? model->pty_command(payload) : std::vector<Bytes>{};
    }

private:
    std::weak_ptr<ChainModel> m_model;
};

ChainModel::ChainModel(ChainModelConfig config) : m_config(std::move(config)) {
    const Family& fam = family_of(m_config.chip_id);
    m_chips.resize(m_config.chip_count);
    for (std::size_t i = 0; i < m_chips.size(); ++i) {
        Chip& c = m_chips[i];
        c.addressed = !m_config.start_unaddressed;
        c.address = c.addressed ? static_cast<std::uint8_t>(i * m_config.address_stride) : 0;
        c.divisor = fc::BAUD_115200_CLASS;
        c.regs[REG_CHIP_ID] = m_config.chip_id_word.value_or(static_cast<std::uint32_t>(m_config.chip_id) << 16);
        if (fam.misc_reset != 0) c.regs[fam.misc_reg] = fam.misc_reset;
    }
}

std::shared_ptr<ChainModel> ChainModel::attach(std::shared_ptr<FpgaChainEngine> engine, ChainModelConfig config) {
    std::shared_ptr<ChainModel> model(new ChainModel(std::move(config)));
    model->m_engine = engine;
    engine->set_responder(model);
    return model;
}

std::shared_ptr<ChainModel> ChainModel::attach_pty(brovand_hal::sim::ChainPtyPeer& peer, ChainModelConfig config) {
    std::shared_ptr<ChainModel> model(new ChainModel(std::move(config)));
    model->m_line_fd = peer.line_fd();
    peer.set_script(std::make_shared<PtyScript>(model));
    return model;
}

// ---- commands -------------------------------------------------------------------

std::uint32_t ChainModel::link_divisor_locked() const {
    if (m_line_fd >= 0 || m_line_rate != 0) {
        if (m_line_rate != 0) return divisor_for_rate(m_line_rate);
        brovand_hal::serial::termios2::State state;
        if (brovand_hal::serial::termios2::get_state(m_line_fd, state) != 0) return 0;
        return divisor_for_rate(state.ospeed);
    }
    const auto engine = m_engine.lock();
    return engine ? engine->peek(fc::Block::Common, fc::BAUD_REG) : 0;
}

std::uint32_t ChainModel::link_divisor() const {
    std::lock_guard lock(m_mutex);
    return link_divisor_locked();
}

void ChainModel::settle(Chip& chip, std::uint32_t link_divisor) {
    if (chip.pending_divisor && *chip.pending_divisor == link_divisor) {
        chip.divisor = *chip.pending_divisor;
        chip.pending_divisor.reset();
    }
}

bool ChainModel::hears(Chip& chip, std::uint32_t link_divisor) {
    if (chip.commands_left) {
        if (*chip.commands_left == 0) return false;
        --*chip.commands_left;
    }
    settle(chip, link_divisor);
    if (chip.divisor != link_divisor) return false;
    ++chip.heard;
    return true;
}

void ChainModel::write(std::size_t index, std::uint8_t reg, std::uint32_t value) {
    const Family& fam = family_of(m_config.chip_id);
    Chip& chip = m_chips[index];
    if (const auto divisor = baud_switch(fam.id, reg, value)) {
        if (*divisor != chip.divisor) chip.pending_divisor = *divisor;
    }
    if (reg == fam.misc_reg) {
        if (m_misc_stuck) return;
        // BM1387: not_set_baud is an instruction, not a stored setting.
        chip.regs[reg] = fam.bm1387_dialect ? value & ~NOT_SET_BAUD : value;
        return;
    }
    if (fam.bm1387_dialect && index == 0 && reg == REG_I2C) {
        const auto misc = chip.regs.find(fam.misc_reg);
        const bool relay_on = misc != chip.regs.end() && (misc->second & RELAY_ON_BITS) == RELAY_ON_BITS;
        if (!relay_on) return;
        const auto device = static_cast<std::uint8_t>(value >> 16);
        const auto device_reg = static_cast<std::uint8_t>(value >> 8);
        const std::uint32_t echo =
            static_cast<std::uint32_t>(device) << 16 | static_cast<std::uint32_t>(device_reg) << 8;
        if (m_sensor && m_sensor->address == device) {
            const auto it = m_sensor->registers.find(device_reg);
            if (it != m_sensor->registers.end()) {
                chip.regs[reg] = echo | it->second;
                m_i2c_busy = m_sensor->busy_polls;
                return;
            }
        }
        // Nobody acknowledges: the relay stays busy.
        chip.regs[reg] = echo;
        m_i2c_busy = std::numeric_limits<unsigned>::max();
        return;
    }
    chip.regs[reg] = value;
    if (reg == fam.pll_reg) chip.pll.push_back(value);
}

std::uint32_t ChainModel::read_value(std::size_t index, std::uint8_t reg) {
    const Family& fam = family_of(m_config.chip_id);
    const Chip& chip = m_chips[index];
    if (reg == REG_CHIP_ID && m_noise_identity) return 0x62000000;
    const auto it = chip.regs.find(reg);
    std::uint32_t value = it == chip.regs.end() ? 0 : it->second;
    if (reg == fam.pll_reg) {
        if (m_pll_readback) value = *m_pll_readback;
        if (m_pll_locks && value != 0) value |= PLL_LOCKED;
    }
    if (reg == fam.misc_reg && m_misc_stuck) value = fam.misc_reset;
    if (fam.bm1387_dialect && index == 0 && reg == REG_I2C && m_i2c_busy > 0) {
        if (m_i2c_busy != std::numeric_limits<unsigned>::max()) --m_i2c_busy;
        value |= I2C_BUSY;
    }
    return value;
}

std::array<std::uint32_t, 2> ChainModel::reply(std::size_t index, std::uint8_t reg) {
    const std::uint32_t value = read_value(index, reg);
    // Second word: the answering chip's address and the register.
    return {fc::value_word(value),
            static_cast<std::uint32_t>(m_chips[index].address) | static_cast<std::uint32_t>(reg) << 8};
}

std::vector<std::array<std::uint32_t, 2>> ChainModel::command_locked(const ChipCommand& command) {
    const Family& fam = family_of(m_config.chip_id);
    const std::uint32_t link = link_divisor_locked();
    const std::uint8_t read_one = fam.bm1387_dialect ? 0x44 : 0x42;
    const std::uint8_t read_all = fam.bm1387_dialect ? 0x54 : 0x52;
    const std::uint8_t inactive = fam.bm1387_dialect ? 0x55 : 0x53;
    const std::uint8_t set_address = fam.bm1387_dialect ? 0x41 : 0x40;
    const bool long_form = command.length == 9 && command.value.has_value();

    // Beyond the BM1387 the chips take both register-write headers (41 / 51
    // and 48 / 58): the serial bring-ups send the other form.
    const bool both_writes = !fam.bm1387_dialect;
    const bool write_one = command.command == fam.write_one || (both_writes && (command.command == 0x41 || command.command == 0x48));
    const bool write_all = command.command == fam.write_all || (both_writes && (command.command == 0x51 || command.command == 0x58));
    enum class Op { None, WriteOne, WriteAll, ReadOne, ReadAll, Inactive, SetAddress } op = Op::None;
    if (long_form && write_one) {
        op = Op::WriteOne;
    } else if (long_form && write_all) {
        op = Op::WriteAll;
    } else if (!long_form && command.command == read_one) {
        op = Op::ReadOne;
    } else if (!long_form && command.command == read_all) {
        op = Op::ReadAll;
    } else if (!long_form && command.command == inactive) {
        op = Op::Inactive;
    } else if (!long_form && command.command == set_address) {
        op = Op::SetAddress;
    }

    std::vector<std::array<std::uint32_t, 2>> out;
    bool address_taken = false;
    for (std::size_t i = 0; i < m_chips.size(); ++i) {
        Chip& chip = m_chips[i];
        const bool to_one = op == Op::WriteOne || op == Op::ReadOne;
        if (to_one && chip.address != command.chip) continue;
        if (!hears(chip, link)) continue;
        switch (op) {
            case Op::WriteOne:
            case Op::WriteAll: write(i, command.reg, *command.value); break;
            case Op::ReadOne:
            case Op::ReadAll: out.push_back(reply(i, command.reg)); break;
            case Op::Inactive: chip.addressed = false; break;
            case Op::SetAddress:
                if (!address_taken && !chip.addressed) {
                    chip.address = command.chip;
                    chip.addressed = true;
                    address_taken = true;
                }
                break;
            case Op::None: break;
        }
    }
    return out;
}

std::vector<std::array<std::uint32_t, 2>> ChainModel::on_command(const ChipCommand& command) {
    std::lock_guard lock(m_mutex);
    if (!hears_commands_locked()) return {};
    return command_locked(command);
}

void ChainModel::on_uart_break() {
    std::lock_guard lock(m_mutex);
    if (m_break_drops_rate) power_on_rate_locked();
}

void ChainModel::set_break_drops_rate(bool drops) {
    std::lock_guard lock(m_mutex);
    m_break_drops_rate = drops;
}

void ChainModel::set_power_gate(std::function<bool()> powered) {
    std::lock_guard lock(m_mutex);
    m_powered = std::move(powered);
}

void ChainModel::note_unpowered() {
    std::lock_guard lock(m_mutex);
    m_last_item_s.reset();
}

bool ChainModel::hears_commands_locked() {
    if (!m_powered) return true;
    if (!m_powered()) {
        m_was_unpowered = true;
        return false;
    }
    if (m_was_unpowered) {
        m_was_unpowered = false;
        power_on_rate_locked();
    }
    return true;
}

void ChainModel::power_on_rate_locked() {
    for (Chip& c : m_chips) {
        c.divisor = fc::BAUD_115200_CLASS;
        c.pending_divisor.reset();
    }
    // Chips just powered (or reset) have hashed nothing since the last item:
    // the next one counts its own time only.
    m_last_item_s.reset();
}

std::vector<Bytes> ChainModel::pty_command(std::span<const std::uint8_t> payload) {
    if (payload.size() < 4) return {};
    ChipCommand command;
    command.command = payload[0];
    command.length = payload[1];
    command.chip = payload[2];
    command.reg = payload[3];
    if (payload.size() >= 8) {
        command.value = brovand_common::load_be32(&payload[4]);
    }
    std::lock_guard lock(m_mutex);
    // On the line as behind the engine: unpowered chips hear nothing.
    if (!hears_commands_locked()) return {};
    const auto replies = command_locked(command);
    const std::size_t body_len = family_of(m_config.chip_id).response_len - 2;
    // The replies of one command leave as one write.
    Bytes out;
    for (const auto& [w0, w1] : replies) {
        Bytes body(body_len, 0);
        store_le32(body.data(), w0);  // the value, most significant byte first
        body[4] = static_cast<std::uint8_t>(w1);
        body[5] = static_cast<std::uint8_t>(w1 >> 8);
        std::uint8_t crc = brovand_hal::serial_chain::crc5(std::span<const std::uint8_t>(body.data(), body_len - 1));
        if (m_wrong_crc) crc ^= 0x01;
        body[body_len - 1] = crc;
        if (m_garbage) out.insert(out.end(), {0x13, 0x00, 0xFF, 0x5A});
        const Bytes reply = brovand_hal::sim::reply_frame(body);
        out.insert(out.end(), reply.begin(), reply.end());
    }
    if (out.empty()) return {};
    return {std::move(out)};
}

// ---- work ---------------------------------------------------------------------------

std::uint32_t ChainModel::with_chip_bits(std::uint32_t nonce, std::size_t index) const {
    const Family& fam = family_of(m_config.chip_id);
    const std::uint32_t mask = fam.chip_mask << fam.chip_shift;
    return (nonce & ~mask) | ((static_cast<std::uint32_t>(index) << fam.chip_shift) & mask);
}

std::uint32_t ChainModel::nth_nonce_of_chip(std::uint32_t n, std::size_t index) const {
    // The n-th nonce whose chip field holds `index`: n's bits fill the
    // others, so no two n give the same nonce.
    const Family& fam = family_of(m_config.chip_id);
    const unsigned width = static_cast<unsigned>(std::bit_width(fam.chip_mask));
    const std::uint32_t low = fam.chip_shift == 0 ? 0 : n & ((std::uint32_t{1} << fam.chip_shift) - 1);
    const std::uint64_t high = static_cast<std::uint64_t>(n >> fam.chip_shift) << (fam.chip_shift + width);
    return static_cast<std::uint32_t>(high) | low |
           ((static_cast<std::uint32_t>(index) & fam.chip_mask) << fam.chip_shift);
}

std::size_t ChainModel::chip_of_nonce(std::uint32_t nonce) const {
    const Family& fam = family_of(m_config.chip_id);
    return (nonce >> fam.chip_shift) & fam.chip_mask;
}

std::size_t ChainModel::process_work() {
    const auto engine = m_engine.lock();
    if (!engine) return 0;
    const std::vector<std::uint32_t> words = engine->work_words();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
    {
        std::lock_guard lock(m_mutex);
        const std::size_t n = m_config.work_item_words;
        while (n > 4 && words.size() - m_work_consumed >= n) {
            const std::uint32_t* item = words.data() + m_work_consumed;
            m_work_consumed += n;
            search_item_locked(std::span<const std::uint32_t>(item, n), found);
        }
    }
    for (const auto& [w0, w1] : found) engine->push_nonce(w0, w1);
    return found.size();
}

std::size_t ChainModel::process_item(std::span<const std::uint32_t> item) {
    const auto engine = m_engine.lock();
    if (!engine) return 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
    {
        std::lock_guard lock(m_mutex);
        // Work that reaches unpowered chips is lost, and they hash nothing.
        if (m_powered && !m_powered()) {
            m_last_item_s.reset();
            return 0;
        }
        if (item.size() > 4 && item.size() == m_config.work_item_words) search_item_locked(item, found);
    }
    for (const auto& [w0, w1] : found) engine->push_nonce(w0, w1);
    return found.size();
}

void ChainModel::search_item_locked(std::span<const std::uint32_t> words,
                                    std::vector<std::pair<std::uint32_t, std::uint32_t>>& found) {
    const Family& fam = family_of(m_config.chip_id);
    const std::uint32_t link = link_divisor_locked();
    const std::size_t n = words.size();
    const std::uint32_t* item = words.data();
    const std::uint32_t range = std::min<std::uint32_t>(m_config.nonce_range, 65536);
    for (Chip& c : m_chips) settle(c, link);
    const auto live = [&](std::size_t index) {
        const Chip& c = m_chips[index];
        return c.divisor == link && !(c.commands_left && *c.commands_left == 0);
    };
    bool answered = false;
    std::vector<std::uint8_t> hit;
    const auto search = [&](const NonceSearch& hash, std::uint32_t info, std::uint32_t ntime) {
        if (m_config.statistical) {
            // The chips hash all of an item's midstates in the item's time:
            // its first slot stands for them.
            if (!answered) answer_statistically_locked(hash, info, found);
            answered = true;
            // Work aimed at a known block is still searched by the hashing
            // chips, so its genuine (difficulty-1) nonce comes back.
            if (!m_config.nonce_start_by_ntime.contains(ntime)) return;
        }
        const auto aimed = m_config.nonce_start_by_ntime.find(ntime);
        const std::uint32_t start =
            aimed != m_config.nonce_start_by_ntime.end() ? aimed->second : m_config.nonce_start;
        // Nonces less than the chip field's lowest bit apart never differ only
        // in that field, so a range no wider than that bit cannot repeat one.
        const std::uint32_t chip_field = fam.chip_mask << fam.chip_shift;
        const bool may_collide = chip_field != 0 && range > (chip_field & (~chip_field + 1));
        for (const std::size_t index : m_config.hashing_chips) {
            if (index >= m_chips.size() || !live(index)) continue;
            if (fam.bm1387_dialect && (m_chips[index].regs[fam.misc_reg] & GATE_BLOCK) != 0) continue;
            // Chip bits inside the range (BM1387's low byte) map several
            // values onto one nonce: each is tried once.
            const std::vector<std::uint32_t> nonces = chip_candidates(
                start, range, may_collide, [&](std::uint32_t value) { return with_chip_bits(value, index); });
            hit.resize(nonces.size());
            hash.meets(nonces, m_config.zero_bits, hit);
            for (std::size_t i = 0; i < nonces.size(); ++i) {
                if (!hit[i]) continue;
                // Beside the modelled rates only the block's own nonce comes back.
                if (m_config.statistical && !hash.meets(nonces[i], 32u)) continue;
                found.emplace_back(nonces[i], info);
                m_found.push_back({nonces[i], info, hash.meets(nonces[i], 32u)});
            }
        }
    };
    if (fam.bm1387_dialect && item[1] == 0xFFFFFFFF &&
        std::all_of(item + 2, item + n, [](std::uint32_t w) { return w == 0; })) {
        // An open-core item: every gated chip answers one init nonce.
        for (std::size_t index = 0; index < m_chips.size(); ++index) {
            if (!live(index) || (m_chips[index].regs[fam.misc_reg] & GATE_BLOCK) == 0) continue;
            found.emplace_back(with_chip_bits(0, index), (item[0] & 0xFFFF) << 8);
        }
        return;
    }
    if (n == 21) {
        // The header without its nonce, in reverse word order.
        std::array<std::uint8_t, 80> header{};
        for (std::size_t k = 0; k < 19; ++k) store_le32(&header[4 * k], item[19 - k]);
        const std::uint32_t info = (item[0] & 0xFFFF) << 8;
        search(NonceSearch::of_header(header), info, load_le32(&header[68]));
        return;
    }
    const std::array<std::uint32_t, 3> tail = {item[3], item[2], item[1]};
    const std::size_t slots = (n - 4) / 8;
    std::vector<std::array<std::uint32_t, 8>> seen;
    for (std::size_t slot = 0; slot < slots; ++slot) {
        std::array<std::uint32_t, 8> state{};
        for (std::size_t j = 0; j < 8; ++j) state[7 - j] = item[4 + 8 * slot + j];
        // Slots filled with a midstate already searched find nothing new.
        if (std::find(seen.begin(), seen.end(), state) != seen.end()) continue;
        seen.push_back(state);
        const std::uint32_t info = ((item[0] | static_cast<std::uint32_t>(slot)) & 0xFFFF) << 8;
        search(NonceSearch(state, tail), info, tail[1]);
    }
}

double ChainModel::credited_gap_locked(double previous_s, double now_s) {
    // Any gap up to this counts whole, whatever came before it.
    constexpr double FLOOR_S = 2.0;
    // How much longer than the longest recent gap one may be and still count whole.
    constexpr double SLACK = 2.0;
    // How far back (from the previous item) the recent gaps reach.
    constexpr double RECENT_S = 30.0;
    // The time between items is the chips' hashing time, so the chain keeps
    // its modelled rate however the work comes: a dispatcher that runs
    // slowly (under a sanitizer, or on a virtual clock that jumps) feeds
    // bursts seconds apart, and those seconds count. A gap far past the
    // recent ones is the chips out of work (no job during a pool outage):
    // they went idle when their work ran out, and the item after it counts
    // no more than the recent pace allows. The window keeps the time
    // credited, not the gap, so an outage widens the bound for the next
    // 30 s by the slack, not by its own length.
    const double gap_s = std::max(now_s - previous_s, 0.0);
    while (!m_recent_gaps.empty() && m_recent_gaps.front().first < previous_s - RECENT_S) m_recent_gaps.pop_front();
    const double longest = m_recent_gaps.empty() ? 0.0 : m_recent_gaps.front().second;
    const double credited = std::min(gap_s, std::max(FLOOR_S, SLACK * longest));
    // Only the longest in reach counts: an older entry no longer than this one never will again.
    while (!m_recent_gaps.empty() && m_recent_gaps.back().second <= credited) m_recent_gaps.pop_back();
    m_recent_gaps.emplace_back(now_s, credited);
    return credited;
}

void ChainModel::answer_statistically_locked(const NonceSearch& search, std::uint32_t info,
                                             std::vector<std::pair<std::uint32_t, std::uint32_t>>& found) {
    const StatisticalChips& st = *m_config.statistical;
    const Family& fam = family_of(m_config.chip_id);
    const std::uint32_t link = link_divisor_locked();
    // A chip gives up on an item after this many tries per result wanted.
    constexpr std::uint32_t TRIES_PER_RESULT = 1u << 14;
    double item_s = st.item_seconds;
    if (st.now_s) {
        const double now = st.now_s();
        if (m_last_item_s) item_s = credited_gap_locked(*m_last_item_s, now);
        m_last_item_s = now;
    }
    std::vector<std::uint32_t> batch_nonces;
    std::vector<std::uint8_t> hit;
    for (std::size_t index = 0; index < m_chips.size(); ++index) {
        Chip& c = m_chips[index];
        if (c.divisor != link || (c.commands_left && *c.commands_left == 0)) continue;
        std::uint16_t mhz = st.initial_mhz;
        if (!c.pll.empty() && st.pll_mhz) {
            if (const auto decoded = st.pll_mhz(c.pll.back())) mhz = *decoded;
        }
        const auto counts = st.silicon->sample(st.silicon_chain, index, mhz, item_s, st.difficulty);
        // The address enumeration gives the chip, whatever the model was told.
        // A BM1387's field holds its address over the spacing of 4 the chain
        // is addressed at (its driver reads the chip there); the later
        // families' holds the address itself.
        const std::size_t address = index * m_config.address_stride;
        const std::size_t chip_field = fam.bm1387_dialect ? address / 4 : address;
        std::uint64_t wanted = counts.nonces;
        const std::uint64_t max_tries = TRIES_PER_RESULT * counts.nonces;
        std::uint32_t tries = 0;
        while (wanted > 0 && tries < max_tries) {
            // Tested ahead in batches about as long as the results wanted
            // should take; the cursor moves only over the nonces the chip
            // reached, so the spare answers change nothing.
            const std::uint64_t expected = std::min<std::uint64_t>(wanted, 64) << std::min(m_config.zero_bits, 12u);
            const auto batch = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::clamp<std::uint64_t>(expected, 8, 4096), max_tries - tries));
            batch_nonces.resize(batch);
            for (std::uint32_t j = 0; j < batch; ++j) batch_nonces[j] = nth_nonce_of_chip(c.cursor + j, chip_field);
            hit.resize(batch);
            search.meets(batch_nonces, m_config.zero_bits, hit);
            for (std::uint32_t j = 0; j < batch && wanted > 0; ++j, ++tries) {
                const std::uint32_t nonce = batch_nonces[j];
                ++c.cursor;
                if (!hit[j]) continue;
                found.emplace_back(nonce, info);
                m_found.push_back({nonce, info, search.meets(nonce, 32u)});
                --wanted;
            }
        }
        // An error is what a chip computing wrongly returns: a nonce for
        // the item whose hash misses the chips' test.
        for (std::uint64_t e = 0; e < counts.errors; ++e) {
            std::uint32_t nonce = nth_nonce_of_chip(c.cursor++, chip_field);
            for (unsigned guard = 0; guard < 64 && search.meets(nonce, m_config.zero_bits); ++guard)
                nonce = nth_nonce_of_chip(c.cursor++, chip_field);
            found.emplace_back(nonce, info);
            m_found.push_back({nonce, info, false});
        }
    }
}

std::vector<FoundNonce> ChainModel::found_nonces() const {
    std::lock_guard lock(m_mutex);
    return m_found.recent();
}

std::size_t ChainModel::found_count() const {
    std::lock_guard lock(m_mutex);
    return m_found.total();
}

std::size_t ChainModel::difficulty_one_count() const {
    std::lock_guard lock(m_mutex);
    return m_found.difficulty_one();
}

std::size_t ChainModel::process_uart_work(brovand_hal::sim::ChainPtyPeer& peer) {
    constexpr std::size_t FRAME = 88;
    const Bytes rx = peer.received();
    std::vector<Bytes> replies;
    {
        std::lock_guard lock(m_mutex);
        // Work that reaches unpowered chips is lost.
        if (m_powered && !m_powered()) {
            m_uart_consumed = rx.size();
            return 0;
        }
        const std::uint32_t link = link_divisor_locked();
        std::vector<std::uint8_t> hit;
        std::size_t i = m_uart_consumed;
        while (i + 4 <= rx.size()) {
            if (!(rx[i] == 0x55 && rx[i + 1] == 0xAA && rx[i + 2] == 0x21 && rx[i + 3] == 0x56)) {
                ++i;
                continue;
            }
            if (rx.size() - i < FRAME) break;
            const std::uint8_t* f = &rx[i];
            i += FRAME;
            const std::uint16_t crc = brovand_hal::serial_chain::crc16_ccitt(std::span<const std::uint8_t>(f + 2, 84));
            if (f[86] != static_cast<std::uint8_t>(crc >> 8) || f[87] != static_cast<std::uint8_t>(crc)) {
                ++m_bad_work_frames;
                continue;
            }
            // Header: version, previous hash, merkle root (both with their
            // 4-byte groups back in order), ntime, nbits.
            std::array<std::uint8_t, 80> header{};
            std::memcpy(&header[0], f + 82, 4);
            for (std::size_t k = 0; k < 8; ++k) {
                std::memcpy(&header[4 + 4 * k], f + 50 + 4 * (7 - k), 4);
                std::memcpy(&header[36 + 4 * k], f + 18 + 4 * (7 - k), 4);
            }
            std::memcpy(&header[68], f + 14, 4);
            std::memcpy(&header[72], f + 10, 4);
            const std::uint8_t job_id = f[4];
            const std::uint32_t range = std::min<std::uint32_t>(m_config.nonce_range, 65536);
            const NonceSearch hash = NonceSearch::of_header(header);
            // Work of an aimed ntime searches from its own start, as on the
            // FPGA path.
            const auto aimed = m_config.nonce_start_by_ntime.find(load_le32(&header[68]));
            const std::uint32_t start =
                aimed != m_config.nonce_start_by_ntime.end() ? aimed->second : m_config.nonce_start;
            for (const std::size_t index : m_config.hashing_chips) {
                if (index >= m_chips.size()) continue;
                const Chip& c = m_chips[index];
                if (c.divisor != link || (c.commands_left && *c.commands_left == 0)) continue;
                const std::vector<std::uint32_t> nonces =
                    chip_candidates(start, range, true,
                                    [&](std::uint32_t value) { return with_chip_bits(value, index); });
                hit.resize(nonces.size());
                hash.meets(nonces, m_config.zero_bits, hit);
                for (std::size_t k = 0; k < nonces.size(); ++k) {
                    if (!hit[k]) continue;
                    const std::uint32_t nonce = nonces[k];
                    Bytes r(11, 0);
                    r[0] = 0xAA;
                    r[1] = 0x55;
                    store_le32(&r[2], nonce);
                    r[7] = static_cast<std::uint8_t>((job_id << 1) & 0xF0);
                    r[10] = 0x80;
                    replies.push_back(std::move(r));
                }
            }
        }
        m_uart_consumed = i;
    }
    for (const Bytes& r : replies) peer.offer(r);
    return replies.size();
}

std::size_t ChainModel::bad_work_frames() const {
    std::lock_guard lock(m_mutex);
    return m_bad_work_frames;
}

// ---- inspection and faults ------------------------------------------------------------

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
    // A switch the chip was told about holds once the link runs at it.
    const Chip& c = m_chips.at(chip);
    if (c.pending_divisor && *c.pending_divisor == link_divisor_locked()) return *c.pending_divisor;
    return c.divisor;
}

std::vector<std::uint32_t> ChainModel::pll_history(std::size_t chip) const {
    std::lock_guard lock(m_mutex);
    return m_chips.at(chip).pll;
}

std::size_t ChainModel::heard(std::size_t chip) const {
    std::lock_guard lock(m_mutex);
    return m_chips.at(chip).heard;
}

bool ChainModel::gated(std::size_t chip) const {
    std::lock_guard lock(m_mutex);
    const Family& fam = family_of(m_config.chip_id);
    const auto& regs = m_chips.at(chip).regs;
    const auto it = regs.find(fam.misc_reg);
    return fam.bm1387_dialect && it != regs.end() && (it->second & GATE_BLOCK) != 0;
}

void ChainModel::set_line_rate(std::uint32_t baud) {
    std::lock_guard lock(m_mutex);
    m_line_rate = baud;
}

void ChainModel::set_sensor(std::optional<RelaySensor> sensor) {
    std::lock_guard lock(m_mutex);
    m_sensor = std::move(sensor);
}

void ChainModel::set_pll_locks(bool locks) {
    std::lock_guard lock(m_mutex);
    m_pll_locks = locks;
}

void ChainModel::set_pll_readback(std::optional<std::uint32_t> word) {
    std::lock_guard lock(m_mutex);
    m_pll_readback = word;
}

void ChainModel::silence_after(std::size_t chip, std::size_t count) {
    std::lock_guard lock(m_mutex);
    m_chips.at(chip).commands_left = count;
}

void ChainModel::set_missing(std::size_t chip) { silence_after(chip, 0); }

void ChainModel::set_all_baud_divisors(std::uint32_t divisor) {
    std::lock_guard lock(m_mutex);
    for (Chip& c : m_chips) {
        c.divisor = divisor;
        c.pending_divisor.reset();
    }
}

void ChainModel::set_noise_identity(bool noise) {
    std::lock_guard lock(m_mutex);
    m_noise_identity = noise;
}

void ChainModel::set_misc_ctrl_stuck(bool stuck) {
    std::lock_guard lock(m_mutex);
    m_misc_stuck = stuck;
}

void ChainModel::set_garbage_before_replies(bool garbage) {
    std::lock_guard lock(m_mutex);
    m_garbage = garbage;
}

void ChainModel::set_wrong_reply_crc(bool wrong) {
    std::lock_guard lock(m_mutex);
    m_wrong_crc = wrong;
}

}  // namespace brovand_asic::sim
