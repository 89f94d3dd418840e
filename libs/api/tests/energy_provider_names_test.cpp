#include <brovand_api/routes/energy/solar_support.hpp>
#include <brovand_api/routes/energy/solar_provider.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using brovand_api::rest::SolarProvider;

constexpr std::string_view UNKNOWN_REASON =
    "Unknown solar provider. Use manual, victron, bridge, ecoflow, enphase, solaredge, or tesla.";

TEST(SolarProvider, ParsesNamesIntoStageAndLiveFlag) {
    struct Case {
        std::string_view name;
        std::string_view provider;
        std::string_view stage;
        bool live;
    };
    const Case cases[] = {
        {"manual", "manual", "live", true},       {"victron", "victron", "live", true},
        {"bridge", "bridge", "live", true},       {"enphase", "enphase", "live", true},
        {"solaredge", "solaredge", "live", true}, {" tesla ", "tesla", "live", true},
        {"ecoflow", "ecoflow", "limited", true},  {"Tesla", "Tesla", "unsupported", false},
        {"", "", "unsupported", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = SolarProvider::parse(c.name);
        EXPECT_EQ(s.provider, c.provider);
        EXPECT_EQ(s.stage, c.stage);
        EXPECT_EQ(s.live_backend, c.live);
        EXPECT_FALSE(s.recommended_provider.has_value());
        if (c.stage == "live") {
            EXPECT_FALSE(s.stage_reason.has_value());
            EXPECT_TRUE(s.accepted_payload_shapes.empty());
        }
        if (c.stage == "unsupported") {
            EXPECT_EQ(s.stage_reason, UNKNOWN_REASON);
        }
    }
}

TEST(SolarProvider, EcoflowCarriesItsShapesReasonAndScope) {
    const auto s = SolarProvider::parse("ecoflow");
    ASSERT_EQ(s.accepted_payload_shapes.size(), 3U);
    EXPECT_TRUE(s.accepted_payload_shapes[0].starts_with("bridge-contract: "));
    EXPECT_TRUE(s.accepted_payload_shapes[1].starts_with("site-summary: "));
    EXPECT_TRUE(s.accepted_payload_shapes[2].starts_with("power-summary: "));
    ASSERT_TRUE(s.stage_reason.has_value());
    EXPECT_TRUE(s.stage_reason->starts_with("EcoFlow support is intentionally narrow: "));
    ASSERT_TRUE(s.backend_scope.has_value());
    EXPECT_TRUE(s.backend_scope->ends_with("remain out of scope for this backend stage."));
}

// Schemes are case-sensitive and neither text is trimmed once the name is
// known.
TEST(SolarProvider, ClassifiesEndpointsIntoTransportWords) {
    struct Case {
        std::string_view provider;
        std::string_view endpoint;
        std::string_view word;
    };
    const Case cases[] = {
        {"victron", "http://gx/x", "http-json"},
        {"victron", "gx:1883", "mqtt"},
        {"victron", "ssl://gx", "mqtt"},
        {"tesla", "HTTPS://gw", "mqtt"},
        {"ecoflow", "wss://bridge", "ecoflow-mqtt-bridge"},
        {"ecoflow", "https://bridge", "ecoflow-http-bridge"},
        {"ecoflow", "ssl://bridge", "ecoflow-unsupported"},
        {"ecoflow", "", "ecoflow-unsupported"},
        {"manual", "", "manual"},
        {"nope", "http://x", "staged"},
        {" ecoflow", "mqtt://x", "mqtt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + std::string(c.endpoint));
        EXPECT_EQ(brovand_api::rest::classify_provider_endpoint(c.provider, c.endpoint), c.word);
    }
}

}  // namespace
