#pragma once
// How a route that takes the whole board down (the reboot) has the running
// mode switch its hash boards off first, the way a stop does, so that no
// rail is still live when the kernel goes away under it. The daemon installs
// one where a mode may have boards energised; elsewhere the slot stays null.

#include <brovand_common/runtime.hpp>

namespace brovand_api {

class BoardPowerDown {
public:
    BoardPowerDown() = default;
    virtual ~BoardPowerDown() = default;
    BoardPowerDown(const BoardPowerDown&) = delete;
    BoardPowerDown& operator=(const BoardPowerDown&) = delete;

    // Runs the mode's power-down sequence to its end. It logs its own
    // failures; the caller goes on either way.
    [[nodiscard]] virtual brovand_common::runtime::Task<void> power_down() = 0;
};

}  // namespace brovand_api
