// The serial mode's BM1366, BM1368 and BM1370 bring-ups on the wire: what
// a chain on a pty receives, with the pauses between, is the hot-start
// reset, the open's settling pause, then exactly the family's sequence for
// the UART table (each count the GetAddress probe with its 200 ms wait),
// then the closing flush's pause. The BM1368 warm re-init on the cold
// path's handle is its sequence and that pause alone.
#include <brovand/modes/serial/bm1366_chain.hpp>
#include <brovand/modes/serial/bm1368_chain.hpp>
#include <brovand/modes/serial/bm1370_chain.hpp>
#include "serial_rig.hpp"

#include <brovand_asic/bringup.hpp>
#include <brovand_asic/sim/bringup_transcript.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace brovand::serial_mining {
namespace {

using brovand_common::sim::EnvOverride;
namespace bu = brovand_asic::bringup;

// The chain's pumping clock that also writes down each pause after the
// frames the chain received before it.
class WireClock final : public brovand_hal::HwClock {
public:
    WireClock(brovand_hal::sim::ChainPtyPeer* peer) : m_inner(peer), m_peer(peer) {}
    [[nodiscard]] Instant now() const override { return m_inner.now(); }
    void sleep(Duration d) override {
        m_inner.sleep(d);
        take();
        lines.push_back(fmt::format("pause {}", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    }
    void take() {
        m_peer->pump();
        const auto bytes = m_peer->received();
        for (auto& l : brovand_asic::sim::frame_lines(bytes, m_seen)) lines.push_back(std::move(l));
    }
    std::vector<std::string> lines;

private:
    test::PumpingClock m_inner;
    brovand_hal::sim::ChainPtyPeer* m_peer;
    std::size_t m_seen = 0;
};

struct WireRig {
    brovand_common::sim::TempRoot tmp;
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    EnvOverride lab_path = EnvOverride::unset("BROVAND_EXPERIMENTAL_TOML");
    brovand_hal::HwEnv env;
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer = brovand_hal::sim::ChainPtyPeer::create(tmp, "/dev/ttyS2");
    std::shared_ptr<WireClock> clock = std::make_shared<WireClock>(peer.get());
    std::shared_ptr<brovand_asic::sim::ChainModel> model;

    WireRig(std::uint16_t chip_id, std::size_t chips) {
        env.root = tmp.root();
        env.clock = clock;
        env.mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
        auto config = brovand_asic::sim::ChainModelConfig::family(chip_id, chips);
        config.start_unaddressed = true;
        model = brovand_asic::sim::ChainModel::attach_pty(*peer, config);
    }
    std::vector<std::string> wire() {
        clock->take();
        return clock->lines;
    }
};

// The tables as the bring-ups fill them: with both counts.
bu::CountJudge goes_on() {
    return [](std::size_t) { return std::optional<std::string>(); };
}
template <class Table>
Table counted(Table t) {
    t.first_count = t.last_count = goes_on();
    return t;
}
bu::Bm1368Table counted(bu::Bm1368Table t) {
    t.pre_init_count = t.post_broadcast_count = t.post_per_chip_count = t.last_count = goes_on();
    return t;
}

TEST(SimSerialChain, Bm1366AndBm1370BringUpsPutTheirSequenceOnTheWire) {
    struct Case {
        const char* name;
        std::uint16_t chip_id;
        std::function<bool(const brovand_hal::HwEnv&)> bring_up;
        bu::Sequence sequence;
    };
    const Case cases[] = {
        {"bm1366", 0x1366,
         [](const brovand_hal::HwEnv& env) { return init_bm1366_chain(env, "/dev/ttyS2", 3, 500).has_value(); },
         bu::bm1366_sequence(counted(bu::Bm1366Table::uart()), 3, 500)},
        {"bm1370", 0x1370,
         [](const brovand_hal::HwEnv& env) { return init_bm1370_chain(env, "/dev/ttyS2", 3, 500).has_value(); },
         bu::bm1370_sequence(counted(bu::Bm1370Table::uart()), 3, 500)},
        {"bm1368", 0x1368,
         [](const brovand_hal::HwEnv& env) { return init_bm1368_chain(env, "/dev/ttyS2", 3, 250).has_value(); },
         bu::bm1368_sequence(counted(bu::Bm1368Table::uart_cold()), 3, 250)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireRig rig(c.chip_id, 3);
        ASSERT_TRUE(c.bring_up(rig.env));
        // The hot-start reset at 3 Mbaud and its pauses, then the open's.
        std::vector<std::string> expected = {"raw 55 05 00 00", "inactive", "all 18 00C100B0", "all 18 00C100B0",
                                             "pause 20",        "pause 50", "pause 50"};
        for (const std::string& line : brovand_asic::sim::sequence_lines(c.sequence, 3)) {
            expected.push_back(line);
            if (line == "count") expected.push_back("pause 200");
        }
        expected.push_back("pause 50");
        EXPECT_EQ(rig.wire(), expected);
    }
}

TEST(SimSerialChain, Bm1368WarmInitPutsItsSequenceOnTheWire) {
    WireRig rig(0x1368, 3);
    auto link = init_bm1368_chain(rig.env, "/dev/ttyS2", 3, 250);
    ASSERT_TRUE(link.has_value()) << link.error().display_chain();
    const std::size_t cold = rig.wire().size();
    ASSERT_TRUE(warm_init_bm1368_chain(rig.env, **link, 3));
    const auto wire = rig.wire();
    std::vector<std::string> expected = brovand_asic::sim::sequence_lines(
        bu::bm1368_sequence(bu::Bm1368Table::uart_warm(), 3, 0), 3);
    expected.push_back("pause 50");
    EXPECT_EQ(std::vector<std::string>(wire.begin() + static_cast<std::ptrdiff_t>(cold), wire.end()), expected);
}

}  // namespace
}  // namespace brovand::serial_mining
