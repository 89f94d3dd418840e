// Every target mode the API persists must load at the next start: a stored
// mode the loader refuses would answer "ok" and leave the unit
// management-only. Each persisted file here is reloaded by the loader, and
// a mode the loader would refuse is never written.

#include <brovand/config/load.hpp>
#include <brovand_api/routes/autotuner/tuner_target.hpp>

#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using brovand_autotuner::config::TunerMode;
using brovand_common::sim::TempRoot;

constexpr std::string_view CONFIG = "/data/brovand.toml";
constexpr std::string_view SEED = "[pool]\nurl = \"stratum+tcp://a.example:3333\"\nworker = \"w\"\n";

TEST(TunerTargetReload, EveryPersistedModeLoads) {
    TempRoot tmp;
    tmp.write(CONFIG, SEED);
    const std::vector<TunerMode> modes = {
        TunerMode::PowerTarget{1200},      TunerMode::Performance{},
        TunerMode::HashrateTarget{95.5},   TunerMode::Manual{500, 13000},
        TunerMode::Efficiency{},           TunerMode::Heater{4000},
        TunerMode::Heater{1},              TunerMode::PowerTarget{1800},
    };
    for (const TunerMode& mode : modes) {
        SCOPED_TRACE(brovand_autotuner::config::debug(mode));
        ASSERT_TRUE(brovand_api::rest::persist_tuner_target(tmp.root(), mode).has_value());
        auto loaded = brovand::config::load(tmp.root(), CONFIG);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().display_chain();
        ASSERT_TRUE(loaded->autotuner.tuner_mode.has_value());
        EXPECT_EQ(*loaded->autotuner.tuner_mode, mode);
    }
    const std::string file = tmp.read(CONFIG);
    // Heater 1 BTU/h is 1 W, never 0; performance kept the earlier numbers.
    EXPECT_NE(file.find("target_watts = 1800"), std::string::npos) << file;
}

TEST(TunerTargetReload, ModesTheLoaderRefusesAreNeverWritten) {
    TempRoot tmp;
    tmp.write(CONFIG, SEED);
    for (const TunerMode& mode : std::vector<TunerMode>{TunerMode::PowerTarget{0}, TunerMode::PowerTarget{6000},
                                                        TunerMode::Heater{0}, TunerMode::Manual{0, 13000}}) {
        SCOPED_TRACE(brovand_autotuner::config::debug(mode));
        const auto persisted = brovand_api::rest::persist_tuner_target(tmp.root(), mode);
        ASSERT_FALSE(persisted.has_value());
        EXPECT_EQ(persisted.error(), brovand_autotuner::config::validate_tuner_mode(mode).error());
        EXPECT_EQ(tmp.read(CONFIG), SEED);
    }
    EXPECT_EQ(brovand_api::rest::persist_tuner_target(tmp.root(), TunerMode::PowerTarget{6000}).error(),
              "autotuner.tuner_mode power target (6000) must be in [1, 1800]");
}

}  // namespace
