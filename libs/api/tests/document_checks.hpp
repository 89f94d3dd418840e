#pragma once
// Checks of the read-only reference documents' bytes: compact, equal to a
// golden file, and (for the generic-value documents) every object's keys in
// byte order at every depth.

#include "route_call_fixture.hpp"

#include <brovand_common/json.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace brovand_api::test {

// The golden file `rel` (below the test data folder) with its layout white
// space dropped: the bytes of the compact answer, keys in the file's order.
inline std::string golden_document(const std::string& rel) {
    std::ifstream in(brovand_common::sim::test_data_path(rel));
    EXPECT_TRUE(in) << rel;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string laid_out = text.str();
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < laid_out.size(); ++i) {
        const char c = laid_out[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < laid_out.size()) {
                out += laid_out[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out += c;
        }
    }
    return out;
}

// The body read back in its own key order and written again compactly by
// our writer: equal to the body when it had no whitespace and its numbers in
// the writer's forms.
inline ::testing::AssertionResult rewrites_identically(std::string_view body) {
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << body;
    const std::string again = brovand_common::json::to_string(parsed);
    if (again != body) return ::testing::AssertionFailure() << "rewritten:\n" << again << "\nbody:\n" << body;
    return ::testing::AssertionSuccess();
}

// The first object (by path) whose keys are out of byte order; "" when all
// are in order.
inline std::string unsorted_object(const nlohmann::ordered_json& v, const std::string& at = "$") {
    if (v.is_object()) {
        const std::string* previous = nullptr;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (previous != nullptr && !(*previous < it.key())) return at + "." + it.key();
            previous = &it.key();
            std::string inner = unsorted_object(it.value(), at + "." + it.key());
            if (!inner.empty()) return inner;
        }
    } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            std::string inner = unsorted_object(v[i], at + "[" + std::to_string(i) + "]");
            if (!inner.empty()) return inner;
        }
    }
    return {};
}

inline ::testing::AssertionResult keys_sorted_everywhere(std::string_view body) {
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return ::testing::AssertionFailure() << "not JSON";
    const std::string where = unsorted_object(parsed);
    if (!where.empty()) return ::testing::AssertionFailure() << "keys out of order at " << where;
    return ::testing::AssertionSuccess();
}

// The router over a temporary root, with the checks every document path
// must pass.
class DocumentRoutes : public RouteCallFixture {
protected:
    struct Golden {
        std::string path;
        std::string body;
    };
    void expect_goldens(const std::vector<Golden>& cases) {
        for (const Golden& c : cases) {
            SCOPED_TRACE(c.path);
            const http::Response r = get(c.path);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, c.body);
        }
    }

    // 200 "application/json", compact, and the same bytes on a second GET
    // and with a query string; the first answer's body.
    std::string stable_body(const std::string& path) {
        SCOPED_TRACE(path);
        const http::Response first = get(path);
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.headers.get("content-type").value_or(""), "application/json");
        EXPECT_EQ(get(path).body, first.body);
        EXPECT_EQ(get(path + (path.find('?') == std::string::npos ? "?x=1" : "&x=1")).body, first.body);
        EXPECT_TRUE(rewrites_identically(first.body));
        return first.body;
    }
};

}  // namespace brovand_api::test
