#pragma once
// A stand-in for a bring-up thread (an init heartbeat, say): it runs until
// asked to stop, without sleeping, and says when it has stopped.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace brovand::daemon::test {

inline std::jthread parked_thread(std::shared_ptr<std::atomic<bool>> stopped) {
    return std::jthread([stopped](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        (void)cv.wait(lock, stop, [] { return false; });
        stopped->store(true);
    });
}

}  // namespace brovand::daemon::test
