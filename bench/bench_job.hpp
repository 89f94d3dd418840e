#pragma once
// The pool job the chain-loop benchmarks build their work from: a typical
// coinbase and a twelve-deep merkle branch, so `build_work` costs what it
// does on a live pool.

#include <brovand_stratum/work.hpp>

#include <cstdint>

namespace bench_job {

inline brovand_stratum::work::StratumJob typical(std::uint32_t version_mask = 0) {
    brovand_stratum::work::StratumJob job;
    job.job_id = "bench-job";
    job.prev_hash.fill(0x33);
    job.target.fill(0x0F);
    job.version = 0x20000000;
    job.version_mask = version_mask;
    job.nbits = 0x1703A30C;
    job.ntime = 0x66000000;
    job.extranonce1 = {0x06, 0x07, 0x08, 0x09};
    job.extranonce2_size = 4;
    job.coinbase1.assign(60, 0x01);
    job.coinbase2.assign(80, 0x02);
    job.merkle_branches.assign(12, brovand_stratum::work::Bytes32{});
    job.clean_jobs = true;
    return job;
}

}  // namespace bench_job
