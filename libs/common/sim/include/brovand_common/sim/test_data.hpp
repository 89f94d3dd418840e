#pragma once
// Where a test binary finds its library's tests/data folder and the programs it
// starts. CTest passes both through the environment rather than as compile-time
// paths, so a test unit compiles the same in any checkout and a clean clone hits
// the compiler cache of the tree that built it first.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace brovand_common::sim {

// The value of a path variable CTest sets for the test; a run outside CTest
// without it stops at once with the name to set.
inline std::string test_path_from_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        std::fprintf(stderr, "%s is not set: run the tests through ctest or set it by hand\n", name);
        std::abort();
    }
    return v;
}

// `rel` under the library's tests/data folder.
inline std::string test_data_path(std::string_view rel) {
    std::string p = test_path_from_env("BROVAND_TEST_DATA_DIR");
    p += '/';
    p += rel;
    return p;
}

}  // namespace brovand_common::sim
