#pragma once
// A hash chain at the far end of a pseudo-terminal. The pty's slave is
// linked at rooted device paths ("/dev/ttyS1" under a TempRoot), so the code
// under test opens it like the board's UART; the peer holds the master.
//
// The peer checks every command frame it receives (length and CRC-5, bad
// ones counted) and answers good commands through a ChainReplyScript, one
// line write per scripted piece. Tests also inject bytes directly (garbage,
// false or split preambles), keep the line silent, or let a background
// thread babble without end.
//
// Without start() nothing happens behind the test's back: pump() processes
// what has arrived. With start() a thread does that continuously.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/chain_script.hpp>

namespace brovand_hal::sim {

class ChainPtyPeer {
public:
    // Opens a pty pair (raw line) and links its slave at `device` under the
    // temp root.
    [[nodiscard]] static std::unique_ptr<ChainPtyPeer> create(const brovand_common::sim::TempRoot& temp,
                                                              std::string_view device = "/dev/ttyS1");
    ~ChainPtyPeer();
    ChainPtyPeer(const ChainPtyPeer&) = delete;
    ChainPtyPeer& operator=(const ChainPtyPeer&) = delete;

    // Links the same slave at another rooted path.
    void link(std::string_view device) const;
    [[nodiscard]] const std::string& slave_path() const { return m_slave_path; }
    // The peer's own descriptor on the slave: the line settings the host
    // made are read through it.
    [[nodiscard]] int line_fd() const { return m_slave; }

    void set_script(std::shared_ptr<ChainReplyScript> script);
    // Writes `bytes` to the chain side as one write; while bytes are held,
    // queues them behind those instead, and holds what a full line does not
    // take (as offer()).
    void inject(std::span<const std::uint8_t> bytes);
    // Writes what the line takes now and holds the rest, in order, for the
    // next pump(), offer() or inject(). Nothing the peer sends waits on a
    // full line: a chain answering from inside the host's own clock would
    // wait on the thread that reads it.
    void offer(std::span<const std::uint8_t> bytes);
    // Bytes offered and not yet on the line.
    [[nodiscard]] std::size_t held() const;

    // Reads what the host sent so far, checks frames and answers them.
    void pump();
    // Every byte received from the host (after pump()).
    [[nodiscard]] Bytes received() const;
    // Every byte written towards the host while recording (off by default:
    // a babbling line never ends).
    void record_sent(bool on);
    [[nodiscard]] Bytes sent() const;
    [[nodiscard]] int good_frames() const;
    [[nodiscard]] int bad_frames() const;
    // Bytes queued towards the host and not yet read by it.
    [[nodiscard]] int unread_by_host() const;

    // Background pumping; with `babble` the thread keeps the host's input
    // queue topped up with garbage (no preamble) until stop().
    void start(bool babble = false);
    void stop();

    // The descriptor number the code under test holds on the slave, found
    // through /proc/self/fd (-1 when none), for fault fixtures.
    [[nodiscard]] int find_host_fd() const;

private:
    ChainPtyPeer(const brovand_common::sim::TempRoot& temp, int master, int slave, std::string slave_path);
    void pump_locked();
    [[nodiscard]] std::ptrdiff_t write_some(std::span<const std::uint8_t> bytes) const;
    void send_locked(std::span<const std::uint8_t> bytes);
    void hold_locked(std::span<const std::uint8_t> bytes);
    void flush_held_locked();

    const brovand_common::sim::TempRoot& m_temp;
    int m_master;
    int m_slave;  // held so the line stays up and its queue can be measured
    std::string m_slave_path;
    mutable std::mutex m_mutex;
    std::shared_ptr<ChainReplyScript> m_script;
    CommandFrameChecker m_checker;
    Bytes m_received;
    bool m_record_sent = false;
    Bytes m_sent;
    Bytes m_held;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

}  // namespace brovand_hal::sim
