/*
 * Decodes a small TOML table into a struct holding a secret string, then checks that the secret
 * compares and exposes as plain text while formatting, streaming and gtest's own printer show a
 * mask. A second table with a wrong type checks the error text.
 */
#include <brovand_common/secret.hpp>
#include <brovand_common/toml.hpp>

#include <gtest/gtest.h>
#include <sstream>

namespace {

struct Creds {
    std::string user;
    brovand_common::SecretString password;
};

// The argument carries a type and no data; argument-dependent lookup also searches the namespaces
// of template arguments, so an unqualified call with this tag can find the overload here.
const brovand_common::decode::RecordSpec<Creds>& decode_spec(std::type_identity<Creds>) {
    namespace d = brovand_common::decode;
    static const d::RecordSpec<Creds> spec = d::record<Creds>(
        "Creds", d::UnknownKeys::Refuse,
        {d::field<&Creds::user>("user", d::Need::Default), d::field<&Creds::password>("password", d::Need::Default)});
    return spec;
}

}  // namespace

TEST(SecretString, ReadsLikeTextButNeverPrints) {
    auto root = brovand_common::toml::parse("user = \"u\"\npassword = \"hunter2\"\n");
    ASSERT_TRUE(root);
    auto creds = brovand_common::decode::read<Creds>({}, *root);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->password, "hunter2");
    EXPECT_EQ(creds->password.expose(), "hunter2");
    EXPECT_EQ(fmt::format("{}", creds->password), "***");
    std::ostringstream os;
    os << creds->password;
    EXPECT_EQ(os.str(), "***");
    EXPECT_EQ(testing::PrintToString(creds->password), "***");
    EXPECT_EQ(fmt::format("{}", brovand_common::SecretString()), "");

    auto bad = brovand_common::toml::parse("password = 5\n");
    ASSERT_TRUE(bad);
    auto err = brovand_common::decode::read<Creds>({}, *bad);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "invalid type: integer `5`, expected a string");
}
