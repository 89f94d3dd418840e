#include <brovand_api/state.hpp>

#include <brovand_hal/hw_clock.hpp>

namespace brovand_api {

std::unique_lock<std::mutex> PsuApiSlot::take_turn(brovand_hal::HwClock& clock) {
    // Polled rather than a timed lock, whose wait would run on real time.
    constexpr auto POLL = std::chrono::milliseconds(10);
    std::unique_lock turn(gate, std::try_to_lock);
    const auto until = clock.now() + TURN_WAIT;
    while (!turn.owns_lock() && clock.now() < until) {
        clock.sleep(POLL);
        (void)turn.try_lock();
    }
    return turn;
}

}  // namespace brovand_api
