#include <brovand_common/uuid.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using brovand_common::Uuid;

constexpr const char* CANONICAL = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ParsesEveryAcceptedFormAndRejectsNearMisses) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"67e5504410b1426f9247bb680e5fe0c8", true},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"", false},
        {"report", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", false},     // one digit short
        {"67e55044-10b1-426f-9247-bb680e5fe0c8a", false},   // one digit long
        {"67e55044-10b1-426f-9247-bb680e5fe0g8", false},    // not hex
        {"67e5504410b1-426f-9247-bb680e5fe0c8-", false},    // hyphen misplaced
        {"67e55044+10b1-426f-9247-bb680e5fe0c8", false},    // wrong separator
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},   // unbalanced brace
        {"{67e5504410b1426f9247bb680e5fe0c8}", false},      // braces need hyphens
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8x", false},
        {" 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
    };
    for (const auto& c : cases) {
        const auto parsed = Uuid::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (parsed && c.ok) {
            EXPECT_EQ(parsed->hyphenated(), CANONICAL) << c.text;
        }
    }
}

TEST(Uuid, TextFormsRoundTrip) {
    const auto u = Uuid::parse(CANONICAL);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->simple(), "67e5504410b1426f9247bb680e5fe0c8");
    EXPECT_EQ(u->bytes()[0], 0x67);
    EXPECT_EQ(u->bytes()[15], 0xc8);
    EXPECT_EQ(u->version(), 4U);
    EXPECT_TRUE(Uuid().is_nil());
    EXPECT_EQ(Uuid().hyphenated(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, NewV4SetsVersionAndVariantAndDiffers) {
    std::set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        const auto u = Uuid::new_v4();
        EXPECT_EQ(u.version(), 4U);
        EXPECT_EQ(u.bytes()[8] & 0xC0U, 0x80U);
        const auto text = u.hyphenated();
        EXPECT_EQ(Uuid::parse(text), u);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 64U);
}

}  // namespace
