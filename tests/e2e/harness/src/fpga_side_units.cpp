/*
 * Runs the miner's main coroutine against a simulated FPGA unit and a simulated pool, then turns
 * the outcome into an exit status. Each unit class owns a temporary root and a register model and
 * gives main a HwEnv that leads to them; work written by main comes back through callbacks, which
 * hash it and push nonces that meet an easy target. run_fpga_side_sim applies the faults, writes
 * the config, blocks on drive_fpga and then checks rails or stray writes. The callbacks capture
 * this, so a unit must stay at its address once built.
 */
#include <brovand_e2e/fpga_side_units.hpp>

#include <brovand/entry/main.hpp>
#include <brovand/modes/stock/bringup.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_e2e/relay_unit.hpp>
#include <brovand_e2e/sim_unit.hpp>
#include <brovand_e2e/unit_run.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/stock_fpga.hpp>
#include <brovand_hal/stock_fpga_iic.hpp>
#include <brovand_hal/stock_fpga_work.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/work.hpp>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/core.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace brovand_e2e {

namespace fc = brovand_hal::fpga_chain;
namespace hwork = brovand_hal::stock_fpga_work;
namespace swork = brovand_stratum::work;
using brovand_common::runtime::Task;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t BLOCK_100000_NONCE = 0x10572b0f;
constexpr std::uint64_t TAP_BASE = 0x43C30000;
constexpr std::uint32_t TAP_CTRL = 0x00901002;

using brovand_common::store_le32;

std::unique_ptr<brovand_common::sim::TempRoot> make_root(const std::string& dir) {
    if (dir.empty()) return std::make_unique<brovand_common::sim::TempRoot>();
    return std::make_unique<brovand_common::sim::TempRoot>(std::filesystem::path(dir));
}

struct DhashOpener final : brovand_hal::stock_fpga::StockWindowOpener {
    explicit DhashOpener(std::shared_ptr<brovand_hal::sim::StockDhashModel> m) : model(std::move(m)) {}
    brovand_hal::HalResult<std::unique_ptr<brovand_hal::RegisterBlock>> open_window() override {
        return model->page();
    }
    std::shared_ptr<brovand_hal::sim::StockDhashModel> model;
};

}  // namespace

// Routes IIC_COMMAND writes to the unit's PICs before the window model; a
// PIC held in its boot loader answers its state read with 0xCC.
class IicTap final : public brovand_hal::sim::RegisterModel {
public:
    IicTap(std::shared_ptr<brovand_hal::sim::StockDhashModel> inner, std::function<void(std::uint32_t)> on_iic)
        : m_inner(std::move(inner)), m_on_iic(std::move(on_iic)) {}
    void hold_in_boot_loader(std::uint8_t chain) { m_boot_loader = chain; }
    void record_writes() {
        std::lock_guard lock(m_mutex);
        m_recording = true;
    }
    [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> writes() const {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }
    std::uint32_t read32(std::uint32_t offset) override {
        std::uint32_t value = m_inner->read32(offset);
        if (offset != brovand_hal::stock_fpga::IIC_COMMAND || !m_boot_loader) return value;
        // m_last is the latest command word and m_before the one ahead of it. A read that follows
        // a 0x17 byte keeps the model's answer; any other read counts as a state read.
        const bool state_read = (m_last & brovand_hal::stock_fpga_iic::IIC_READ) != 0 && (m_before & 0xFF) != 0x17;
        // The chain number sits in bits 16 to 19, so 0x50000 in that field means chain 5. The
        // patch waits for IIC_DONE and replaces only the low byte, leaving the bits above it as
        // the model gave them.
        if ((value & brovand_hal::stock_fpga_iic::IIC_DONE) != 0 && state_read && ((m_last >> 16) & 0xF) == *m_boot_loader)
            value = (value & ~0xFFu) | 0xCC;
        return value;
    }
    // The write is logged first, then shown to the unit, then passed to the model. m_mutex is
    // released before m_on_iic runs, because that callback takes the unit's own lock and the two
    // should not be held together.
    void write32(std::uint32_t offset, std::uint32_t value) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_recording) m_writes.emplace_back(offset, value);
        }
        if (offset == brovand_hal::stock_fpga::IIC_COMMAND) {
            m_on_iic(value);
            // m_before has to take the old m_last before the new word overwrites it, as read32
            // needs both.
            m_before = m_last;
            m_last = value;
        }
        m_inner->write32(offset, value);
    }

private:
    std::shared_ptr<brovand_hal::sim::StockDhashModel> m_inner;
    std::function<void(std::uint32_t)> m_on_iic;
    std::optional<std::uint8_t> m_boot_loader;
    std::uint32_t m_last = 0;
    std::uint32_t m_before = 0;
    mutable std::mutex m_mutex;
    bool m_recording = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_writes;
};

namespace {

// Each open hands out a new block over the one shared IicTap, so every opener's writes land in the
// same log.
struct TapOpener final : brovand_hal::stock_fpga::StockWindowOpener {
    explicit TapOpener(std::shared_ptr<IicTap> m) : model(std::move(m)) {}
    brovand_hal::HalResult<std::unique_ptr<brovand_hal::RegisterBlock>> open_window() override {
        return std::make_unique<brovand_hal::sim::ModelBlock>(model, 0, 4096, "axi_fpga_dev");
    }
    std::shared_ptr<IicTap> model;
};

// The whole text must be a decimal number: "12" gives 12, while "", "12s", "-1" and values beyond
// 32 bits give nullopt. apply_fault also reads connector numbers with it.
std::optional<std::uint32_t> parse_seconds(std::string_view text) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

// Takes the header by value because each try overwrites its nonce field at bytes 76 to 79. Nonces
// below count are tested against a target whose bytes are all 0xFF but the first; a count of 0
// skips that search and leaves only extra to be tested.
std::vector<std::uint32_t> stand_in_nonces(std::array<std::uint8_t, 80> header, std::uint32_t count,
                                           std::uint32_t extra) {
    std::vector<std::uint32_t> out;
    swork::Bytes32 target{};
    target.fill(0xFF);
    target[0] = 0;
    for (std::uint32_t nonce = 0; nonce < count; ++nonce) {
        store_le32(header.data() + 76, nonce);
        if (swork::header_meets_target(header, target)) out.push_back(nonce);
    }
    // The known nonce only when it meets the pool's lowest difficulty (1).
    store_le32(header.data() + 76, extra);
    // The check against count keeps a nonce the loop already tried from being listed twice.
    if (extra >= count && swork::header_meets_target(header, brovand_stratum::v1::difficulty::difficulty_to_target(1.0)))
        out.push_back(extra);
    return out;
}

// ---- stock-s9 ------------------------------------------------------------------

StockS9Unit::StockS9Unit(const std::string& root_dir) : m_tmp(make_root(root_dir)) {
    m_window = brovand_hal::sim::StockWindowModel::create(0x0000C501);
    // 0xE0 sets bits 5, 6 and 7, the chains of connectors J6 to J8.
    m_window->write32(brovand::stock_mining::HASH_ON_PLUG, 0xE0);
    m_window->write32(hwork::HASH_COUNTING_NUMBER, 189);
    m_model = brovand_hal::sim::StockDhashModel::create(m_window);
    m_model->on_job_ready([this](std::uint32_t job_id) { on_job(job_id); });
    // Register access from main enters at the tap and goes on to m_model, which is built on
    // m_window. The unit itself uses m_window directly, so its own accesses stay out of the write
    // log.
    m_iic = std::make_shared<IicTap>(m_model, [this](std::uint32_t word) { on_iic(word); });
    m_opener = std::make_shared<TapOpener>(m_iic);
    m_tmp->write(std::string(hwork::DMA_PATH), "");
    // In a shorter file on_job's read could fail and the job would be dropped. The part added here
    // reads as zeros.
    std::filesystem::resize_file(m_tmp->path(std::string(hwork::DMA_PATH)), hwork::DMA_SIZE);
}

// Returns nullopt when the fault was applied, else the message to print. A known prefix with a bad
// value, such as pic-watchdog=0 or pic-bootloader=J5, falls through to the same message as an
// unknown name.
std::optional<std::string> StockS9Unit::apply_fault(std::string_view fault) {
    if (fault == "no-asics") {
        m_window->write32(hwork::HASH_COUNTING_NUMBER, 0);
        return std::nullopt;
    }
    if (fault == "fifo-stuck") {
        m_model->set_stuck_count(1);
        return std::nullopt;
    }
    if (fault.starts_with("pic-watchdog=")) {
        if (const std::optional<std::uint32_t> seconds = parse_seconds(fault.substr(13)); seconds && *seconds > 0) {
            std::lock_guard lock(m_mutex);
            m_pic_watchdog = std::chrono::seconds(*seconds);
            return std::nullopt;
        }
    }
    if (fault.starts_with("pic-bootloader=J")) {
        // Connector J<n> is chain n - 1: J6 to J8 carry boards.
        const std::optional<std::uint32_t> connector = parse_seconds(fault.substr(16));
        if (connector && *connector >= 6 && *connector <= 8) {
            const auto chain = static_cast<std::uint8_t>(*connector - 1);
            // Two places need the chain: the tap for what the PIC answers, and m_boot_loader for
            // whether on_iic lets its rail come on.
            m_iic->hold_in_boot_loader(chain);
            std::lock_guard lock(m_mutex);
            m_boot_loader = chain;
            return std::nullopt;
        }
    }
    return "unknown fault '" + std::string(fault) + "' for stock-s9 (no-asics, fifo-stuck, pic-bootloader=J<6..8>, "
           "pic-watchdog=<s>)";
}

brovand_hal::HwEnv StockS9Unit::env() const {
    brovand_hal::HwEnv env;
    env.root = m_tmp->root();
    env.clock = brovand_hal::real_hw_clock();
    env.stock_window = m_opener;
    return env;
}

// Rebuilds each PIC's command frames from single-byte writes, with one buffer per chain so that
// interleaved chains don't mix. The byte is in bits 0 to 7 of the word. 55 AA 15 01 asks for the
// rail, while 55 AA 16 only renews fed.
void StockS9Unit::on_iic(std::uint32_t word) {
    if ((word & brovand_hal::stock_fpga_iic::IIC_READ) != 0) return;
    const std::size_t chain = (word >> 16) & 0xF;
    const auto byte = static_cast<std::uint8_t>(word);
    std::lock_guard lock(m_mutex);
    Pic& pic = m_pics[chain];
    // A frame starts at 55 AA; ENABLE (15) carries one data byte, HEARTBEAT
    // (16) none.
    if (pic.bytes.size() == 1 && pic.bytes[0] == 0x55 && byte != 0xAA) pic.bytes.clear();
    if (pic.bytes.empty() && byte != 0x55) return;
    pic.bytes.push_back(byte);
    if (pic.bytes.size() == 3 && pic.bytes[2] == 0x16) {
        pic.fed = std::chrono::steady_clock::now();
        pic.bytes.clear();
    } else if (pic.bytes.size() == 4 && pic.bytes[2] == 0x15) {
        // A PIC held in its boot loader never switches its board on.
        pic.rail = pic.bytes[3] == 1 && m_boot_loader != chain;
        // Counted for a held PIC too, so this tells how often main asked for a rail, not how often
        // one came on.
        if (pic.bytes[3] == 1) ++m_enables;
        pic.software_off = pic.bytes[3] == 0;
        pic.fed = std::chrono::steady_clock::now();
        pic.bytes.clear();
    } else if (pic.bytes.size() >= 3 && pic.bytes[2] != 0x15) {
        pic.bytes.clear();
    }
}

// No timer switches a rail off: it counts as on only while its last ENABLE or HEARTBEAT is younger
// than m_pic_watchdog at the moment of the call.
std::size_t StockS9Unit::rails_on() const {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    std::size_t n = 0;
    for (const Pic& pic : m_pics) {
        if (pic.rail && now - pic.fed < m_pic_watchdog) ++n;
    }
    return n;
}

std::chrono::seconds StockS9Unit::pic_watchdog() const {
    std::lock_guard lock(m_mutex);
    return m_pic_watchdog;
}

// Counts PICs whose latest ENABLE frame carried 0. A rail lost to the watchdog isn't included, so
// the final report can tell the two apart.
std::size_t StockS9Unit::software_off() const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const Pic& pic : m_pics) n += pic.software_off ? 1 : 0;
    return n;
}

std::size_t StockS9Unit::enables() const {
    std::lock_guard lock(m_mutex);
    return m_enables;
}

void StockS9Unit::record_writes() { m_iic->record_writes(); }

std::vector<std::string> StockS9Unit::trace_lines() const {
    std::vector<std::string> lines;
    for (const auto& [offset, value] : m_iic->writes())
        lines.push_back(fmt::format("reg axi_fpga_dev 0x{:04X} w {:08X}", offset, value));
    return lines;
}

std::uint32_t StockS9Unit::fan_control() const { return m_window->read32(brovand::stock_mining::FAN_CONTROL); }

std::size_t StockS9Unit::nonces_queued() const {
    std::lock_guard lock(m_mutex);
    return m_nonces;
}

// Plays the part of the hash boards: rebuilds the block header from the registers and the DMA
// image of the announced job, then queues nonces for it in the model. m_mutex is held only around
// the shared counters, so status queries don't wait for file reading and hashing.
void StockS9Unit::on_job(std::uint32_t job_id) {
    // Every job is tried with block 100000's nonce; one every 50 ms is also
    // searched.
    bool search = false;
    {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        search = now - m_last_job >= 50ms;
        if (search) m_last_job = now;
    }
    const std::uint32_t lengths = m_window->read32(hwork::DHASH_LENGTHS);
    const std::uint32_t coinbase_len = lengths >> 16;
    const std::uint32_t branches = m_window->read32(hwork::MERKLE_BRANCH_COUNT);
    const std::uint32_t start = m_window->read32(hwork::JOB_START);
    const std::uint32_t length = m_window->read32(hwork::JOB_LENGTH);
    // start is a physical address and must not lie below DMA_PHYS_BASE, or the subtraction for
    // seekg would wrap. The image has to hold the coinbase plus 32 bytes for each branch: 200
    // bytes and 12 branches need 584. A job that fails a check gets no nonces.
    if (start < hwork::DMA_PHYS_BASE || length > hwork::AREA_SIZE || coinbase_len + 32 * branches > length) return;
    std::vector<std::uint8_t> image(length);
    std::ifstream dma(m_tmp->path(std::string(hwork::DMA_PATH)), std::ios::binary);
    dma.seekg(start - hwork::DMA_PHYS_BASE);
    dma.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(length));
    if (!dma) return;
    // The running hash is always the left half of a pair and the branch the right half. With no
    // branches the coinbase hash is itself the Merkle root.
    swork::Bytes32 root = swork::double_sha256(std::span(image.data(), coinbase_len));
    for (std::uint32_t b = 0; b < branches; ++b) {
        std::array<std::uint8_t, 64> pair{};
        std::copy(root.begin(), root.end(), pair.begin());
        const std::uint8_t* branch = image.data() + coinbase_len + 32 * b;
        std::copy(branch, branch + 32, pair.begin() + 32);
        root = swork::double_sha256(pair);
    }
    // Version goes to byte 0, previous hash to 4, Merkle root to 36, time to 68 and bits to 72.
    // Bytes 76 to 79 are left for stand_in_nonces to fill.
    std::array<std::uint8_t, 80> header{};
    store_le32(header.data(), m_window->read32(hwork::HEADER_VERSION));
    for (std::uint32_t i = 0; i < 8; ++i) {
        store_le32(header.data() + 4 + 4 * i, m_window->read32(hwork::PREV_HASH_0 + 4 * i));
    }
    std::copy(root.begin(), root.end(), header.begin() + 36);
    store_le32(header.data() + 68, m_window->read32(hwork::HEADER_NTIME));
    store_le32(header.data() + 72, m_window->read32(hwork::HEADER_NBITS));
    // The low byte of job_id - 1 goes into bits 8 to 15: job 3 gives 0x200, and job 257 gives 0
    // again, like job 1.
    const std::uint32_t ext = ((job_id - 1) & 0xFF) << 8;
    const std::vector<std::uint32_t> nonces = stand_in_nonces(header, search ? 256 : 0, BLOCK_100000_NONCE);
    for (const std::uint32_t nonce : nonces) m_model->push_nonce(nonce, ext);
    std::lock_guard lock(m_mutex);
    m_nonces += nonces.size();
}

// ---- tap-am2 -------------------------------------------------------------------

TapAm2Unit::TapAm2Unit(const std::string& root_dir) : m_tmp(make_root(root_dir)) {
    m_engine = brovand_hal::sim::FpgaChainEngine::create();
    m_mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
    m_engine->place_devmem(*m_mem, TAP_BASE);
    m_engine->poke(fc::Block::Common, fc::AM2_CTRL, TAP_CTRL);
    m_engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_3_125M);
    brovand_hal::sim::PacedTx paced;
    paced.clock = brovand_hal::real_hw_clock();
    paced.item_words = 20;
    paced.on_item = [this](std::span<const std::uint32_t> item) { on_item(item); };
    m_engine->set_paced_tx(std::move(paced));
    // Cleared last, so that foreign_writes, work_tx_words and trace_lines start from an empty log
    // and nothing done during setup counts against the run.
    m_engine->clear_log();
}

std::optional<std::string> TapAm2Unit::apply_fault(std::string_view fault) {
    if (fault == "ctrl-off") {
        m_engine->poke(fc::Block::Common, fc::AM2_CTRL, 0);
        return std::nullopt;
    }
    if (fault == "rx-stuck") {
        m_engine->set_never_empty(true);
        return std::nullopt;
    }
    if (fault.starts_with("ctrl-drift=")) {
        // Only the delay is stored here; report_fpga watches the time and calls drift_ctrl once.
        // Unlike pic-watchdog, 0 is accepted and takes effect at the first tick.
        m_drift_after = parse_seconds(fault.substr(11));
        if (m_drift_after) return std::nullopt;
    }
    return "unknown fault '" + std::string(fault) + "' for tap-am2 (ctrl-off, ctrl-drift=<s>, rx-stuck)";
}

void TapAm2Unit::drift_ctrl() { m_engine->poke(fc::Block::Common, fc::AM2_CTRL, TAP_CTRL | 0x1); }

brovand_hal::HwEnv TapAm2Unit::env() const {
    brovand_hal::HwEnv env;
    env.root = m_tmp->root();
    env.clock = brovand_hal::real_hw_clock();
    env.mem = m_mem;
    return env;
}

// Counts every logged write that didn't go to the work FIFO. A single one makes run_fpga_side_sim
// end with status 1.
std::size_t TapAm2Unit::foreign_writes() const {
    std::size_t n = 0;
    for (const auto& w : m_engine->writes()) {
        if (!(w.block == fc::Block::WorkTx && w.offset == fc::WORK_TX_FIFO)) ++n;
    }
    return n;
}

std::vector<std::string> TapAm2Unit::trace_lines() const {
    // Indexed by the numeric value of fc::Block, so the names must stay in the order of that enum.
    constexpr std::array<std::string_view, 4> NAMES = {"chain1-common", "chain1-cmd-rx", "chain1-work-rx",
                                                       "chain1-work-tx"};
    std::vector<std::string> lines;
    for (const auto& w : m_engine->writes()) {
        lines.push_back(fmt::format("reg {} 0x{:04X} w {:08X}", NAMES[static_cast<std::size_t>(w.block)], w.offset,
                                    w.value));
    }
    return lines;
}

std::size_t TapAm2Unit::work_tx_words() const {
    std::size_t n = 0;
    for (const auto& w : m_engine->writes()) {
        if (w.block == fc::Block::WorkTx && w.offset == fc::WORK_TX_FIFO) ++n;
    }
    return n;
}

// Word 0 carries the id, words 1 to 3 the header tail and words 4 to 11 the midstate, the last two
// stored last word first. An item too short for these is ignored and not counted.
void TapAm2Unit::on_item(std::span<const std::uint32_t> item) {
    if (item.size() < 12) return;
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(m_mutex);
        seen = ++m_items;
    }
    // Every item is tried with block 100000's nonce; every 50th (twice a
    // second at the mode's cadence) is also searched, and bosminer's nonce
    // comes then with an odd id.
    swork::Bytes32 midstate{};
    for (std::size_t i = 0; i < 8; ++i) {
        // item[11] fills midstate bytes 0 to 3 and item[4] bytes 28 to 31, each high byte first:
        // 0x01020304 becomes 01 02 03 04.
        const std::uint32_t word = item[4 + (7 - i)];
        for (int b = 0; b < 4; ++b) midstate[4 * i + b] = static_cast<std::uint8_t>(word >> (24 - 8 * b));
    }
    swork::HeaderTail tail{};
    store_le32(tail.data(), item[3]);
    store_le32(tail.data() + 4, item[2]);
    store_le32(tail.data() + 8, item[1]);
    swork::Bytes32 target{};
    target.fill(0xFF);
    target[0] = 0;
    // Drops the lowest bit of item[0] and moves the rest up to bit 9: 6 and 7 both give 3 << 9,
    // which is 0x600.
    const std::uint32_t w1 = (item[0] >> 1) << 9;
    if (swork::midstate_nonce_meets_target(midstate, tail, BLOCK_100000_NONCE,
                                           brovand_stratum::v1::difficulty::difficulty_to_target(1.0)))
        m_engine->push_nonce(BLOCK_100000_NONCE, w1);
    // Lets items 1, 51, 101 and so on through, so the very first item is searched at once.
    if (seen % 50 != 1) return;
    for (std::uint32_t nonce = 0; nonce < 256; ++nonce) {
        if (swork::midstate_nonce_meets_target(midstate, tail, nonce, target)) m_engine->push_nonce(nonce, w1);
    }
    m_engine->push_nonce(0xB05B05B0, 3u << 9);
}

// ---- brovand-sim ---------------------------------------------------------------

bool is_fpga_side_unit(std::string_view unit) { return unit == "stock-s9" || unit == "tap-am2" || unit == "relay"; }

// Asio restores a signal's default action once no set holds it, and a late SIGTERM or SIGINT would
// then kill the process before the final checks. This set has no waiter; it only keeps the handler
// installed.
void keep_stop_signals_registered(brovand_common::runtime::Executor executor) {
    // Never destroyed: the process ends in _Exit.
    auto* keeper = new boost::asio::signal_set(std::move(executor));
    boost::system::error_code ec;
    (void)keeper->add(SIGTERM, ec);
    (void)keeper->add(SIGINT, ec);
}

namespace {

// Loops for the whole run and never returns by itself. tap and s9 may be null; the caller passes
// only the one for the unit in use.
Task<void> report_fpga(PoolSide* side, std::shared_ptr<brovand_common::clock::Clock> clock,
                       std::optional<std::uint64_t> seconds, TapAm2Unit* tap, const StockS9Unit* s9) {
    const auto start = std::chrono::steady_clock::now();
    bool stop_sent = false;
    bool drifted = false;
    for (;;) {
        co_await clock->sleep(1s);
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        if (tap != nullptr && !drifted && tap->drift_after() && static_cast<std::uint64_t>(whole) >= *tap->drift_after()) {
            drifted = true;
            tap->drift_ctrl();
        }
        if (whole > 0 && whole % 5 == 0) {
            const std::size_t submits = side->submits.load();
            const std::size_t valid = side->valid.load();
            fmt::print("sim: accepted={} rejected={} pool_accepted={}\n", valid, submits - valid, submits);
            if (s9 != nullptr) {
                fmt::print("sim: status rails_on={}/{} enables={} fan_control=0x{:08X}\n", s9->rails_on(),
                           StockS9Unit::CHAINS, s9->enables(), s9->fan_control());
            }
            std::fflush(stdout);
        }
        if (seconds && !stop_sent && static_cast<std::uint64_t>(whole) >= *seconds) {
            // The stop is a real signal, so main ends the same way as on a stop from outside. The
            // flag keeps later ticks from sending another.
            stop_sent = true;
            ::kill(::getpid(), SIGTERM);
        }
    }
}

Task<brovand::main::MainOutcome> drive_fpga(brovand::main::MainSeams seams, std::vector<std::string> args,
                                            brovand_stratum::sim::V1PoolSim* pool, PoolSide* side,
                                            std::optional<std::uint64_t> seconds, TapAm2Unit* tap,
                                            const StockS9Unit* s9) {
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    // Copied out first, because seams is moved into async_main below.
    std::shared_ptr<brovand_common::clock::Clock> clock = seams.clock;
    scope.spawn(serve_pool(pool, clock, clock->now(), side));
    scope.spawn(report_fpga(side, clock, seconds, tap, s9));
    auto handle = scope.spawn(brovand::main::async_main(std::move(args), std::move(seams)));
    auto joined = co_await handle.join();
    if (!joined) co_return brovand_common::fail("async main did not end normally");
    co_return std::move(*joined);
}

}  // namespace

// Returns 2 for a refused fault and 1 for a failed setup; once the run has started, it leaves
// through _Exit and doesn't return. Names other than relay and stock-s9 get the tap-am2 unit.
int run_fpga_side_sim(std::string_view unit_name, const std::vector<std::string>& faults,
                      std::optional<std::uint64_t> seconds, const std::string& root_dir, const std::string& trace,
                      std::uint16_t http_port, std::uint16_t cgminer_port, std::optional<std::uint16_t> grpc_port) {
    if (unit_name == "relay") return run_relay_sim(faults, seconds, root_dir, trace, http_port);
    const bool stock = unit_name == "stock-s9";
    std::optional<StockS9Unit> s9;
    std::optional<TapAm2Unit> am2;
    if (stock) {
        s9.emplace(root_dir);
    } else {
        am2.emplace(root_dir);
    }
    const PoolFaults pool_faults = take_pool_faults(faults);
    if (pool_faults.refused) {
        fmt::print(stderr, "brovand-sim: {}\n", *pool_faults.refused);
        return 2;
    }
    for (const std::string& fault : pool_faults.rest) {
        std::optional<std::string> refused = stock ? s9->apply_fault(fault) : am2->apply_fault(fault);
        if (refused) {
            fmt::print(stderr, "brovand-sim: {}\n", *refused);
            return 2;
        }
    }
    brovand_common::sim::TempRoot& tmp = stock ? s9->tmp() : am2->tmp();
    if (stock && !trace.empty()) s9->record_writes();
    auto runtime = brovand_common::runtime::Runtime::create();
    if (!runtime) {
        fmt::print(stderr, "brovand-sim: {}\n", runtime.error().display_chain());
        return 1;
    }
    keep_stop_signals_registered((*runtime)->executor());
    auto seams = brovand::main::process_seams((*runtime)->executor());
    if (!seams) {
        fmt::print(stderr, "brovand-sim: {}\n", seams.error().display_chain());
        return 1;
    }
    auto pool = brovand_stratum::sim::V1PoolSim::start((*runtime)->executor());
    if (!pool) {
        fmt::print(stderr, "brovand-sim: pool simulator: {}\n", pool.error());
        return 1;
    }
    arm_pool_faults(**pool, pool_faults);
    UnitRunOptions options;
    // The stock unit cools at full fan range; the mode caps it at 30 %.
    options.extra_config = stock ? "[thermal]\nfan_max_pwm = 100\n" : "";
    options.mining_extra = "passthrough = false\n";
    options.http_port = http_port;
    options.cgminer_port = cgminer_port;
    if (grpc_port) options.extra_config += grpc_config(*grpc_port);
    // Written only now because the config needs the URL of the running pool.
    tmp.write("/data/brovand.toml", unit_config(options, (*pool)->url()));
    fmt::print("sim: root {}\nsim: pool {}\n", tmp.path("/").string(), (*pool)->url());
    std::fflush(stdout);
    seams->runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
    seams->root = tmp.root();
    seams->hw = stock ? s9->env() : am2->env();

    // The coroutines hold plain pointers to side, the pool and the unit, so all three must live
    // until the runtime is finished.
    PoolSide side;
    std::vector<std::string> args = {stock ? "--stock-fpga" : "--tap-mode"};
    const auto ended =
        (*runtime)->block_on(drive_fpga(std::move(*seams), std::move(args), pool->get(), &side, seconds,
                                        stock ? nullptr : &*am2, stock ? &*s9 : nullptr));
    const bool quiesced = brovand_e2e::finish_sim_runtime(*runtime);
    // The run is over: a stop asked for from now on changes nothing, and the
    // exit status below still tells how it ended.
    std::signal(SIGTERM, SIG_IGN);
    bool succeeded = false;
    // An empty result means the run broke off, an error inside it is main's own failure, and a
    // value is main's exit code, of which only 0 counts as success.
    if (!ended) {
        fmt::print(stderr, "brovand-sim: the run ended abnormally\n");
    } else if (!*ended) {
        fmt::print(stderr, "Error: {}\n", ended->error().display_chain());
    } else {
        succeeded = **ended == 0;
    }
    // For stock-s9 the wait below lasts at most the watchdog time plus 5 s, long enough for rails
    // that are no longer fed to expire, and stops as soon as none is on.
    bool safe = false;
    if (stock) {
        // Rails a failed run left on go off with the PICs' watchdog.
        const auto until = std::chrono::steady_clock::now() + s9->pic_watchdog() + 5s;
        while (s9->rails_on() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
        const std::size_t off = StockS9Unit::CHAINS - s9->rails_on();
        fmt::print("sim: safe rails_off={}/{} software_off={} fan_control=0x{:08X} enables={}\n", off,
                   StockS9Unit::CHAINS, s9->software_off(), s9->fan_control(), s9->enables());
        safe = off == StockS9Unit::CHAINS;
    } else {
        fmt::print("sim: safe foreign_writes={} work_tx_words={}\n", am2->foreign_writes(), am2->work_tx_words());
        safe = am2->foreign_writes() == 0;
    }
    if (!trace.empty()) {
        std::ofstream out(trace, std::ios::app);
        for (const std::string& line : stock ? s9->trace_lines() : am2->trace_lines()) out << line << '\n';
    }
    // _Exit flushes no stdio buffers and runs no destructors, so output is flushed here and a
    // temporary root is deleted by hand. A root named by the caller stays.
    std::fflush(stdout);
    std::fflush(stderr);
    const int status = succeeded && safe && quiesced ? 0 : 1;
    std::error_code ec;
    if (root_dir.empty()) std::filesystem::remove_all(tmp.path("/"), ec);
    std::_Exit(status);
}

}  // namespace brovand_e2e
