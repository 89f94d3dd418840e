#pragma once
// Sanitizer reports of a test's child processes. A child's report would
// otherwise go to its stderr, where a process that ends at once can cut it
// short and where no assertion reads it. Each child writes its reports to
// files of its own instead, and the test fails on any once the child has
// ended.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_e2e {

class ChildReports {
public:
    // Reports go under BROVAND_SANITIZER_REPORTS (scripts/test fails on any
    // file left there), else under the test's temporary directory.
    ChildReports() {
        static std::atomic<unsigned> next{0};
        const char* dir = std::getenv("BROVAND_SANITIZER_REPORTS");
        std::filesystem::path base =
            (dir != nullptr && *dir == '/') ? std::filesystem::path(dir) : std::filesystem::path(testing::TempDir());
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
        std::string name = "child";
        if (const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info()) {
            name = std::string(test->test_suite_name()) + "." + test->name();
            std::replace(name.begin(), name.end(), '/', '_');
        }
        m_prefix = (base / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++))).string();
    }

    // The environment entries a child runs with: the test's own sanitizer
    // options, with the reports sent to this child's files. Replaces any
    // entry of the same name in `env`.
    void apply(std::vector<std::string>& env) const {
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const std::string key = std::string(name) + "=";
            std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
            const char* own = std::getenv(name);
            std::string value = own != nullptr ? own : "";
            if (!value.empty()) value += ':';
            env.push_back(key + value + "log_path=" + m_prefix);
        }
    }

    // After the child has ended: fails the running test with each report
    // it wrote (and keeps the file for scripts/test's summary).
    void expect_none() const {
        const std::filesystem::path prefix(m_prefix);
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(prefix.parent_path(), ec)) {
            const std::string file = entry.path().filename().string();
            if (!file.starts_with(prefix.filename().string() + ".")) continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            ADD_FAILURE() << "sanitizer report from a child process (" << entry.path().string() << "):\n"
                          << text.str();
        }
    }

private:
    std::string m_prefix;
};

}  // namespace brovand_e2e
