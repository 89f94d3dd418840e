#include <brovand_silicon_profiles/energize_gate.hpp>
#include <brovand_silicon_profiles/registry.hpp>

#include <brovand_common/sim/env_override.hpp>

#include <gtest/gtest.h>

namespace {

using namespace brovand_silicon_profiles::energize_gate;
using brovand_common::sim::EnvOverride;
using Kind = HashboardSku::Kind;

TEST(PvtSku, Table) {
    using brovand_silicon_profiles::registry::parse_pvt_sku;
    const std::pair<std::string_view, int> cases[] = {
        {"BHB42601", 0},  {"BHB42603", 1},  {"BHB42621", 2},  {"BHB42641", 3},  {"BHB42631", 4},
        {"BHB42632", 5},  {"BHB42651", 6},  {"BHB42801", 7},  {"BHB42811", 8},  {"BHB42821", 9},
        {"BHB42831", 10}, {"BHB42803", 11}, {"BHB42611", 12}, {"BHB42701", 13}, {"BHB42841", 14},
        {"bhb42601", 15}, {"BHB42601 ", 15}, {"BHB56902", 15}, {"", 15},
    };
    for (const auto& [text, index] : cases) EXPECT_EQ(parse_pvt_sku(text), index) << text;
}

TEST(EnergizeGate, NoProbesAndDroppedChains) {
    for (bool strict : {false, true}) {
        for (bool ignore : {false, true}) {
            auto v = evaluate({}, strict, ignore);
            ASSERT_TRUE(v.has_value());
            EXPECT_TRUE(v->accepted.empty());
            EXPECT_TRUE(v->refusals.empty());
        }
    }
    EXPECT_EQ(format_probes({}), "");

    const EnergizeProbe probes[] = {Identified{HashboardSku(Kind::Bhb42601), 0, 7}, BlankEeprom{1},
                                    EepromUnreadable{2}};
    auto v = evaluate(probes, true, false);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->accepted.size(), 1U);
    EXPECT_EQ(v->accepted[0].chain, 0);
    EXPECT_TRUE(v->refusals.empty());
}

TEST(EnergizeGate, TimeoutsAndMalformedPreamble) {
    const EnergizeProbe timeout[] = {EepromReadinessTimeout{1}};
    auto strict = evaluate(timeout, true, false);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(format_probes(strict.error()), "chain=1 reason=eeprom-readiness-timeout");
    auto ignored = evaluate(timeout, true, true);
    ASSERT_TRUE(ignored.has_value());
    EXPECT_TRUE(ignored->refusals.empty());

    const EnergizeProbe malformed[] = {MalformedPreamble{{0x04, 0x12}, 0}, MalformedPreamble{{0xAB, 0x0F}, 2}};
    auto lenient = evaluate(malformed, false, true);
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(format_probes(lenient->refusals),
              "chain=0 reason=malformed-preamble evidence=[0x04 0x12]; "
              "chain=2 reason=malformed-preamble evidence=[0xAB 0x0F]");
}

TEST(EnergizeGate, MixedPairsBySignature) {
    const EnergizeProbe mixed[] = {Identified{HashboardSku(Kind::Bhb42601), 0, 0xA},
                                   Identified{HashboardSku(Kind::Bhb56902), 2, 0xB}};
    auto v = evaluate(mixed, false, false);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->accepted.size(), 2U);
    EXPECT_EQ(format_probes(v->refusals),
              "chain=0 reason=mixed-sku local=BHB42601 other_chain=2 other=BHB56902; "
              "chain=2 reason=mixed-sku local=BHB56902 other_chain=0 other=BHB42601");
    auto strict = evaluate(mixed, true, false);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().size(), 2U);

    // Equal signatures never mix, whatever the SKUs.
    const EnergizeProbe same[] = {Identified{HashboardSku(Kind::Bhb42601), 0, 5},
                                  Identified{HashboardSku::bhb_s9(3), 1, 5}};
    auto quiet = evaluate(same, true, false);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->refusals.empty());

    // Three pairwise different boards: n(n-1) refusals, per-probe refusals first.
    const EnergizeProbe three[] = {Identified{HashboardSku::bhb_s9(0), 0, 1}, EepromReadinessTimeout{5},
                                   Identified{HashboardSku(Kind::BhbS17), 1, 2},
                                   Identified{HashboardSku(Kind::BhbT15), 2, 3}};
    auto all = evaluate(three, false, false);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->refusals.size(), 7U);
    EXPECT_EQ(refusal_text(all->refusals[0]), "chain=5 reason=eeprom-readiness-timeout");
    EXPECT_EQ(refusal_text(all->refusals[1]), "chain=0 reason=mixed-sku local=BHB-S9 other_chain=1 other=BHB-S17");
    EXPECT_EQ(refusal_text(all->refusals[6]), "chain=2 reason=mixed-sku local=BHB-T15 other_chain=1 other=BHB-S17");
}

TEST(EnergizeGate, ProfileBindFailPrints) {
    const EnergizeRefusal r[] = {refusal::ProfileBindFail{3, {0x00, 0xFF}}};
    EXPECT_EQ(format_probes(r), "chain=3 reason=profile-bind-fail evidence=[0x00 0xFF]");
}

TEST(EnergizeGate, Switches) {
    const std::pair<std::string, bool> cases[] = {
        {"1", true},   {"true", true}, {"TRUE", true}, {"True", true},     {"1 ", false}, {" 1", false},
        {"yes", false}, {"on", false},  {"2", false},   {"", false},        {"\xff", false},
    };
    for (const auto& [value, on] : cases) {
        EnvOverride strict("BROVA_AM2_STRICT_SKU_REFUSE", value);
        EnvOverride degraded("BROVA_AM2_ACCEPT_DEGRADED_HARDWARE", value);
        EXPECT_EQ(strict_sku_refuse_enabled(), on) << value;
        EXPECT_EQ(accept_degraded_hardware_enabled(), on) << value;
    }
    auto strict = EnvOverride::unset("BROVA_AM2_STRICT_SKU_REFUSE");
    auto degraded = EnvOverride::unset("BROVA_AM2_ACCEPT_DEGRADED_HARDWARE");
    EXPECT_FALSE(strict_sku_refuse_enabled());
    EXPECT_FALSE(accept_degraded_hardware_enabled());
}

}  // namespace
