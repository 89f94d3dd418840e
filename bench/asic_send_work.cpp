// send_work pushes one work item per chain per dispatch tick. Through each
// family's driver it may cost at most 1.25x a baseline that writes the same
// words and status reads to the same register block unencoded, and it must
// not allocate once running. The baseline replays, access for access, what
// the family's driver did on a first call. The block counts accesses in
// memory (no hardware). Counters: "ratio_to_baseline" (processor time,
// checked) and "allocs_per_call" (an allocation fails the run).

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_asic/drivers/registry.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/register_block.hpp>

namespace {

namespace fc = brovand_hal::fpga_chain;
namespace drivers = brovand_asic::drivers;

// One register access of a recorded send_work.
struct Op {
    std::size_t block = 0;
    bool read = false;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
};

class CountingBlock final : public brovand_hal::RegisterBlock {
public:
    explicit CountingBlock(std::size_t index) : m_index(index) {}

    std::uint32_t read32(std::uint32_t offset) const override {
        ++m_reads;
        benchmark::DoNotOptimize(m_reads);
        if (m_record != nullptr) m_record->push_back({m_index, true, offset, 0});
        return offset == fc::WORK_TX_STAT_REG ? fc::STAT_TX_EMPTY : 0;
    }
    void write32(std::uint32_t offset, std::uint32_t value) const override {
        ++m_writes;
        m_sum += value;
        benchmark::DoNotOptimize(m_sum);
        if (m_record != nullptr) m_record->push_back({m_index, false, offset, value});
    }
    std::uint32_t size() const override { return fc::BLOCK_SIZE; }
    std::string_view name() const override { return "counting"; }

    void record_into(std::vector<Op>* ops) { m_record = ops; }

private:
    std::size_t m_index;
    std::vector<Op>* m_record = nullptr;
    mutable std::uint64_t m_reads = 0;
    mutable std::uint64_t m_writes = 0;
    mutable std::uint32_t m_sum = 0;
};

struct Rig {
    std::array<CountingBlock*, fc::BLOCK_COUNT> blocks{};
    fc::FpgaChain chain;
    // The same blocks as the driver sees them: behind the abstract
    // interface, of a type the compiler cannot know.
    std::array<const brovand_hal::RegisterBlock*, fc::BLOCK_COUNT> opaque{};
};

Rig make_rig() {
    fc::Blocks owned;
    std::array<CountingBlock*, fc::BLOCK_COUNT> raw{};
    for (std::size_t i = 0; i < owned.size(); ++i) {
        auto b = std::make_unique<CountingBlock>(i);
        raw[i] = b.get();
        owned[i] = std::move(b);
    }
    std::array<const brovand_hal::RegisterBlock*, fc::BLOCK_COUNT> opaque{};
    for (std::size_t i = 0; i < opaque.size(); ++i) {
        const brovand_hal::RegisterBlock* block = raw[i];
        benchmark::DoNotOptimize(block);
        opaque[i] = block;
    }
    return Rig{raw,
               fc::FpgaChain::from_blocks(std::move(owned), fc::FpgaChainLayout::Am2Uio16, 1,
                                          brovand_hal::real_hw_clock()),
               opaque};
}

drivers::AsicWork make_work(std::uint8_t shift) {
    drivers::AsicWork w;
    w.midstates.resize(4);
    for (std::size_t i = 0; i < 32; ++i) w.midstates[0][i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < 32; ++i) {
        w.merkle_root[i] = static_cast<std::uint8_t>(i);
        w.prev_block_hash[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    w.version = 0x20000000;
    w.nbits = 0x1703A30C;
    w.ntime = 0x65A1B2C3;
    w.merkle_tail = {1, 2, 3, 4};
    w.midstate_shift = shift;
    return w;
}

std::shared_ptr<const drivers::AsicDriver> driver_for(std::int64_t id) {
    static const drivers::DriverRegistry registry = drivers::DriverRegistry::with_production_drivers();
    return registry.get(static_cast<std::uint16_t>(id));
}

// What the family's driver does on a steady call, access for access: the
// first call may log, so the recording is of the second.
std::vector<Op> record_ops(const drivers::AsicDriver& driver, Rig& rig, const drivers::AsicWork& work) {
    std::vector<Op> ops;
    for (auto* b : rig.blocks) b->record_into(&ops);
    (void)driver.send_work(rig.chain, work);
    ops.clear();
    (void)driver.send_work(rig.chain, work);
    for (auto* b : rig.blocks) b->record_into(nullptr);
    return ops;
}

// The same accesses, unencoded, each through the block's virtual interface
// as the driver makes it. Left to itself the compiler sees the one block
// type of this program and calls it directly, which no driver can (nor the
// daemon, whose blocks are mapped registers): the baseline would then time
// the dispatch the driver pays as well as its encoding.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-devirtualize-speculatively")))
#endif
void replay(const Rig& rig, std::vector<Op>& ops) {
    for (const Op& op : ops) {
        const brovand_hal::RegisterBlock& block = *rig.opaque[op.block];
        if (op.read) {
            benchmark::DoNotOptimize(block.read32(op.offset));
        } else {
            block.write32(op.offset, op.value);
        }
    }
    ++ops.front().value;
}

void baseline(benchmark::State& state) {
    const auto driver = driver_for(state.range(0));
    if (!driver) {
        state.SkipWithError("no driver");
        return;
    }
    state.SetLabel(std::string(driver->name()));
    auto rig = make_rig();
    std::vector<Op> ops = record_ops(*driver, rig, make_work(static_cast<std::uint8_t>(state.range(1))));
    for (auto _ : state) replay(rig, ops);
    state.counters["accesses"] = static_cast<double>(ops.size());
}

// The ratio is taken with the replay and send_work timed in turn, so both
// sides see the same machine.
void send_work(benchmark::State& state) {
    const auto driver = driver_for(state.range(0));
    if (!driver) {
        state.SkipWithError("no driver");
        return;
    }
    state.SetLabel(std::string(driver->name()));
    auto rig = make_rig();
    auto work = make_work(static_cast<std::uint8_t>(state.range(1)));
    std::vector<Op> ops = record_ops(*driver, rig, work);
    const std::size_t before = alloc_counter::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(driver->send_work(rig.chain, work));
        ++work.work_id;
    }
    const double x = bench_timing::ratio(
        [&] {
            benchmark::DoNotOptimize(driver->send_work(rig.chain, work));
            ++work.work_id;
        },
        [&] { replay(rig, ops); }, 2000);
    const std::size_t allocs = alloc_counter::allocation_count() - before;
    state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    bench_goal::at_most(state, "ratio_to_baseline", x, 1.25);
    if (allocs != 0) alloc_counter::fail_run(state, "send_work allocated");
}

// Each family's baseline runs right before its driver. Families with
// midstate slots run with four (shift 2) and eight (shift 3).
void register_benches() {
    struct Family {
        std::int64_t id;
        bool slots;
    };
    constexpr Family FAMILIES[] = {{0x1362, true},  {0x1366, true},  {0x1368, false}, {0x1370, false},
                                   {0x1387, false}, {0x1397, true},  {0x1398, true}};
    for (const Family& f : FAMILIES) {
        for (const std::int64_t shift : {2, 3}) {
            if (shift == 3 && !f.slots) continue;
            benchmark::RegisterBenchmark("baseline", baseline)->Args({f.id, shift});
            benchmark::RegisterBenchmark("send_work", send_work)->Args({f.id, shift});
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_benches();
    return alloc_counter::run_benchmarks(argc, argv);
}
