#pragma once
// A simulated FPGA chain engine: the four 4096-byte pages of one chain
// (common, cmd-rx, work-rx, work-tx) with the behaviour the daemon relies
// on. CMD_TX_FIFO words are gathered into chip commands (length byte 9: two
// words, else one) and handed to a CommandResponder, whose replies queue in
// CMD_RX_FIFO two words each; preloaded nonce responses are served from
// WORK_RX_FIFO; WORK_TX_FIFO words are captured; the status registers follow
// the queues; CTRL, BAUD_REG, WORK_TIME and the other words are plain
// memory. In never-empty mode both receive FIFOs report data forever and
// read 0 once drained (a wedged engine).
//
// Paced mode (opt-in, set_paced_tx) turns WORK_TX_FIFO into a bounded queue
// that the engine drains by itself on a HwClock: one work item per WORK_TIME
// (the common block's register, in 10 ns units; 0 takes items at once), with
// TX_FULL while the FIFO has no room for another whole item. Words written
// into a full FIFO are lost and counted. Without it words are only captured.
//
// Served as /dev/mem pages (place_devmem, at a chain base such as
// 0x43C00000), as four RegisterBlocks for FpgaChain::from_blocks, or laid out
// as UIO devices "chainN-common".. under a TempRoot (names plus device files;
// a device file is a plain page, so only the name lookup and the open path
// see the engine there).

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <brovand_common/sim/bounded_log.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand_hal::sim {

// One chip command as the engine puts it on the wire (without preamble and
// CRC): command byte, length, chip address, register, and for a write the
// register value (most significant byte first, as a number here).
struct ChipCommand {
    std::uint8_t command = 0;
    std::uint8_t length = 0;
    std::uint8_t chip = 0;
    std::uint8_t reg = 0;
    std::optional<std::uint32_t> value;

    friend bool operator==(const ChipCommand&, const ChipCommand&) = default;
};

// The chips behind the engine: answers a command with zero or more
// responses, each two CMD_RX_FIFO words.
class CommandResponder {
public:
    virtual ~CommandResponder() = default;
    [[nodiscard]] virtual std::vector<std::array<std::uint32_t, 2>> on_command(const ChipCommand& command) = 0;
    // The IP core went off (CTRL ENABLE cleared): the engine's UART holds
    // its line low, a BREAK that drops the chips to their power-on rate.
    virtual void on_uart_break() {}
};

// A RegisterBlock over a window [base, base + length) of a model.
class ModelBlock final : public RegisterBlock {
public:
    ModelBlock(std::shared_ptr<RegisterModel> model, std::uint32_t base, std::uint32_t length, std::string name);
    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) const override;
    void write32(std::uint32_t offset, std::uint32_t value) const override;
    [[nodiscard]] std::uint32_t size() const override { return m_length; }
    [[nodiscard]] std::string_view name() const override { return m_name; }

private:
    std::shared_ptr<RegisterModel> m_model;
    std::uint32_t m_base;
    std::uint32_t m_length;
    std::string m_name;
};

// The work-transmit FIFO of paced mode.
struct PacedTx {
    // The engine's time base; required.
    std::shared_ptr<HwClock> clock;
    // Whole work items the FIFO holds.
    std::uint32_t depth_items = 16;
    // Words of one work item in the family's encoding.
    std::uint32_t item_words = 36;
    // Called with each item as the engine takes it, outside the engine's
    // lock (a chip model may queue nonces from here).
    std::function<void(std::span<const std::uint32_t>)> on_item;
};

class FpgaChainEngine final : public RegisterModel, public std::enable_shared_from_this<FpgaChainEngine> {
public:
    static constexpr std::uint32_t SPAN = 4 * fpga_chain::BLOCK_SIZE;

    [[nodiscard]] static std::shared_ptr<FpgaChainEngine> create();

    // RegisterModel: offsets into the four pages (common at 0, work-tx at 0x3000).
    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) override;
    void write32(std::uint32_t offset, std::uint32_t value) override;

    // Plain words (no FIFO behaviour): a block and its byte offset.
    void poke(fpga_chain::Block block, std::uint32_t offset, std::uint32_t value);
    [[nodiscard]] std::uint32_t peek(fpga_chain::Block block, std::uint32_t offset) const;

    void set_responder(std::shared_ptr<CommandResponder> responder);
    // Queues one nonce response (nonce, information word) in WORK_RX_FIFO.
    void push_nonce(std::uint32_t nonce, std::uint32_t info);
    // Queues one command response directly.
    void push_cmd_response(std::uint32_t first, std::uint32_t second);
    void set_never_empty(bool never_empty);
    // WORK_TX_STAT_REG reports TX_FULL (whatever the FIFO holds).
    void set_work_tx_full(bool full);
    // Switches WORK_TX_FIFO to paced mode (see above); the FIFO starts empty.
    void set_paced_tx(PacedTx paced);
    // Paced mode: lets the engine take what is due by now.
    void run_paced_tx();
    // Paced mode: the items taken so far, in order.
    [[nodiscard]] std::vector<std::vector<std::uint32_t>> taken_items() const;
    // Paced mode: words waiting in the FIFO, and words lost to a full FIFO.
    [[nodiscard]] std::size_t tx_words_queued() const;
    [[nodiscard]] std::size_t tx_words_dropped() const;

    [[nodiscard]] std::vector<ChipCommand> commands() const;
    [[nodiscard]] std::vector<std::uint32_t> work_words() const;
    [[nodiscard]] std::size_t nonces_left() const;
    [[nodiscard]] std::size_t cmd_responses_left() const;

    struct Access {
        bool write = false;
        fpga_chain::Block block = fpga_chain::Block::Common;
        std::uint32_t offset = 0;
        std::uint32_t value = 0;
        friend bool operator==(const Access&, const Access&) = default;
    };
    // Every access in order; reads with the value returned.
    [[nodiscard]] std::vector<Access> log() const;
    // Only the writes.
    [[nodiscard]] std::vector<Access> writes() const;
    void clear_log();
    // How many times a block's offset was read.
    [[nodiscard]] std::size_t reads_of(fpga_chain::Block block, std::uint32_t offset) const;

    // As /dev/mem pages at `phys_base` (four pages).
    void place_devmem(FakePhysMem& mem, std::uint64_t phys_base);
    // Four blocks over this engine, in block order.
    [[nodiscard]] fpga_chain::Blocks blocks();
    // UIO layout under `root`: "/sys/class/uio/uio{first+i}/name" holding
    // "chain{chain}-common" .. "-work-tx", and zeroed device files; the
    // pages in block order.
    static std::vector<UioPage> layout_uio(const brovand_common::sim::TempRoot& root, std::uint8_t chain,
                                           std::uint8_t first_uio);

private:
    FpgaChainEngine() = default;
    using Items = std::vector<std::vector<std::uint32_t>>;
    std::uint32_t read_locked(fpga_chain::Block block, std::uint32_t offset);
    // Takes every item due by now into `taken` (paced mode only).
    void advance_tx_locked(Items& taken);
    void deliver(const Items& taken);
    void write_locked(fpga_chain::Block block, std::uint32_t offset, std::uint32_t value,
                      std::vector<std::array<std::uint32_t, 2>>& replies, std::optional<ChipCommand>& done);

    mutable std::mutex m_mutex;
    std::array<std::array<std::uint32_t, fpga_chain::BLOCK_SIZE / 4>, 4> m_words{};
    std::shared_ptr<CommandResponder> m_responder;
    std::vector<std::uint32_t> m_pending_cmd;
    std::deque<std::uint32_t> m_cmd_rx;
    std::deque<std::uint32_t> m_work_rx;
    std::vector<ChipCommand> m_commands;
    brovand_common::sim::BoundedLog<std::uint32_t> m_work{std::size_t{1} << 20};
    bool m_never_empty = false;
    bool m_tx_full = false;
    brovand_common::sim::BoundedLog<Access> m_log;
    std::optional<PacedTx> m_paced;
    std::deque<std::uint32_t> m_tx_words;
    // When each whole item in the FIFO was complete.
    std::deque<HwClock::Instant> m_tx_ready;
    HwClock::Instant m_tx_busy_until{};
    brovand_common::sim::BoundedLog<std::vector<std::uint32_t>> m_taken{std::size_t{1} << 14};
    std::size_t m_tx_dropped = 0;
};

}  // namespace brovand_hal::sim
