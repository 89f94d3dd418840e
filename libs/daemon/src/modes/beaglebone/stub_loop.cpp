/*
 * Polls the transport for response frames, counting and logging them without sending any work,
 * until cancellation is seen. Each pass bumps the shared loop counter, checks for cancellation,
 * empties one poll and, at least 30 seconds after the last report, logs the running totals.
 */
#include <brovand/modes/beaglebone/stub_loop.hpp>

#include <brovand/modes/beaglebone/events.hpp>

#include <chrono>

namespace brovand::am3_bb_mining {

namespace {
using namespace std::chrono_literals;
}  // namespace

void stub_loop(brovand_asic::bm1362::Bm1362UartTransport& transport, std::uint32_t total_chips,
               const brovand_common::sync::CancellationToken& cancel, std::atomic<std::uint64_t>& loop_counter,
               brovand_hal::HwClock& clock) {
    const std::size_t chains = transport.chain_count();
    events::stub_loop_started(chains, total_chips);
    const auto start = clock.now();
    auto last_report = start;
    std::uint64_t total = 0;
    std::uint64_t jobs = 0;
    std::uint64_t non_jobs = 0;
    auto whole_seconds = [](auto d) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    for (bool first = true;; first = false) {
        // The first pass polls without waiting. Later passes sleep first, so a cancellation raised
        // during the sleep is noticed once its 100 ms are over.
        if (!first) clock.sleep(100ms);
        loop_counter.fetch_add(1);
        if (cancel.is_cancelled()) {
            events::stub_loop_shutdown(whole_seconds(clock.now() - start), total, jobs, non_jobs);
            return;
        }
        for (const auto& r : transport.poll_responses()) {
            ++total;
            // Bit 7 of flags sorts the frames: 0x85 counts as a job response, 0x05 as a non-job
            // one.
            if ((r.flags & 0x80) != 0) {
                ++jobs;
            } else {
                ++non_jobs;
            }
            events::stub_nonce_frame(r.chain, r.job_id, r.small_core, r.flags, r.vbits, r.nonce);
        }
        const auto now = clock.now();
        if (now - last_report >= 30s) {
            events::stub_loop_alive(whole_seconds(now - start), total, jobs, non_jobs, chains);
            last_report = now;
        }
    }
}

}  // namespace brovand::am3_bb_mining
