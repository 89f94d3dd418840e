#include <brovand_common/error.hpp>

#include <cerrno>
#include <gtest/gtest.h>

using brovand_common::Error;

TEST(Error, ChainDisplayAndReport) {
    Error os = Error::from_errno(ENOENT);
    EXPECT_EQ(os.message(), "No such file or directory (os error 2)");
    Error e = std::move(os).context("/etc/brovand.toml").context("failed to read config file");
    EXPECT_EQ(e.display_chain(), "failed to read config file: /etc/brovand.toml: No such file or directory (os error 2)");

    EXPECT_EQ(Error("outer").report(), "outer");
    EXPECT_EQ(Error("inner").context("outer").report(), "outer\n\nCaused by:\n    inner");
    EXPECT_EQ(Error("c").context("b").context("a").report(), "a\n\nCaused by:\n    0: b\n    1: c");
}
