/*
 * Lets the dispatcher tests steer a chip, a chain and its work without hardware. A test sets
 * FakeDriver's public fields first, the code under test calls the driver through the const
 * AsicDriver interface, and the test then reads back what was logged. SimChain joins a simulated
 * engine, the FPGA chain over it and the dispatch record, and leaves all three open to the test.
 * Work goes from small_job through the real build_work inside make_work, so the same arguments
 * give the same header fields each time.
 */
#pragma once
// Shared fixtures of the work-dispatcher tests: a scriptable chip driver, a
// chain over the simulated FPGA engine, and work built from a small job.

#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/work_ring.hpp>

#include <brovand_asic/drivers/driver.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_stratum/work.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wd_test {

namespace drivers = brovand_asic::drivers;

// A driver whose decode, frequency set and read-back are scripted.
class FakeDriver final : public drivers::AsicDriver {
public:
    explicit FakeDriver(std::uint16_t chip_id = 0x1398) : m_chip_id(chip_id) {}

    std::uint16_t chip_id() const override { return m_chip_id; }
    std::string_view name() const override { return "FAKE"; }
    std::uint32_t core_count() const override { return 1; }
    std::uint32_t response_len() const override { return 9; }
    std::uint32_t init_baud() const override { return 115200; }
    std::uint32_t fast_baud() const override { return 115200; }
    drivers::AsicResult<void> init_chain(const drivers::Chain&, std::uint8_t, std::uint16_t) const override {
        return {};
    }
    // The attempt is logged before the refusal is decided, so sets also holds the frequencies that
    // a chip turned down.
    drivers::AsicResult<void> set_frequency(const drivers::Chain&, std::uint8_t chip_addr,
                                            std::uint16_t freq_mhz) const override {
        sets.emplace_back(chip_addr, freq_mhz);
        if (fail_set_for.count(chip_addr) != 0)
            return std::unexpected(brovand_asic::AsicError::invalid_parameter("set refused"));
        return {};
    }
    // The settings are tried in a fixed order: read_error fails every chip, then a read_back entry
    // decides for its own chip, then no_read_back leaves the rest without a value. With
    // read_back[4] = 400 and no_read_back set, chip 4 reports 400 and the others nothing.
    drivers::AsicResult<std::optional<std::uint16_t>> read_chip_frequency(const drivers::Chain&, std::uint8_t chip_addr,
                                                                          std::uint16_t expected) const override {
        if (read_error) return std::unexpected(brovand_asic::AsicError::invalid_parameter("read refused"));
        // The entry may itself be empty, which makes one chip give no value while the others still
        // do.
        if (const auto it = read_back.find(chip_addr); it != read_back.end()) return it->second;
        if (no_read_back) return std::optional<std::uint16_t>{};
        // By default the expected frequency is echoed, as if the setting had taken hold.
        return std::optional<std::uint16_t>{expected};
    }
    drivers::AsicResult<void> set_voltage(brovand_asic::pic::Pic16DirectHandle&, std::uint16_t) const override {
        return {};
    }
    drivers::AsicResult<std::uint16_t> send_work(const drivers::Chain&, const drivers::AsicWork& work) const override {
        return work.work_id;
    }
    drivers::AsicResult<drivers::DecodedNonce> decode_nonce(std::uint32_t w0, std::uint32_t w1) const override {
        if (undecodable_w0 && *undecodable_w0 == w0)
            return std::unexpected(brovand_asic::AsicError::invalid_parameter("bad nonce word"));
        drivers::DecodedNonce n;
        n.nonce = w0;
        // The chip index is eight bits of the nonce starting at bit 17, and the cast drops what
        // lies above. A first word of 0x00060000 gives chip 3.
        n.chip_index = static_cast<std::uint8_t>(w0 >> 17);
        n.extra_byte = static_cast<std::uint8_t>(w1);
        return n;
    }
    std::uint32_t job_interval_ms(std::uint8_t) const override { return 0; }
    std::uint32_t ticket_mask(std::uint32_t d) const override { return d; }
    // Each frequency its own PLL word unless `pll_rows` maps it to another.
    drivers::PllConfig pll_config(std::uint16_t freq_mhz) const override {
        // Mapping 505 to 500 gives both frequencies the same PLL word, which is how a test makes
        // two settings indistinguishable.
        const auto it = pll_rows.find(freq_mhz);
        return drivers::PllConfig{it != pll_rows.end() ? it->second : freq_mhz, 0, 0, 0, 0};
    }

    std::uint16_t m_chip_id;
    // Mutable because set_frequency is const in the interface.
    mutable std::vector<std::pair<std::uint8_t, std::uint16_t>> sets;
    // Used as a set: the presence of an address makes it fail, and the int is not read.
    std::map<std::uint8_t, int> fail_set_for;
    std::map<std::uint8_t, std::optional<std::uint16_t>> read_back;
    std::map<std::uint16_t, std::uint32_t> pll_rows;
    bool no_read_back = false;
    bool read_error = false;
    // Optional, so that a first word of 0 can be refused as well.
    std::optional<std::uint32_t> undecodable_w0;
};

// One chain over a simulated engine.
struct SimChain {
    // The order of these three members matters: fpga is built from the engine's blocks and record
    // from fpga, and members are initialised in declaration order.
    std::shared_ptr<brovand_hal::sim::FpgaChainEngine> engine = brovand_hal::sim::FpgaChainEngine::create();
    brovand_hal::fpga_chain::FpgaChain fpga;
    brovand::work_dispatcher::DispatchChain record;

    SimChain(std::uint8_t chain_id, std::uint16_t chip_id, std::uint8_t chip_count, std::uint8_t midstate_bits,
             std::optional<std::size_t> active_index)
        : fpga(brovand_hal::fpga_chain::FpgaChain::from_blocks(engine->blocks(),
                                                               brovand_hal::fpga_chain::FpgaChainLayout::Am1S9,
                                                               chain_id, std::make_shared<brovand_hal::sim::FakeHwClock>())),
          record(brovand_asic::chain::ChainView(chain_id, fpga)) {
        record.chip_id = chip_id;
        record.chip_count = chip_count;
        record.midstate_bits = midstate_bits;
        // Both fields come from the same optional, so the flag and the index cannot disagree.
        record.active = active_index.has_value();
        record.active_index = active_index;
        record.frequency_mhz = 500;
    }
    // A copy would share the engine pointer, leaving two chains driving one set of registers.
    // Deleting the copy also rules out moves.
    SimChain(const SimChain&) = delete;
    SimChain& operator=(const SimChain&) = delete;
};

// A coinbase job (block-like fields, tiny coinbase) and an easy target.
inline brovand_stratum::work::StratumJob small_job(std::uint32_t version_mask = 0) {
    brovand_stratum::work::StratumJob job;
    job.job_id = "job-7";
    // The bytes run 1, 8, 15 up to 218, all different and within a byte, so a swapped or reversed
    // hash cannot go unnoticed.
    for (std::size_t i = 0; i < 32; ++i) job.prev_hash[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The largest possible target, which any hash meets.
    job.target.fill(0xFF);
    job.version = 0x20000000;
    job.nbits = 0x1703a30c;
    job.ntime = 0x5F5E100;
    job.extranonce2_size = 4;
    job.version_mask = version_mask;
    job.coinbase1 = {0x01, 0x02, 0x03};
    job.coinbase2 = {0x04, 0x05};
    job.extranonce1 = {0, 0, 0, 0};
    job.difficulty = 1.0;
    return job;
}

// Work for `chip_id` built from `job`, stored shared.
inline std::shared_ptr<const brovand::work_dispatcher::DispatchedWork> make_work(
    const brovand_stratum::work::StratumJob& job, std::uint16_t chip_id, std::uint64_t generation,
    brovand_common::clock::Instant at = {}, std::uint64_t extranonce2 = 0,
    std::optional<std::uint32_t> build_mask = std::nullopt) {
    namespace wd = brovand::work_dispatcher;
    // The family's rule unless the test forces a mask.
    const std::uint32_t mask = build_mask ? *build_mask : wd::rolls_by_midstate(chip_id) ? job.version_mask : 0;
    // A build_mask of 0 still counts as given, because the optional is tested and not its value.
    // Without one, a chip that does not roll by midstate gets 0 even when the job carries a mask.
    brovand_stratum::work::WorkCounter counter{extranonce2, mask};
    const auto built = brovand_stratum::work::build_work(counter, job);
    // The fields come from the built work, not from the job, so they match the header that was
    // hashed.
    auto shared = std::make_shared<wd::WorkJob>();
    shared->job_id = built.job_id;
    shared->prev_hash = built.prev_hash;
    shared->share_target = built.target;
    shared->version = built.version;
    shared->ntime = built.ntime();
    shared->nbits = built.nbits();
    shared->version_mask = mask;
    shared->chip_id = chip_id;
    // Pointing to const lets a ring slot and a test share one work item without either changing
    // it.
    return std::make_shared<const wd::DispatchedWork>(wd::DispatchedWork::from_stratum(built, shared, generation, at));
}

}  // namespace wd_test
