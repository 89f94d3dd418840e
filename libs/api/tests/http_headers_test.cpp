#include <brovand_api/http/types.hpp>

#include <gtest/gtest.h>

namespace {

namespace http = brovand_api::http;

TEST(ApiHeaders, LookUpSetAndRemoveFoldCase) {
    http::Headers headers;
    headers.add("Host", "a");
    headers.add("CONTENT-TYPE", "text/plain");
    headers.add("X-Forwarded-For", "10.0.0.1");
    EXPECT_EQ(headers.get("host"), "a");
    EXPECT_EQ(headers.get("content-type"), "text/plain");
    EXPECT_EQ(headers.get("x-forwarded-for"), "10.0.0.1");
    EXPECT_FALSE(headers.get("x-forwarded-fo").has_value());
    EXPECT_FALSE(headers.get("x-forwarded-fox").has_value());
    headers.set("content-type", "application/json");
    EXPECT_EQ(headers.get("Content-Type"), "application/json");
    headers.remove("HOST");
    EXPECT_FALSE(headers.contains("host"));
    EXPECT_EQ(headers.fields().size(), 2u);
}

}  // namespace
