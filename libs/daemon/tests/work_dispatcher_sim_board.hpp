/*
 * Gives dispatcher tests hardware to write to without a device: register accesses go to engine
 * models the test can inspect. SimBoard builds, for each spec, an engine, an FpgaChain over its
 * register blocks and a dispatcher record viewing that chain, so the three vectors share one
 * index. The board owns all of them and has to outlive the records' users. make_job supplies a job
 * with fixed contents to dispatch on it.
 */
#pragma once
// A simulated board for the job arm, the dispatch tick and the statistics
// steps: chains over FPGA engine models with their dispatcher records (chain
// ids 5, 6, ... by position), a virtual clock, and a coinbase job.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_stratum/work.hpp>

namespace wd_board {

struct ChainSpec {
    std::uint16_t chip_id = 0x1398;
    bool active = true;
    std::uint8_t midstate_bits = 2;
    std::uint8_t chip_count = 4;
};

class SimBoard {
public:
    explicit SimBoard(std::vector<ChainSpec> specs) {
        std::size_t active = 0;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            engines.push_back(brovand_hal::sim::FpgaChainEngine::create());
            // Held by pointer because the record below views this object. Its address must not
            // change when the vector grows.
            fpgas.push_back(std::make_unique<brovand_hal::fpga_chain::FpgaChain>(
                brovand_hal::fpga_chain::FpgaChain::from_blocks(engines.back()->blocks(),
                                                                brovand_hal::fpga_chain::FpgaChainLayout::Am1S9,
                                                                static_cast<std::uint8_t>(i), hw_clock)));
            brovand::work_dispatcher::DispatchChain rec(
                brovand_asic::chain::ChainView(static_cast<std::uint8_t>(i + 5), *fpgas.back()));
            rec.chip_id = specs[i].chip_id;
            rec.chip_count = specs[i].chip_count;
            rec.midstate_bits = specs[i].midstate_bits;
            rec.active = specs[i].active;
            // Active indices are dense and skip inactive chains, unlike chain ids: specs of
            // active, inactive, active get the ids 5, 6, 7 but the active indices 0 and 1, the
            // inactive one keeping its default.
            if (rec.active) rec.active_index = active++;
            chains.push_back(rec);
        }
    }

    // (chain id, chip count) of the active chains, for a statistics block.
    [[nodiscard]] std::vector<std::pair<std::uint8_t, std::uint8_t>> active_list() const {
        std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
        for (const auto& c : chains)
            if (c.active) out.emplace_back(c.chain_id, c.chip_count);
        return out;
    }

    // Declared ahead of the clock, which is built from it. Likewise the engines and chains come
    // before the records that refer to them, so the records are destroyed first.
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    std::shared_ptr<brovand_hal::sim::FakeHwClock> hw_clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::vector<std::shared_ptr<brovand_hal::sim::FpgaChainEngine>> engines;
    std::vector<std::unique_ptr<brovand_hal::fpga_chain::FpgaChain>> fpgas;
    std::vector<brovand::work_dispatcher::DispatchChain> chains;
};

// A coinbase job with fixed, arbitrary coinbase halves and one branch.
inline brovand_stratum::work::StratumJob make_job(std::string id, std::uint32_t version_mask, bool clean,
                                                  double difficulty = 1024.0) {
    brovand_stratum::work::StratumJob job;
    job.job_id = std::move(id);
    // Bytes 1 to 32 all differ, so a swapped or shifted byte order would show in the header.
    for (std::size_t i = 0; i < 32; ++i) job.prev_hash[i] = static_cast<std::uint8_t>(i + 1);
    job.target[3] = 0xFF;
    job.difficulty = difficulty;
    job.version = 0x20000000;
    job.nbits = 0x1703a30c;
    job.ntime = 0x66000000;
    job.extranonce2_size = 4;
    job.version_mask = version_mask;
    job.coinbase1 = {0x01, 0x00, 0x00, 0x00, 0x01};
    job.coinbase2 = {0xff, 0xff, 0xff, 0xff, 0x00};
    job.extranonce1 = {0, 0, 0, 0};
    brovand_stratum::work::Bytes32 branch{};
    branch.fill(0xAB);
    job.merkle_branches.push_back(branch);
    job.clean_jobs = clean;
    return job;
}

}  // namespace wd_board
