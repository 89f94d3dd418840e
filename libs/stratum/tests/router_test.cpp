#include <brovand_stratum/router.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using brovand_stratum::router::PoolUrlFamily;
using brovand_stratum::router::validate_pool_url;

constexpr std::string_view V1_SCHEME_TEXT =
    "unsupported scheme; use stratum+tcp://host:port, stratum+tls://host:port, or stratum+ssl://host:port";
constexpr std::string_view SV2_SCHEME_TEXT = "unsupported scheme; use stratum2+tcp://host:port or sv2+tcp://host:port";

TEST(PoolUrl, RefusesBlankWhiteSpaceAndForeignSchemes) {
    struct Case {
        std::string url;
        PoolUrlFamily family;
        std::optional<std::string_view> error;  // none: accepted
    };
    const Case cases[] = {
        {"stratum+tcp://pool1:3333", PoolUrlFamily::V1, std::nullopt},
        {"stratum+tls://pool1:3333", PoolUrlFamily::V1, std::nullopt},
        {"stratum+ssl://pool1:3333", PoolUrlFamily::V1, std::nullopt},
        {"stratum2+tcp://pool1:3336", PoolUrlFamily::Sv2, std::nullopt},
        {"sv2+tcp://pool1:3336", PoolUrlFamily::Sv2, std::nullopt},
        {"", PoolUrlFamily::V1, "URL is empty"},
        {"   ", PoolUrlFamily::Sv2, "URL is empty"},
        {" stratum+tcp://pool1:3333", PoolUrlFamily::V1, "URL must not contain leading or trailing whitespace"},
        {"stratum+tcp://pool1:3333\n", PoolUrlFamily::V1, "URL must not contain leading or trailing whitespace"},
        {"stratum+tcp://pool1 :3333", PoolUrlFamily::V1, "URL contains embedded whitespace"},
        // U+00A0 no-break space inside the host.
        {"stratum+tcp://po\xC2\xA0ol1:3333", PoolUrlFamily::V1, "URL contains embedded whitespace"},
        // A zero-width space is not white space, so only the scheme decides.
        {"sv2+tcp://po\xE2\x80\x8Bol1:3336", PoolUrlFamily::Sv2, std::nullopt},
        {"STRATUM+TCP://pool1:3333", PoolUrlFamily::V1, V1_SCHEME_TEXT},
        {"tcp://pool1:3333", PoolUrlFamily::V1, V1_SCHEME_TEXT},
        {"sv2+tcp://pool1:3336", PoolUrlFamily::V1, V1_SCHEME_TEXT},
        {"stratum+tcp://pool1:3333", PoolUrlFamily::Sv2, SV2_SCHEME_TEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto result = validate_pool_url(c.url, c.family);
        if (!c.error) {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(result->sv2, c.family == PoolUrlFamily::Sv2);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), *c.error);
        }
    }
}

}  // namespace
