/*
 * Checks the bearer-token gate against files in a temporary root. A marker path switches the gate
 * on; the token then comes from one of two files, and the call's authorization entry has to match
 * it. Marker and tokens are looked up again on each call, so the tests change the files between
 * calls and expect the next verdict to follow.
 */
#include <brovand_api_grpc/gate.hpp>

#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace grpc = brovand_api_grpc;
using brovand_common::sim::TempRoot;

const std::string NOT_PROVISIONED(grpc::TOKEN_NOT_PROVISIONED);
const std::string REQUIRED(grpc::TOKEN_REQUIRED);

// Gives "pass" or the refusal's message, and checks on the way that a refusal carries code 16.
// With nullopt the call has no authorization entry at all, which is not the same as an empty one.
std::string verdict(const TempRoot& tree, std::optional<std::string> authorization) {
    grpc::Metadata metadata{{"content-type", "application/grpc"}};
    if (authorization) metadata.emplace_back("authorization", *authorization);
    auto refused = grpc::bearer_auth_interceptor(tree.root(), metadata);
    if (!refused) return "pass";
    EXPECT_EQ(refused->code, 16);
    return refused->message;
}

TEST(GrpcGate, WithoutTheMarkerEveryCallPasses) {
    TempRoot tree;
    // A token file alone doesn't switch the gate on: even a wrong token passes below.
    tree.write("/run/brovaos/grpc_token", "tok");
    for (auto value : {std::optional<std::string>{}, std::optional<std::string>{"Bearer nope"},
                       std::optional<std::string>{"Bearer tok"}}) {
        EXPECT_EQ(verdict(tree, value), "pass");
    }
}

TEST(GrpcGate, OnAReleaseImageOnlyTheProvisionedTokenPasses) {
    TempRoot tree;
    // The marker is empty: its existence counts, not its content.
    tree.write("/etc/brovaos/release-image", "");
    EXPECT_EQ(verdict(tree, "Bearer anything"), NOT_PROVISIONED);
    // Nothing but whitespace counts as no token, so the answer is still "not provisioned" rather
    // than "required".
    tree.write("/run/brovaos/grpc_token", " \n\t");
    EXPECT_EQ(verdict(tree, "Bearer anything"), NOT_PROVISIONED);

    tree.write("/run/brovaos/grpc_token", "s3cret\n");
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    };
    // Blanks around the token are dropped, and so is the newline at the end of the file. The
    // scheme must be spelled "Bearer" with a space after it. A token one character short or one
    // too long fails, as do values with bytes outside printable ASCII.
    const Case cases[] = {
        {"Bearer s3cret", "pass"},
        {"Bearer   s3cret  ", "pass"},
        {"Bearer s3cret\t", "pass"},
        {std::nullopt, REQUIRED},
        {"bearer s3cret", REQUIRED},
        {"Bearers3cret", REQUIRED},
        {"Bearer ", REQUIRED},
        {"Bearer s3cre", REQUIRED},
        {"Bearer s3crett", REQUIRED},
        {"Bearer s3cret\x7f", REQUIRED},
        {"Bearer s3cr\xc3\xa9t", REQUIRED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<none>"));
        EXPECT_EQ(verdict(tree, c.value), c.expected);
    }
}

TEST(GrpcGate, TheSecondTokenFileCountsOnlyWhenTheFirstGivesNone) {
    TempRoot tree;
    tree.mkdir("/etc/brovaos/release-image");  // a directory is a marker too
    tree.write("/data/brova/grpc_token", "persisted");
    EXPECT_EQ(verdict(tree, "Bearer persisted"), "pass");
    // A first file that can't be used as text is passed over, and the second file still supplies
    // the token.
    tree.write("/run/brovaos/grpc_token", std::string("\xff\xfe", 2));  // not UTF-8
    EXPECT_EQ(verdict(tree, "Bearer persisted"), "pass");
    // Rotated while running: the next call sees the new token.
    tree.write("/run/brovaos/grpc_token", "volatile");
    // Once the first file gives a token, the one in the second file stops working; the two are not
    // accepted side by side.
    EXPECT_EQ(verdict(tree, "Bearer persisted"), REQUIRED);
    EXPECT_EQ(verdict(tree, "Bearer volatile"), "pass");
    // The marker removed: open again.
    std::filesystem::remove(tree.path("/etc/brovaos/release-image"));
    EXPECT_EQ(verdict(tree, std::nullopt), "pass");
}

TEST(GrpcGate, OnlyTheFirstAuthorizationEntryCounts) {
    TempRoot tree;
    tree.write("/etc/brovaos/release-image", "");
    tree.write("/run/brovaos/grpc_token", "tok");
    grpc::Metadata metadata{{"authorization", "Bearer bad"}, {"authorization", "Bearer tok"}};
    // A valid entry in second place doesn't help: the gate doesn't search on for one that matches.
    // Swapped, the same two entries pass.
    EXPECT_TRUE(grpc::bearer_auth_interceptor(tree.root(), metadata).has_value());
    std::swap(metadata[0], metadata[1]);
    EXPECT_FALSE(grpc::bearer_auth_interceptor(tree.root(), metadata).has_value());
}

}  // namespace
