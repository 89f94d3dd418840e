/*
 * Checks how TunerError values read as text and what they carry. A table pairs errors with their
 * exact messages, and a second test covers the numbers of the kinds, the payload accessors and
 * comparison.
 */
#include <brovand_autotuner/error.hpp>

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brovand_autotuner {
namespace {

TEST(TunerErrorTest, DisplayTexts) {
    struct Case {
        TunerError error;
        std::string text;
    };
    const Case cases[] = {
        {TunerError::asic(brovand_asic::AsicError::unknown_chip(0x1234)), "ASIC error: unknown chip ID: 0x1234"},
        {TunerError::profile_io(ENOENT), "profile I/O error: No such file or directory (os error 2)"},
        {TunerError::profile_io_text("stream did not contain valid UTF-8"),
         "profile I/O error: stream did not contain valid UTF-8"},
        {TunerError::profile_parse("duplicate field `grade` at line 3 column 9"),
         "profile parse error: duplicate field `grade` at line 3 column 9"},
        {TunerError::stats_timeout(30), "stats timeout: no chip data received in 30s"},
        {TunerError::config("state parse error: missing field `version`"),
         "config error: state parse error: missing field `version`"},
        {TunerError::chain_unavailable(7), "chain 7 not available for tuning"},
        {TunerError::outside_pvt_envelope({700, 13000, "BHB42601", 400, 650, 12000, 14500}),
         "(700 MHz, 13000 mV) outside PVT envelope for SKU BHB42601 (valid: 400-650 MHz @ 12000-14500 mV)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The member function and the fmt formatter are separate ways to the text, so both are
        // held to the same string.
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

TEST(TunerErrorTest, VariantsKeepDeclarationOrderAndPayloads) {
    // Pinned as numbers, because inserting or reordering a kind would shift them. The 6 also fixes
    // that six values come before OutsidePvtEnvelope.
    EXPECT_EQ(static_cast<int>(TunerError::Kind::Asic), 0);
    EXPECT_EQ(static_cast<int>(TunerError::Kind::ProfileIo), 1);
    EXPECT_EQ(static_cast<int>(TunerError::Kind::ProfileParse), 2);
    EXPECT_EQ(static_cast<int>(TunerError::Kind::OutsidePvtEnvelope), 6);

    const TunerError io = TunerError::profile_io(EACCES);
    EXPECT_EQ(io.kind(), TunerError::Kind::ProfileIo);
    EXPECT_EQ(io.errnum(), EACCES);
    // 200 is above 127, so an id that passed through a signed 8-bit type would come back negative.
    EXPECT_EQ(TunerError::chain_unavailable(200).chain_id(), 200);
    // Same kind, different text: equality has to look at the payload too.
    EXPECT_NE(TunerError::config("a"), TunerError::config("b"));
}

}  // namespace
}  // namespace brovand_autotuner
