#pragma once
// A simulated hash chain: N chips of one family with addresses, registers, a
// PLL with its lock bit and a UART rate each. The chips speak both command
// dialects as their family does (GetAddress 0x52 / 0x54, chain inactive
// 0x53 / 0x55, set address 0x40 / 0x41, register write one / all, register
// read) and hear a command only while the link runs at their own rate. They
// follow their family's hot-start and baud-switch writes: such a write arms
// the divisor the family's driver pairs it with, and the chip commits to it
// once it hears a command at that rate.
//
// The model sits behind the FPGA chain engine model (command words in,
// replies as two CMD_RX_FIFO words, work items framed per family, nonces
// into WORK_RX_FIFO packed as the family's decoding expects) or at the far
// end of a pty (55 AA frames in, AA 55 replies out, BM1362 88-byte work
// frames answered with 11-byte nonce replies). Each hashing chip searches a
// small nonce range carrying its index in the family's chip bits with real
// SHA-256, against a test difficulty.
//
// BM1387 chains also model the core gate (while it is set only open-core
// items are taken, each answered with one init nonce per chip) and chip 0's
// I2C relay to a temperature sensor that is busy for some polls.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <brovand_asic/sim/nonce_search.hpp>
#include <brovand_common/sim/bounded_log.hpp>
#include <brovand_hal/sim/chain_script.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>

namespace brovand_hal::sim {
class ChainPtyPeer;
}

namespace brovand_asic::sim {

class SiliconModel;

// Chips that answer at the silicon model's rates instead of searching a
// fixed nonce window: each FPGA work item stands for `item_seconds` of
// hashing; a chip returns the model's count of results for its current
// frequency (real nonces at `zero_bits` for the item, the address the
// chip's position is enumerated to in the chip bits) and reports each of the model's errors as a nonce for the
// item whose hash misses that test, as a chip hashing wrongly does.
struct StatisticalChips {
    std::shared_ptr<SiliconModel> silicon;
    // The chain's index in the silicon model.
    std::size_t silicon_chain = 0;
    // MHz of a PLL word the chip accepted; none when it does not decode.
    std::function<std::optional<std::uint16_t>(std::uint32_t)> pll_mhz;
    // Frequency of a chip that has not been given one, MHz.
    std::uint16_t initial_mhz = 0;
    // Hashing time of an item: since the previous item on `now_s` (seconds
    // on the hardware clock) when given, else `item_seconds`. A gap past
    // twice the longest of the last 30 s, and past 2 s, is the chips out of
    // work (a pool outage): it counts only that bound.
    std::function<double()> now_s;
    double item_seconds = 0.05;
    // Ticket difficulty the model's result rate is drawn at.
    std::uint32_t difficulty = 256;
    std::uint8_t midstate_bits = 2;
};

// Words of one FPGA work item of a family (36 for the midstate families at
// four slots, 12 for BM1368, 21 for BM1370).
[[nodiscard]] std::size_t family_work_item_words(std::uint16_t chip_id);

// A sensor behind chip 0's I2C relay (BM1387 boards).
struct RelaySensor {
    // 8-bit bus address (0x98, 0x9A, 0x9C).
    std::uint8_t address = 0x98;
    // Device registers: 0xFE manufacturer, 0xFF device, 0x00 local, 0x01 remote.
    std::map<std::uint8_t, std::uint8_t> registers;
    // Reads of the I2C command register that still show busy after a command.
    unsigned busy_polls = 2;
};

struct ChainModelConfig {
    std::uint16_t chip_id = 0x1362;
    std::size_t chip_count = 126;
    // Chip i starts at address i x stride (enumeration and addressing done)
    // unless the chain starts unaddressed (every chip at 0, waiting for chain
    // inactive and set address).
    std::uint32_t address_stride = 2;
    bool start_unaddressed = false;
    // Each chip tries nonce_start .. nonce_start + nonce_range - 1 with its
    // chip bits replaced by its index (range at most 65536).
    std::uint32_t nonce_start = 0;
    std::uint32_t nonce_range = 4096;
    // Work whose ntime has an entry here searches from that start instead
    // (aims a chip at a known block's nonce).
    std::map<std::uint32_t, std::uint32_t> nonce_start_by_ntime;
    // A nonce is found when the hash, as a number, has this many leading
    // zero bits (32 = difficulty 1, the most it checks).
    unsigned zero_bits = 8;
    // Chips (by position) that hash; empty: none.
    std::vector<std::size_t> hashing_chips;
    // Words per work item on this chain.
    std::size_t work_item_words = 36;
    // When set, every chip answers statistically (hashing_chips search only
    // work of an aimed ntime).
    std::optional<StatisticalChips> statistical;
    // Register 0 of every chip at power-on; none: the family's id in its
    // upper half (a BM1362 reads 13 62 03 00 with its core revision).
    std::optional<std::uint32_t> chip_id_word;

    // A chain of `chips` chips of a family, with the family's work framing.
    [[nodiscard]] static ChainModelConfig family(std::uint16_t chip_id, std::size_t chips);
};

// A nonce the chips found on FPGA work, as queued in WORK_RX_FIFO.
struct FoundNonce {
    std::uint32_t w0 = 0;
    std::uint32_t w1 = 0;
    // The header's hash also has 32 leading zero bits (a difficulty-1 share).
    bool difficulty_one = false;
};

// Every nonce the chips returned, counted, with the newest of them kept for
// tests to inspect.
class FoundNonces {
public:
    void push_back(FoundNonce found) {
        ++m_total;
        if (found.difficulty_one) ++m_difficulty_one;
        m_recent.push_back(found);
    }
    [[nodiscard]] std::vector<FoundNonce> recent() const { return m_recent.to_vector(); }
    [[nodiscard]] std::size_t total() const { return m_total; }
    [[nodiscard]] std::size_t difficulty_one() const { return m_difficulty_one; }

private:
    brovand_common::sim::BoundedLog<FoundNonce> m_recent{std::size_t{1} << 16};
    std::size_t m_total = 0;
    std::size_t m_difficulty_one = 0;
};

class ChainModel final : public brovand_hal::sim::CommandResponder {
public:
    // Builds the model and installs it as the engine's responder; the link
    // rate is the engine's BAUD_REG. Every chip starts at the 115200-class
    // divisor.
    [[nodiscard]] static std::shared_ptr<ChainModel> attach(std::shared_ptr<brovand_hal::sim::FpgaChainEngine> engine,
                                                            ChainModelConfig config);
    // Builds the model as the reply script of a pty peer; the link rate is
    // the line's (termios) unless set_line_rate overrides it.
    [[nodiscard]] static std::shared_ptr<ChainModel> attach_pty(brovand_hal::sim::ChainPtyPeer& peer,
                                                                ChainModelConfig config);

    std::vector<std::array<std::uint32_t, 2>> on_command(const brovand_hal::sim::ChipCommand& command) override;
    // A BREAK on the line (the engine's IP core switched off): with
    // set_break_drops_rate, every chip back at the 115200-class divisor.
    void on_uart_break() override;
    void set_break_drops_rate(bool drops);
    // Chips hear and answer only while `powered` holds (their rail up and
    // their reset line high); a chip that lost power comes back at the
    // 115200-class divisor. None: always powered. The gate holds for the
    // engine's commands and for the pty's commands and work frames alike.
    void set_power_gate(std::function<bool()> powered);
    // The chips' rail is off now, as whoever watches the rails saw: the time
    // until the next item (after the power came back) was no hashing.
    void note_unpowered();

    // Frames the work words captured since the last call into items and
    // queues the nonces they produce (w0 = nonce, w1 = (item word 0 | slot)
    // << 8). Returns the count queued.
    std::size_t process_work();
    // The same for one item as a paced engine takes it (its item hook).
    std::size_t process_item(std::span<const std::uint32_t> item);
    // pty side: BM1362 work frames the peer received since the last call
    // (CRC-16 checked, bad ones counted), each answered on the line with
    // the 11-byte nonce replies of the hashing chips, offered to the line
    // (held while it is full). Returns the replies.
    std::size_t process_uart_work(brovand_hal::sim::ChainPtyPeer& peer);
    [[nodiscard]] std::size_t bad_work_frames() const;
    // The chip whose index a nonce carries in the family's chip bits (the
    // one to let hash for a known nonce to come back).
    [[nodiscard]] std::size_t chip_of_nonce(std::uint32_t nonce) const;
    // The newest nonces queued from FPGA work (the last 65536), in order.
    [[nodiscard]] std::vector<FoundNonce> found_nonces() const;
    // How many nonces were queued in all, and how many of them were
    // difficulty-1 shares.
    [[nodiscard]] std::size_t found_count() const;
    [[nodiscard]] std::size_t difficulty_one_count() const;

    // ---- inspection ----
    [[nodiscard]] std::uint8_t address(std::size_t chip) const;
    [[nodiscard]] std::optional<std::uint32_t> reg(std::size_t chip, std::uint8_t reg) const;
    [[nodiscard]] std::uint32_t baud_divisor(std::size_t chip) const;
    // PLL values chip `chip` accepted, in order.
    [[nodiscard]] std::vector<std::uint32_t> pll_history(std::size_t chip) const;
    // Commands a chip heard.
    [[nodiscard]] std::size_t heard(std::size_t chip) const;
    // Whether the chip's cores are gated (BM1387).
    [[nodiscard]] bool gated(std::size_t chip) const;
    // The link divisor the model sees now.
    [[nodiscard]] std::uint32_t link_divisor() const;

    // ---- the line (pty side) ----
    // Fixes the line rate the chips compare against (0: the line's own).
    void set_line_rate(std::uint32_t baud);
    void set_sensor(std::optional<RelaySensor> sensor);

    // ---- faults ----
    // PLL reads without the lock bit.
    void set_pll_locks(bool locks);
    // PLL reads return this word (lock bit as set_pll_locks says); none: the
    // value written.
    void set_pll_readback(std::optional<std::uint32_t> word);
    // The chip answers nothing (and ignores writes) after `count` more commands.
    void silence_after(std::size_t chip, std::size_t count);
    // The chip is not there at all.
    void set_missing(std::size_t chip);
    // Puts every chip at a divisor (e.g. left at 3.125 M by an earlier run).
    void set_all_baud_divisors(std::uint32_t divisor);
    // GetAddress replies carry identifier bytes 0x62 0x00.
    void set_noise_identity(bool noise);
    // MiscCtrl keeps its reset value (the rate still follows the writes).
    void set_misc_ctrl_stuck(bool stuck);
    // pty replies: preceded by garbage bytes / with a wrong CRC-5.
    void set_garbage_before_replies(bool garbage);
    void set_wrong_reply_crc(bool wrong);

private:
    // False while the power gate reports the chips off (they hear nothing);
    // the first command after the power came back finds them at their
    // power-on rate.
    bool hears_commands_locked();
    void power_on_rate_locked();

    struct Chip {
        std::uint8_t address = 0;
        bool addressed = true;
        std::uint32_t divisor = 0;
        std::optional<std::uint32_t> pending_divisor;
        std::map<std::uint8_t, std::uint32_t> regs;
        std::vector<std::uint32_t> pll;
        std::size_t heard = 0;
        std::optional<std::size_t> commands_left;
        std::uint32_t work_items = 0;
        // Where the statistical search goes on from.
        std::uint32_t cursor = 0;
    };
    class PtyScript;

    explicit ChainModel(ChainModelConfig config);
    std::uint32_t link_divisor_locked() const;
    static void settle(Chip& chip, std::uint32_t link_divisor);
    bool hears(Chip& chip, std::uint32_t link_divisor);
    void write(std::size_t index, std::uint8_t reg, std::uint32_t value);
    std::uint32_t read_value(std::size_t index, std::uint8_t reg);
    std::array<std::uint32_t, 2> reply(std::size_t index, std::uint8_t reg);
    std::vector<std::array<std::uint32_t, 2>> command_locked(const brovand_hal::sim::ChipCommand& command);
    std::vector<brovand_hal::sim::Bytes> pty_command(std::span<const std::uint8_t> payload);
    std::uint32_t with_chip_bits(std::uint32_t nonce, std::size_t index) const;
    std::uint32_t nth_nonce_of_chip(std::uint32_t n, std::size_t index) const;
    void search_item_locked(std::span<const std::uint32_t> item,
                            std::vector<std::pair<std::uint32_t, std::uint32_t>>& found);
    // The statistical answer of every chip to one item (search: the item's
    // header hash test).
    void answer_statistically_locked(const NonceSearch& search, std::uint32_t info,
                                     std::vector<std::pair<std::uint32_t, std::uint32_t>>& found);
    // The hashing time an item at `now_s` stands for, the previous one having come at `previous_s`.
    double credited_gap_locked(double previous_s, double now_s);

    std::weak_ptr<brovand_hal::sim::FpgaChainEngine> m_engine;
    int m_line_fd = -1;
    ChainModelConfig m_config;
    mutable std::mutex m_mutex;
    std::vector<Chip> m_chips;
    std::function<bool()> m_powered;
    std::optional<double> m_last_item_s;
    // The longest hashing times credited lately: (item time, seconds
    // credited), each longer than every one after it.
    std::deque<std::pair<double, double>> m_recent_gaps;
    bool m_was_unpowered = false;
    bool m_break_drops_rate = false;
    FoundNonces m_found;
    std::size_t m_work_consumed = 0;
    std::size_t m_uart_consumed = 0;
    std::size_t m_bad_work_frames = 0;
    std::uint32_t m_line_rate = 0;
    bool m_pll_locks = true;
    std::optional<std::uint32_t> m_pll_readback;
    bool m_noise_identity = false;
    bool m_misc_stuck = false;
    bool m_garbage = false;
    bool m_wrong_crc = false;
    std::optional<RelaySensor> m_sensor;
    unsigned m_i2c_busy = 0;
};

// The header hash test the model uses: the double SHA-256 of the header
// whose first block leaves `state` and whose bytes 64..79 are tail_words
// (merkle tail, ntime, nbits as little-endian words) and the nonce, has at
// least `zero_bits` leading zero bits as a number.
[[nodiscard]] bool nonce_meets(const std::array<std::uint32_t, 8>& state,
                               const std::array<std::uint32_t, 3>& tail_words, std::uint32_t nonce, unsigned zero_bits);
// The same for a whole 80-byte header (its nonce field replaced by `nonce`).
[[nodiscard]] bool header_meets(std::span<const std::uint8_t, 80> header, std::uint32_t nonce, unsigned zero_bits);

}  // namespace brovand_asic::sim
