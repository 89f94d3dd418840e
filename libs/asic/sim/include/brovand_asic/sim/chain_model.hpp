#pragma once
// A simulated hash chain behind the FPGA chain engine model: N chips of one
// family (BM1362 dialect so far) with addresses, registers, a PLL with its
// lock bit and a UART rate each. A chip hears a command only while the
// engine's BAUD_REG equals its own rate divisor; it follows the family's
// baud switch (FastUART arms the fast divisor, the chip commits to it once it
// hears a command at that rate). Work items the engine captured are framed,
// and each hashing chip searches a small nonce range carrying its index in
// the family's chip bits with real SHA-256 (midstate + 12-byte tail) against
// a test difficulty, queueing what it finds in WORK_RX_FIFO.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <brovand_hal/sim/fpga_chain_engine.hpp>

namespace brovand_asic::sim {

struct ChainModelConfig {
    std::uint16_t chip_id = 0x1362;
    std::size_t chip_count = 126;
    // Chip i starts at address i x stride (enumeration and addressing done).
    std::uint32_t address_stride = 2;
    // Each chip tries nonce_start .. nonce_start + nonce_range - 1 with its
    // chip bits replaced by its index (range at most 65536).
    std::uint32_t nonce_start = 0;
    std::uint32_t nonce_range = 4096;
    // A nonce is found when the hash, as a number, has this many leading
    // zero bits (32 = difficulty 1, the most it checks).
    unsigned zero_bits = 8;
    // Chips (by position) that hash; empty: none.
    std::vector<std::size_t> hashing_chips;
    // Words per work item on this chain (36 or 68 for BM1362).
    std::size_t work_item_words = 36;
};

class ChainModel final : public brovand_hal::sim::CommandResponder {
public:
    // Builds the model and installs it as the engine's responder. Every chip
    // starts at the 115200-class divisor.
    [[nodiscard]] static std::shared_ptr<ChainModel> attach(std::shared_ptr<brovand_hal::sim::FpgaChainEngine> engine,
                                                            ChainModelConfig config);

    std::vector<std::array<std::uint32_t, 2>> on_command(const brovand_hal::sim::ChipCommand& command) override;

    // Frames the work words captured since the last call into items and
    // queues the hashing chips' nonces (w0 = nonce, w1 = (item word 0 | slot)
    // << 8). Returns the count queued.
    std::size_t process_work();

    // ---- inspection ----
    [[nodiscard]] std::uint8_t address(std::size_t chip) const;
    [[nodiscard]] std::optional<std::uint32_t> reg(std::size_t chip, std::uint8_t reg) const;
    [[nodiscard]] std::uint32_t baud_divisor(std::size_t chip) const;
    // PLL0 values chip `chip` accepted, in order.
    [[nodiscard]] std::vector<std::uint32_t> pll_history(std::size_t chip) const;
    // Commands a chip heard.
    [[nodiscard]] std::size_t heard(std::size_t chip) const;

    // ---- faults ----
    // PLL0 reads without the lock bit.
    void set_pll_locks(bool locks);
    // The chip answers nothing (and ignores writes) after `count` more commands.
    void silence_after(std::size_t chip, std::size_t count);
    // Puts every chip at a divisor (e.g. left at 3.125 M by an earlier run).
    void set_all_baud_divisors(std::uint32_t divisor);

private:
    struct Chip {
        std::uint8_t address = 0;
        std::uint32_t divisor = 0;
        std::optional<std::uint32_t> pending_divisor;
        std::map<std::uint8_t, std::uint32_t> regs;
        std::vector<std::uint32_t> pll;
        std::size_t heard = 0;
        std::optional<std::size_t> commands_left;
    };

    ChainModel(std::shared_ptr<brovand_hal::sim::FpgaChainEngine> engine, ChainModelConfig config);
    bool hears(Chip& chip, std::uint32_t link_divisor);
    void write(Chip& chip, std::uint8_t reg, std::uint32_t value);
    std::array<std::uint32_t, 2> reply(const Chip& chip, std::uint8_t reg) const;

    std::weak_ptr<brovand_hal::sim::FpgaChainEngine> m_engine;
    ChainModelConfig m_config;
    mutable std::mutex m_mutex;
    std::vector<Chip> m_chips;
    std::size_t m_work_consumed = 0;
    bool m_pll_locks = true;
};

// The header hash test the model uses: the double SHA-256 of the header
// whose first block leaves `state` and whose bytes 64..79 are tail_words
// (merkle tail, ntime, nbits as little-endian words) and the nonce, has at
// least `zero_bits` leading zero bits as a number.
[[nodiscard]] bool nonce_meets(const std::array<std::uint32_t, 8>& state,
                               const std::array<std::uint32_t, 3>& tail_words, std::uint32_t nonce, unsigned zero_bits);

}  // namespace brovand_asic::sim
