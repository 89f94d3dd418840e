/*
 * Models the four register blocks of an FPGA chain interface in memory: common, command, work
 * receive and work transmit. read32() and write32() split a flat offset into block and register,
 * work under the mutex, and run callbacks only after releasing it. Words written to the command
 * FIFO are gathered into commands for a responder, whose replies fill the command receive FIFO.
 * With paced transmit set, work words wait in a bounded queue and leave it item by item as the
 * attached clock moves, which is checked on register accesses and in run_paced_tx().
 */
#include <brovand_hal/sim/fpga_chain_engine.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include <brovand_common/panic.hpp>

#include <fmt/format.h>

namespace brovand_hal::sim {

namespace fc = brovand_hal::fpga_chain;
using fc::Block;

// Presents a slice of a model as a register block: offsets are checked against the length and then
// shifted by the base. Shared ownership keeps the model alive as long as the block.
ModelBlock::ModelBlock(std::shared_ptr<RegisterModel> model, std::uint32_t base, std::uint32_t length,
                       std::string name)
    : m_model(std::move(model)), m_base(base), m_length(length), m_name(std::move(name)) {}

std::uint32_t ModelBlock::read32(std::uint32_t offset) const {
    // Unaligned or out-of-range reads give 0. The 64-bit sum keeps an offset near the top of the
    // 32-bit range from wrapping round and passing.
    if (offset % 4 != 0 || static_cast<std::uint64_t>(offset) + 4 > m_length) return 0;
    return m_model->read32(m_base + offset);
}

void ModelBlock::write32(std::uint32_t offset, std::uint32_t value) const {
    if (offset % 4 != 0 || static_cast<std::uint64_t>(offset) + 4 > m_length) return;
    m_model->write32(m_base + offset, value);
}

std::shared_ptr<FpgaChainEngine> FpgaChainEngine::create() {
    auto engine = std::shared_ptr<FpgaChainEngine>(new FpgaChainEngine());
    // Transmit FIFOs start empty.
    engine->m_words[1][fc::CMD_STAT_REG / 4] = fc::STAT_TX_EMPTY;
    // read_locked() works out both status registers itself, so these stored words are visible only
    // through peek().
    engine->m_words[3][fc::WORK_TX_STAT_REG / 4] = fc::STAT_TX_EMPTY;
    return engine;
}

namespace {

struct Split {
    Block block;
    std::uint32_t offset;
};

// The quotient picks the block and the remainder the register, so the enumerator values must
// follow the order of the blocks in the address space. An offset of BLOCK_SIZE + 8 gives the block
// with value 1 and register 8. Unaligned offsets and those from SPAN on give nothing.
std::optional<Split> split(std::uint32_t offset) {
    if (offset % 4 != 0 || offset >= FpgaChainEngine::SPAN) return std::nullopt;
    return Split{static_cast<Block>(offset / fc::BLOCK_SIZE), offset % fc::BLOCK_SIZE};
}

std::size_t index(Block block) { return static_cast<std::size_t>(block); }

}  // namespace

std::uint32_t FpgaChainEngine::read32(std::uint32_t offset) {
    const auto where = split(offset);
    if (!where) return 0;
    Items taken;
    std::uint32_t value = 0;
    {
        std::lock_guard lock(m_mutex);
        // Items that have fallen due leave first, so a status read shows the room that passing
        // time has made.
        advance_tx_locked(taken);
        value = read_locked(where->block, where->offset);
        m_log.push_back({false, where->block, where->offset, value});
    }
    // Called after unlocking, because deliver() takes the mutex itself and the callback may use
    // the engine.
    deliver(taken);
    return value;
}

// Expects m_mutex to be held. Reading a receive FIFO removes the word, and status flags are worked
// out from the queues at that moment.
std::uint32_t FpgaChainEngine::read_locked(Block block, std::uint32_t offset) {
    auto pop = [](std::deque<std::uint32_t>& fifo) -> std::uint32_t {
        // An empty FIFO reads as 0, which looks the same as a queued zero, so a reader needs the
        // status flag to tell them apart.
        if (fifo.empty()) return 0;
        const std::uint32_t word = fifo.front();
        fifo.pop_front();
        return word;
    };
    switch (block) {
        case Block::CmdRx:
            if (offset == fc::CMD_RX_FIFO) return pop(m_cmd_rx);
            if (offset == fc::CMD_STAT_REG) {
                // Commands are taken as soon as they are complete, so the transmit side reports
                // empty whatever is pending.
                std::uint32_t stat = fc::STAT_TX_EMPTY;
                // With m_never_empty set the flag stays off even for an empty queue, and reads of
                // the FIFO then return 0.
                if (m_cmd_rx.empty() && !m_never_empty) stat |= fc::STAT_RX_EMPTY;
                return stat;
            }
            break;
        case Block::WorkRx:
            if (offset == fc::WORK_RX_FIFO) return pop(m_work_rx);
            if (offset == fc::WORK_RX_STAT_REG) {
                return m_work_rx.empty() && !m_never_empty ? fc::STAT_RX_EMPTY : 0;
            }
            break;
        case Block::WorkTx:
            if (offset == fc::WORK_TX_STAT_REG) {
                // Without pacing there is no queue to measure, so the flag simply follows
                // set_work_tx_full().
                if (!m_paced) return m_tx_full ? fc::STAT_TX_FULL : fc::STAT_TX_EMPTY;
                std::uint32_t stat = 0;
                const std::size_t capacity = std::size_t{m_paced->depth_items} * m_paced->item_words;
                // Full means there is no room for one more whole item. With a depth of 2 and 4
                // words per item the capacity is 8: 4 queued words leave room, while 5 leave only
                // 3 and set the flag. The subtraction cannot go below zero, because write_locked()
                // drops words once the capacity is reached.
                if (m_tx_full || capacity - m_tx_words.size() < m_paced->item_words) stat |= fc::STAT_TX_FULL;
                if (m_tx_words.empty()) stat |= fc::STAT_TX_EMPTY;
                return stat;
            }
            break;
        case Block::Common:
            break;
    }
    // Registers without special handling read back the last word stored.
    return m_words[index(block)][offset / 4];
}

void FpgaChainEngine::write32(std::uint32_t offset, std::uint32_t value) {
    const auto where = split(offset);
    if (!where) return;
    std::vector<std::array<std::uint32_t, 2>> replies;
    std::optional<ChipCommand> done;
    std::shared_ptr<CommandResponder> responder;
    Items taken;
    bool uart_break = false;
    {
        std::lock_guard lock(m_mutex);
        // Done before the write, so that an overdue item frees its space before a new word is
        // tested against the capacity.
        advance_tx_locked(taken);
        m_log.push_back({true, where->block, where->offset, value});
        if (where->block == Block::Common && where->offset == fc::CTRL_REG) {
            // Read before write_locked() overwrites it. A break is the enable bit going from set
            // to clear; writing 0 again causes no second one.
            const std::uint32_t old = m_words[0][fc::CTRL_REG / 4];
            uart_break = (old & fc::CTRL_ENABLE) != 0 && (value & fc::CTRL_ENABLE) == 0;
        }
        write_locked(where->block, where->offset, value, replies, done);
        // An item completed by this write may be due at once.
        advance_tx_locked(taken);
        // This copy keeps the responder alive even if set_responder() replaces it during the calls
        // below.
        responder = m_responder;
    }
    deliver(taken);
    if (uart_break && responder) responder->on_uart_break();
    if (!done || !responder) return;
    // The responder runs outside the lock: a chip model may take its time.
    replies = responder->on_command(*done);
    // Locked again only for the replies. Both words of a reply are pushed under one lock, so no
    // other thread can get between them.
    std::lock_guard lock(m_mutex);
    for (const auto& reply : replies) {
        m_cmd_rx.push_back(reply[0]);
        m_cmd_rx.push_back(reply[1]);
    }
}

// Applies a write with m_mutex held. A completed command is returned through done, because the
// responder must be called without the lock. Returning early leaves the stored register word
// unchanged, and a break stores the value.
void FpgaChainEngine::write_locked(Block block, std::uint32_t offset, std::uint32_t value,
                                   std::vector<std::array<std::uint32_t, 2>>& /*replies*/,
                                   std::optional<ChipCommand>& done) {
    switch (block) {
        case Block::CmdRx:
            if (offset == fc::CMD_TX_FIFO) {
                m_pending_cmd.push_back(value);
                // The first word carries four bytes, lowest first: command, length, chip and
                // register. 0x18050941 is command 0x41, length 9, chip 5, register 0x18.
                const auto length = static_cast<std::uint8_t>(m_pending_cmd[0] >> 8);
                // A length of 9 announces a value word after the first. Any other length is
                // complete in one word.
                const std::size_t words = length == 9 ? 2 : 1;
                // An unfinished command stays pending until the next write to this FIFO.
                if (m_pending_cmd.size() < words) return;
                ChipCommand cmd;
                cmd.command = static_cast<std::uint8_t>(m_pending_cmd[0]);
                cmd.length = length;
                cmd.chip = static_cast<std::uint8_t>(m_pending_cmd[0] >> 16);
                cmd.reg = static_cast<std::uint8_t>(m_pending_cmd[0] >> 24);
                if (words == 2) cmd.value = fc::value_word(m_pending_cmd[1]);
                m_pending_cmd.clear();
                m_commands.push_back(cmd);
                brovand_common::sim::keep_newest_in_long_run(m_commands);
                done = cmd;
                return;
            }
            if (offset == fc::CMD_CTRL_REG) {
                if ((value & fc::FIFO_RST_RX) != 0) m_cmd_rx.clear();
                // Drops a half-written command, so the next word is read as the start of a new
                // one.
                if ((value & fc::FIFO_RST_TX) != 0) m_pending_cmd.clear();
            }
            if (offset == fc::CMD_RX_FIFO || offset == fc::CMD_STAT_REG) return;  // read only
            break;
        case Block::WorkRx:
            if (offset == fc::WORK_RX_CTRL_REG && (value & fc::FIFO_RST_RX) != 0) m_work_rx.clear();
            if (offset == fc::WORK_RX_FIFO || offset == fc::WORK_RX_STAT_REG) return;
            break;
        case Block::WorkTx:
            if (offset == fc::WORK_TX_FIFO) {
                if (m_paced) {
                    const std::size_t capacity = std::size_t{m_paced->depth_items} * m_paced->item_words;
                    // A word that does not fit is counted and lost, and it does not reach m_work
                    // either.
                    if (m_tx_words.size() >= capacity) {
                        ++m_tx_dropped;
                        return;
                    }
                    m_tx_words.push_back(value);
                    // The last word of an item makes it ready, and the time noted is the earliest
                    // it can start. Items are removed whole, so the remainder always counts the
                    // words of the unfinished one.
                    if (m_tx_words.size() % m_paced->item_words == 0) m_tx_ready.push_back(m_paced->clock->now());
                }
                // Keeps each accepted word, paced or not, apart from the queue that drains.
                m_work.push_back(value);
                return;
            }
            if (offset == fc::WORK_TX_CTRL_REG && m_paced && (value & fc::FIFO_RST_TX) != 0) {
                // Both are cleared together, since m_tx_ready holds one time for each complete
                // item in m_tx_words.
                m_tx_words.clear();
                m_tx_ready.clear();
            }
            if (offset == fc::WORK_TX_STAT_REG || offset == fc::WORK_TX_LAST_ID) return;
            break;
        case Block::Common:
            break;
    }
    m_words[index(block)][offset / 4] = value;
}

// Takes out every item whose start time has come and adds it to taken for delivery after
// unlocking. Expects m_mutex to be held, and does nothing without pacing.
void FpgaChainEngine::advance_tx_locked(Items& taken) {
    if (!m_paced) return;
    // WORK_TIME counts 10 ns units.
    const auto period = std::chrono::nanoseconds(std::int64_t{m_words[0][fc::WORK_TIME / 4]} * 10);
    const HwClock::Instant now = m_paced->clock->now();
    while (!m_tx_ready.empty()) {
        // An item starts when it is complete and the one before has run its period. With WORK_TIME
        // at 1000 the period is 10 µs: of four items ready at 0 on an idle engine, a call at 25 µs
        // takes those starting at 0, 10 and 20 µs and leaves the one for 30 µs.
        const HwClock::Instant start = std::max(m_tx_busy_until, m_tx_ready.front());
        if (start > now) break;
        m_tx_ready.pop_front();
        const auto words = static_cast<std::ptrdiff_t>(m_paced->item_words);
        std::vector<std::uint32_t> item(m_tx_words.begin(), m_tx_words.begin() + words);
        m_tx_words.erase(m_tx_words.begin(), m_tx_words.begin() + words);
        // Counted from the start of the item and not from now, so a late call does not shift the
        // schedule.
        m_tx_busy_until = start + period;
        m_taken.push_back(item);
        taken.push_back(std::move(item));
    }
}

// Takes m_mutex to copy the callback, so callers must have released it. The callback then runs
// unlocked, once per item in the order taken.
void FpgaChainEngine::deliver(const Items& taken) {
    if (taken.empty()) return;
    std::function<void(std::span<const std::uint32_t>)> hook;
    {
        std::lock_guard lock(m_mutex);
        if (m_paced) hook = m_paced->on_item;
    }
    if (!hook) return;
    for (const auto& item : taken) hook(item);
}

void FpgaChainEngine::set_paced_tx(PacedTx paced) {
    // The clock is used at once, and item_words is a divisor in write_locked(), so neither may be
    // missing or zero.
    BROVAND_ASSERT(paced.clock != nullptr && paced.depth_items > 0 && paced.item_words > 0);
    std::lock_guard lock(m_mutex);
    // Read before the move below, which takes the clock pointer away. The engine counts as idle
    // from this moment.
    m_tx_busy_until = paced.clock->now();
    m_paced = std::move(paced);
    m_tx_words.clear();
    m_tx_ready.clear();
    m_tx_dropped = 0;
}

// Moving the clock does not take items by itself. This lets due items leave without a register
// access, which would add to the log.
void FpgaChainEngine::run_paced_tx() {
    Items taken;
    {
        std::lock_guard lock(m_mutex);
        advance_tx_locked(taken);
    }
    deliver(taken);
}

std::vector<std::vector<std::uint32_t>> FpgaChainEngine::taken_items() const {
    std::lock_guard lock(m_mutex);
    return m_taken.to_vector();
}

std::size_t FpgaChainEngine::tx_words_queued() const {
    std::lock_guard lock(m_mutex);
    return m_tx_words.size();
}

std::size_t FpgaChainEngine::tx_words_dropped() const {
    std::lock_guard lock(m_mutex);
    return m_tx_dropped;
}

// Stores directly, with no log entry and no side effects. The modulo keeps the index inside the
// block, and registers that read_locked() computes do not show the poked value.
void FpgaChainEngine::poke(Block block, std::uint32_t offset, std::uint32_t value) {
    std::lock_guard lock(m_mutex);
    m_words[index(block)][(offset % fc::BLOCK_SIZE) / 4] = value;
}

std::uint32_t FpgaChainEngine::peek(Block block, std::uint32_t offset) const {
    std::lock_guard lock(m_mutex);
    return m_words[index(block)][(offset % fc::BLOCK_SIZE) / 4];
}

void FpgaChainEngine::set_responder(std::shared_ptr<CommandResponder> responder) {
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

// A nonce takes two words, and the reader gets the nonce first and then the info. nonces_left()
// relies on this pairing.
void FpgaChainEngine::push_nonce(std::uint32_t nonce, std::uint32_t info) {
    std::lock_guard lock(m_mutex);
    m_work_rx.push_back(nonce);
    m_work_rx.push_back(info);
}

void FpgaChainEngine::push_cmd_response(std::uint32_t first, std::uint32_t second) {
    std::lock_guard lock(m_mutex);
    m_cmd_rx.push_back(first);
    m_cmd_rx.push_back(second);
}

void FpgaChainEngine::set_never_empty(bool never_empty) {
    std::lock_guard lock(m_mutex);
    m_never_empty = never_empty;
}

// Affects only the status flag: a word written while it is set is still accepted if there is room.
void FpgaChainEngine::set_work_tx_full(bool full) {
    std::lock_guard lock(m_mutex);
    m_tx_full = full;
}

std::vector<ChipCommand> FpgaChainEngine::commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
}

std::vector<std::uint32_t> FpgaChainEngine::work_words() const {
    std::lock_guard lock(m_mutex);
    return m_work.to_vector();
}

std::size_t FpgaChainEngine::nonces_left() const {
    std::lock_guard lock(m_mutex);
    // Rounds down, so a nonce with only one of its two words read no longer counts.
    return m_work_rx.size() / 2;
}

std::size_t FpgaChainEngine::cmd_responses_left() const {
    std::lock_guard lock(m_mutex);
    return m_cmd_rx.size() / 2;
}

std::vector<FpgaChainEngine::Access> FpgaChainEngine::log() const {
    std::lock_guard lock(m_mutex);
    return m_log.to_vector();
}

std::vector<FpgaChainEngine::Access> FpgaChainEngine::writes() const {
    std::lock_guard lock(m_mutex);
    std::vector<Access> out;
    for (const Access& a : m_log) {
        if (a.write) out.push_back(a);
    }
    return out;
}

void FpgaChainEngine::clear_log() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

// Counts from the access log, so clear_log() starts it again from zero.
std::size_t FpgaChainEngine::reads_of(Block block, std::uint32_t offset) const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const Access& a : m_log) {
        if (!a.write && a.block == block && a.offset == offset) ++n;
    }
    return n;
}

void FpgaChainEngine::place_devmem(FakePhysMem& mem, std::uint64_t phys_base) {
    // Places the engine as one region of SPAN bytes, so a window may cover one block or several.
    // The pointer to itself requires an engine made by create().
    mem.place(phys_base, SPAN, shared_from_this());
}

fc::Blocks FpgaChainEngine::blocks() {
    static constexpr std::array<std::string_view, 4> NAMES = {"common", "cmd-rx", "work-rx", "work-tx"};
    fc::Blocks out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The position in the array gives both the base and the name, so NAMES must keep the same
        // order as the blocks in split().
        out[i] = std::make_unique<ModelBlock>(shared_from_this(), static_cast<std::uint32_t>(i * fc::BLOCK_SIZE),
                                              fc::BLOCK_SIZE, std::string(NAMES[i]));
    }
    return out;
}

std::vector<UioPage> FpgaChainEngine::layout_uio(const brovand_common::sim::TempRoot& root, std::uint8_t chain,
                                                 std::uint8_t first_uio) {
    static constexpr std::array<std::string_view, 4> SUFFIXES = {"-common", "-cmd-rx", "-work-rx", "-work-tx"};
    std::vector<UioPage> pages;
    for (std::size_t i = 0; i < SUFFIXES.size(); ++i) {
        // The pages get consecutive numbers: a first_uio of 4 gives 4 to 7. For chain 1 the first
        // is named "chain1-common".
        const auto number = static_cast<std::uint8_t>(first_uio + i);
        const std::string name = fmt::format("chain{}{}", chain, SUFFIXES[i]);
        pages.emplace_back(root, number, std::string_view(name));
    }
    return pages;
}

}  // namespace brovand_hal::sim
