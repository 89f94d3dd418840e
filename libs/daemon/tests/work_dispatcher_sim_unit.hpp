#pragma once
// A simulated mining unit for the dispatcher task run whole: a board of FPGA
// chains (engine model with a paced work FIFO, chain model with real SHA-256
// chips behind it) whose hardware clock is the test clock, the dispatcher's
// channels, and known main-chain blocks to mine.
//
// A block served as a job (extranonce1 four zero bytes, extranonce2 four
// bytes, both inside the coinbase's all-zero previous-output hash) makes the
// job's first work (extranonce2 0, the job's own version) that block's own
// header. The chip whose chip bits the block's nonce carries searches a
// window around that nonce, so the block's real nonce comes back; other work
// gives easy nonces at the chips' low test difficulty.

#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/run.hpp>

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_stratum/hex.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/work.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <brovand_common/sim/test_data.hpp>

namespace wd_unit {

namespace wd = brovand::work_dispatcher;
namespace fc = brovand_hal::fpga_chain;
namespace mpsc = brovand_common::sync::mpsc;
using brovand_common::clock::Duration;

// ---- known blocks --------------------------------------------------------------------

struct KnownBlock {
    std::string name;
    std::array<std::uint8_t, 80> header{};
    std::vector<std::uint8_t> coinbase;
    std::vector<brovand_stratum::work::Bytes32> branches;
    // As explorers show it (big-endian hex).
    std::string hash;

    [[nodiscard]] std::uint32_t word(std::size_t at) const {
        return static_cast<std::uint32_t>(header[at]) | static_cast<std::uint32_t>(header[at + 1]) << 8 |
               static_cast<std::uint32_t>(header[at + 2]) << 16 | static_cast<std::uint32_t>(header[at + 3]) << 24;
    }
    [[nodiscard]] std::uint32_t version() const { return word(0); }
    [[nodiscard]] std::uint32_t ntime() const { return word(68); }
    [[nodiscard]] std::uint32_t nbits() const { return word(72); }
    [[nodiscard]] std::uint32_t nonce() const { return word(76); }
    // The header's prev-hash field with each 4-byte group reversed (notify order).
    [[nodiscard]] brovand_stratum::work::Bytes32 stratum_prev_hash() const {
        brovand_stratum::work::Bytes32 out{};
        for (std::size_t g = 0; g < 8; ++g)
            for (std::size_t b = 0; b < 4; ++b) out[g * 4 + b] = header[4 + g * 4 + 3 - b];
        return out;
    }
    // Coinbase split around the eight extranonce bytes at offsets 21..28
    // (inside the previous-output hash, bytes 5..36, all zero).
    [[nodiscard]] std::vector<std::uint8_t> coinbase1() const { return {coinbase.begin(), coinbase.begin() + 21}; }
    [[nodiscard]] std::vector<std::uint8_t> coinbase2() const { return {coinbase.begin() + 29, coinbase.end()}; }
    // The block hash as the header hashes it (explorer order).
    [[nodiscard]] std::string header_hash() const {
        auto digest = brovand_common::sha256d(std::span<const std::uint8_t>(header));
        std::reverse(digest.begin(), digest.end());
        return brovand_stratum::hex::encode(std::span<const std::uint8_t>(digest));
    }
};

inline std::vector<KnownBlock> known_blocks() {
    std::ifstream in(brovand_common::sim::test_data_path("blocks/mainnet_blocks.txt"));
    std::vector<KnownBlock> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key;
        std::string value;
        fields >> key >> value;
        if (key == "block") {
            out.emplace_back().name = value;
            continue;
        }
        if (out.empty()) continue;
        const auto bytes = brovand_stratum::hex::decode(value);
        if (!bytes) continue;
        KnownBlock& b = out.back();
        if (key == "header" && bytes->size() == 80) std::copy(bytes->begin(), bytes->end(), b.header.begin());
        if (key == "coinbase") b.coinbase = *bytes;
        if (key == "branch" && bytes->size() == 32) {
            brovand_stratum::work::Bytes32 branch{};
            std::copy(bytes->begin(), bytes->end(), branch.begin());
            b.branches.push_back(branch);
        }
        if (key == "hash") b.hash = value;
    }
    return out;
}

// Chip bits of a nonce as the family packs them: the chip that finds it.
[[nodiscard]] inline std::size_t finder_chip(std::uint16_t chip_id, std::uint32_t nonce) {
    if (chip_id == 0x1387) return (nonce >> 2) & 0x3F;
    if (chip_id == 0x1362) return (nonce >> 18) & 0x7F;
    return (nonce >> 17) & 0xFF;
}

[[nodiscard]] inline std::string hex32(std::uint32_t v) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s(8, '0');
    for (int i = 7; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = DIGITS[v & 0xF];
    return s;
}

// The block as a pool notify (extranonce1 "00000000", extranonce2 size 4).
[[nodiscard]] inline brovand_stratum::sim::SimJob sim_job(const KnownBlock& b, std::string job_id, bool clean) {
    brovand_stratum::sim::SimJob j;
    j.job_id = std::move(job_id);
    const auto prev = b.stratum_prev_hash();
    j.prev_hash = brovand_stratum::hex::encode(std::span<const std::uint8_t>(prev));
    j.coinbase1 = brovand_stratum::hex::encode(std::span<const std::uint8_t>(b.coinbase1()));
    j.coinbase2 = brovand_stratum::hex::encode(std::span<const std::uint8_t>(b.coinbase2()));
    for (const auto& br : b.branches)
        j.merkle_branches.push_back(brovand_stratum::hex::encode(std::span<const std::uint8_t>(br)));
    j.version = hex32(b.version());
    j.nbits = hex32(b.nbits());
    j.ntime = hex32(b.ntime());
    j.clean_jobs = clean;
    return j;
}

// The block as the pool client hands it over, at pool difficulty 1.
[[nodiscard]] inline brovand_stratum::work::StratumJob stratum_job(const KnownBlock& b, std::string job_id, bool clean,
                                                                   std::uint32_t version_mask) {
    brovand_stratum::work::StratumJob j;
    j.job_id = std::move(job_id);
    j.prev_hash = b.stratum_prev_hash();
    j.difficulty = 1.0;
    j.target = brovand_stratum::v1::difficulty::difficulty_to_target(1.0);
    j.version = b.version();
    j.nbits = b.nbits();
    j.ntime = b.ntime();
    j.extranonce2_size = 4;
    j.version_mask = version_mask;
    j.coinbase1 = b.coinbase1();
    j.coinbase2 = b.coinbase2();
    j.merkle_branches = b.branches;
    j.extranonce1 = {0, 0, 0, 0};
    j.clean_jobs = clean;
    return j;
}

// ---- the board -----------------------------------------------------------------------

// The engines' time is the test clock's, so paced FIFOs drain in the
// dispatcher's own virtual time. Sleeps do not move it.
class FollowingHwClock final : public brovand_hal::HwClock {
public:
    explicit FollowingHwClock(const brovand_common::clock::Clock& clock) : m_clock(clock) {}
    [[nodiscard]] Instant now() const override { return Instant(m_clock.now().time_since_epoch()); }
    void sleep(Duration) override {}

private:
    const brovand_common::clock::Clock& m_clock;
};

struct UnitConfig {
    std::uint16_t chip_id = 0x1398;
    std::size_t chains = 4;
    // Enough chips that every block's finder chip is on the chain.
    std::uint8_t chip_count = 240;
    std::uint8_t midstate_bits = 2;
    // Window each hashing chip searches per work item, and its test
    // difficulty in leading zero bits.
    std::uint32_t nonce_range = 1024;
    unsigned zero_bits = 8;
    // Extra hashing chips besides the finders of `blocks`.
    std::vector<std::size_t> hashing_chips;
    // Blocks whose real nonce the chips are aimed at.
    std::vector<KnownBlock> blocks;
    // One item per 50 ms (10 ns units), four items deep.
    std::uint32_t work_time = 5'000'000;
    std::uint32_t fifo_items = 4;
    // Chain positions left inactive.
    std::vector<std::size_t> inactive;
};

class SimUnit {
public:
    explicit SimUnit(UnitConfig config) : m_config(std::move(config)) {
        auto chips = m_config.hashing_chips;
        auto model_config = brovand_asic::sim::ChainModelConfig::family(m_config.chip_id, m_config.chip_count);
        model_config.nonce_range = m_config.nonce_range;
        model_config.zero_bits = m_config.zero_bits;
        for (const KnownBlock& b : m_config.blocks) {
            chips.push_back(finder_chip(m_config.chip_id, b.nonce()));
            model_config.nonce_start_by_ntime[b.ntime()] = b.nonce() - m_config.nonce_range / 2;
        }
        std::sort(chips.begin(), chips.end());
        chips.erase(std::unique(chips.begin(), chips.end()), chips.end());
        model_config.hashing_chips = chips;
        for (std::size_t i = 0; i < m_config.chains; ++i) {
            auto engine = brovand_hal::sim::FpgaChainEngine::create();
            engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
            engine->poke(fc::Block::Common, fc::WORK_TIME, m_config.work_time);
            auto model = brovand_asic::sim::ChainModel::attach(engine, model_config);
            auto silent = std::make_shared<std::atomic<bool>>(false);
            brovand_hal::sim::PacedTx paced;
            paced.clock = hw_clock;
            paced.depth_items = m_config.fifo_items;
            paced.item_words = static_cast<std::uint32_t>(model_config.work_item_words);
            std::weak_ptr<brovand_asic::sim::ChainModel> weak = model;
            paced.on_item = [weak, silent](std::span<const std::uint32_t> item) {
                if (silent->load()) return;
                if (const auto m = weak.lock()) (void)m->process_item(item);
            };
            engine->set_paced_tx(std::move(paced));
            auto fpga = std::make_shared<const fc::FpgaChain>(
                fc::FpgaChain::from_blocks(engine->blocks(), fc::FpgaChainLayout::Am1S9, static_cast<std::uint8_t>(i),
                                           hw_clock));
            engines.push_back(engine);
            models.push_back(model);
            m_silent.push_back(silent);
            fpgas.push_back(fpga);
        }
    }

    // Chips of chain `i` stop (true) or go on (false) answering work.
    void silence(std::size_t i, bool silent) { m_silent.at(i)->store(silent); }
    void silence_all(bool silent) {
        for (auto& s : m_silent) s->store(silent);
    }

    // Chain ids 1, 2, ... by position.
    [[nodiscard]] std::vector<wd::DispatchChain> dispatch_chains() const {
        std::vector<wd::DispatchChain> out;
        for (std::size_t i = 0; i < fpgas.size(); ++i) {
            wd::DispatchChain c(static_cast<std::uint8_t>(i + 1), fpgas[i]);
            c.chip_id = m_config.chip_id;
            c.chip_count = m_config.chip_count;
            c.midstate_bits = m_config.midstate_bits;
            c.frequency_mhz = 500;
            c.active = std::find(m_config.inactive.begin(), m_config.inactive.end(), i) == m_config.inactive.end();
            out.push_back(std::move(c));
        }
        return out;
    }

    // Parameters over this board with job and share channels; the test
    // keeps the other ends. Call once.
    [[nodiscard]] wd::WorkDispatcherParams params() {
        wd::WorkDispatcherParams p;
        p.chains = dispatch_chains();
        p.chip_id = m_config.chip_id;
        p.worker = "sim.worker";
        auto [jtx, jrx] = mpsc::channel<brovand_stratum::work::StratumJob>(16);
        job_tx.emplace(std::move(jtx));
        p.jobs.emplace(std::move(jrx));
        auto [stx, srx] = mpsc::channel<brovand_stratum::ShareSubmission>(64);
        share_rx.emplace(std::move(srx));
        p.shares.emplace(std::move(stx));
        auto [ctx, crx] = mpsc::channel<brovand_api_types::dispatcher::DispatcherCommand>(16);
        command_tx.emplace(std::move(ctx));
        p.commands.emplace(std::move(crx));
        p.shutdown = shutdown;
        p.curtailment = curtailment;
        p.hardware_pause = hardware_pause;
        p.daemon_start = clock.now();
        p.nonce_difficulty = 256;
        p.pow_scale_bits = brovand_asic::sim::pow_scale_bits(p.nonce_difficulty, m_config.zero_bits);
        p.skip_board_temperature = true;
        p.clock = &clock;
        return p;
    }

    // Every nonce the chips of chain `i` found so far.
    [[nodiscard]] std::vector<brovand_asic::sim::FoundNonce> found(std::size_t i) const {
        return models.at(i)->found_nonces();
    }
    // Difficulty-1 nonces found on all chains.
    [[nodiscard]] std::size_t genuine_found() const {
        std::size_t n = 0;
        for (const auto& m : models)
            for (const auto& f : m->found_nonces()) n += f.difficulty_one ? 1 : 0;
        return n;
    }
    // Shares waiting on the share channel.
    [[nodiscard]] std::vector<brovand_stratum::ShareSubmission> take_shares() {
        std::vector<brovand_stratum::ShareSubmission> out;
        while (auto s = share_rx->try_recv()) out.push_back(std::move(*s));
        return out;
    }

    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    std::shared_ptr<FollowingHwClock> hw_clock = std::make_shared<FollowingHwClock>(clock);
    std::vector<std::shared_ptr<brovand_hal::sim::FpgaChainEngine>> engines;
    std::vector<std::shared_ptr<brovand_asic::sim::ChainModel>> models;
    std::vector<std::shared_ptr<const fc::FpgaChain>> fpgas;

    brovand_common::sync::CancellationToken shutdown;
    wd::SharedFlag curtailment = std::make_shared<std::atomic<bool>>(false);
    wd::SharedFlag hardware_pause = std::make_shared<std::atomic<bool>>(false);
    std::optional<mpsc::Sender<brovand_stratum::work::StratumJob>> job_tx;
    std::optional<mpsc::Receiver<brovand_stratum::ShareSubmission>> share_rx;
    std::optional<mpsc::Sender<brovand_api_types::dispatcher::DispatcherCommand>> command_tx;

private:
    UnitConfig m_config;
    std::vector<std::shared_ptr<std::atomic<bool>>> m_silent;
};

}  // namespace wd_unit
