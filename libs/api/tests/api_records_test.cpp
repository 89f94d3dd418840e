#include <brovand_api/miner_state.hpp>
#include <brovand_api/serde_types.hpp>
#include <brovand_autotuner/telemetry/records.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ApiRecords, DefaultsTheApiServesWithoutAProducer) {
    const brovand_api::MinerState state;
    EXPECT_EQ(state.pool.status, "connecting");
    EXPECT_EQ(state.pool.protocol, "sv1");
    EXPECT_EQ(state.version, "0.9.0");
    EXPECT_EQ(state.data_sources.hashrate, "honest_default");

    const auto status = brovand_autotuner::telemetry::AutotunerStatus::runtime_unavailable();
    EXPECT_EQ(status.source, "runtime_unavailable");
    EXPECT_EQ(status.state, "disabled");
    EXPECT_EQ(status.phase, "disabled");
    EXPECT_EQ(status.message, "Autotuner runtime unavailable");
}

TEST(RuntimeHealthSnapshot, ProxyModePointsAtTheLocalMinerApi) {
    using brovand_api::serde_types::RuntimeHealthMode;
    using brovand_api::serde_types::RuntimeHealthSnapshot;
    const RuntimeHealthSnapshot proxy = RuntimeHealthSnapshot::for_mode(RuntimeHealthMode::Proxy);
    EXPECT_EQ(proxy.cgminer_url, "http://127.0.0.1:4028");
    EXPECT_EQ(proxy.cgminer_reachable, false);
    EXPECT_FALSE(proxy.bosminer_alive);
    EXPECT_FALSE(proxy.pid.has_value());

    const RuntimeHealthSnapshot hybrid = RuntimeHealthSnapshot::for_mode(RuntimeHealthMode::Hybrid);
    EXPECT_EQ(hybrid.mode, RuntimeHealthMode::Hybrid);
    EXPECT_FALSE(hybrid.cgminer_url.has_value());
    EXPECT_FALSE(hybrid.cgminer_reachable.has_value());
}

TEST(InstallGlobalOnce, FirstValueStaysAndLaterOnesStayWithTheCaller) {
    brovand_common::sync::OnceCell<std::string> slot;
    std::optional<std::string> first = "first";
    brovand_api::serde_types::install_global_once(slot, first);
    EXPECT_FALSE(first.has_value());
    ASSERT_NE(slot.get(), nullptr);

    std::optional<std::string> second = "second";
    brovand_api::serde_types::install_global_once(slot, second);
    EXPECT_EQ(second, "second");
    EXPECT_EQ(*slot.get(), "first");

    std::optional<std::string> none;
    brovand_api::serde_types::install_global_once(slot, none);
    EXPECT_EQ(*slot.get(), "first");
}

}  // namespace
