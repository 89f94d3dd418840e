#pragma once
// The GoogleTest death-test style for cases that end their process.

#include <cstdlib>

namespace brovand_common::sim {

// "threadsafe" runs each case in a fresh exec of the test program, so no other
// thread's state is copied into the child. Under qemu user mode the program
// cannot exec itself (the kernel does not know its format), so the cross runs
// set BROVAND_DEATH_TEST_STYLE=fast: a fork, which is sound there because
// GoogleTest runs the death-test suites first, before the cases that start
// threads.
inline const char* death_test_style() {
    const char* style = std::getenv("BROVAND_DEATH_TEST_STYLE");
    return style != nullptr && *style != '\0' ? style : "threadsafe";
}

}  // namespace brovand_common::sim
