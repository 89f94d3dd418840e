#pragma once
// A pool job's work as a BM1362 chain takes it on its UART: the serial,
// BeagleBone and hybrid serial loops all send this frame.

#include <cstdint>

#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand::modes {

// The 88-byte work frame of `work` under `job_id`. Inline: the loops build
// one per work sent.
[[nodiscard]] inline brovand_asic::drivers::bm1362::WorkFrame bm1362_work_frame(
    const brovand_stratum::work::StratumWork& work, std::uint8_t job_id) {
    brovand_asic::drivers::bm1362::Bm1362Job job;
    job.version = work.version;
    job.nbits = work.nbits();
    job.ntime = work.ntime();
    job.merkle_root = work.merkle_root;
    job.prev_block_hash = work.prev_hash;
    return brovand_asic::drivers::bm1362::encode_work_frame(job, job_id);
}

}  // namespace brovand::modes
