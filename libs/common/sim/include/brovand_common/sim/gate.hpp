#pragma once
// A latch a test opens to let threads it holds back (jobs on the blocking
// pool, say) go on.

#include <condition_variable>
#include <mutex>

namespace brovand_common::sim {

class Gate {
public:
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    // Blocks until open() was called.
    void pass() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

}  // namespace brovand_common::sim
