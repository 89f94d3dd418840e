#include <brovand/modes/beaglebone/stub_loop.hpp>

#include "fields.hpp"

#include <chrono>

namespace brovand::am3_bb_mining {

namespace {
namespace blog = brovand_common::log;
using detail::TARGET;
using namespace std::chrono_literals;
}  // namespace

void stub_loop(brovand_asic::bm1362::Bm1362UartTransport& transport, std::uint32_t total_chips,
               const brovand_common::sync::CancellationToken& cancel, std::atomic<std::uint64_t>& loop_counter,
               brovand_hal::HwClock& clock) {
    const std::size_t chains = transport.chain_count();
    BROVAND_INFO(TARGET,
                 "am3-bb: BROVA_AM3_BB_STUB_LOOP — cold-boot complete, transport ready. This is the enum-only "
                 "diagnostic stub: no pool, no work dispatch. Idling; will log any nonce frames the chain returns from "
                 "residual state. Unset BROVA_AM3_BB_STUB_LOOP for the mining loop.",
                 blog::field("chains", chains), blog::field("total_chips", total_chips));
    const auto start = clock.now();
    auto last_report = start;
    std::uint64_t total = 0;
    std::uint64_t jobs = 0;
    std::uint64_t non_jobs = 0;
    auto whole_seconds = [](auto d) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    for (bool first = true;; first = false) {
        if (!first) clock.sleep(100ms);
        loop_counter.fetch_add(1);
        if (cancel.is_cancelled()) {
            BROVAND_INFO(TARGET, "am3-bb: shutdown requested — exiting stub loop",
                         blog::field("uptime_s", whole_seconds(clock.now() - start)),
                         blog::field("total_nonces", total), blog::field("job_response_nonces", jobs),
                         blog::field("non_job_frames", non_jobs));
            return;
        }
        for (const auto& r : transport.poll_responses()) {
            ++total;
            if ((r.flags & 0x80) != 0) {
                ++jobs;
            } else {
                ++non_jobs;
            }
            BROVAND_INFO(TARGET, "am3-bb: nonce frame received (stub loop — not submitted to any pool)",
                         blog::field("chain", r.chain), blog::field("job_id", r.job_id),
                         blog::field("small_core", r.small_core), detail::hex8_field("flags", r.flags),
                         blog::display("vbits", fmt::format("0x{:04X}", r.vbits)),
                         blog::display("nonce", fmt::format("0x{:08X}", r.nonce)));
        }
        const auto now = clock.now();
        if (now - last_report >= 30s) {
            BROVAND_INFO(TARGET, "am3-bb: stub loop alive (no pool, no work dispatch — BROVA_AM3_BB_STUB_LOOP set)",
                         blog::field("uptime_s", whole_seconds(now - start)), blog::field("total_nonces", total),
                         blog::field("job_response_nonces", jobs), blog::field("non_job_frames", non_jobs),
                         blog::field("chains", chains));
            last_report = now;
        }
    }
}

}  // namespace brovand::am3_bb_mining
