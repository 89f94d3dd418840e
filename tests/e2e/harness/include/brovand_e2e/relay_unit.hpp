#pragma once
// The relay mode's unit: no hash boards of ours, another firmware's miner
// (bosminer) on the same host pointed at the relay, its cgminer API answering
// summaries on loopback and its process under a fake "/proc", and the pool
// upstream. brovand-sim runs the daemon with --stratum-proxy over it.
//
// The miner is the project's own Stratum V1 client with a CPU nonce search:
// every second (or `share-interval-ms=<ms>`) it hashes the newest job until a share meets the pool's
// difficulty and submits it through the relay. Every device opener of the
// unit counts the opens it is asked for and refuses them: the relay touches
// no hardware.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_e2e {

// brovand-sim --unit relay: prints "sim: relay listen 127.0.0.1:<p>", then
// "sim: miner_submits=<n> pool_accepted=<n> bosminer_alive=<b>" every 5 s
// (shares the miner sent; submits whose header, rebuilt by the pool from
// what reached it, meets the pool's difficulty; the relay's runtime-health
// view of the miner);
// after `seconds` (or on SIGTERM) the daemon stops through its signal path
// and the last line is "sim: safe device_opens=<n>". Fault
// `miner-api-down=<s>`: the miner's API stops accepting connections after s
// seconds. Option `share-interval-ms=<ms>` (given as a fault): the miner
// submits a share each ms milliseconds instead of each second. The exit status: 0 when the run ended cleanly and nothing opened
// a device. The daemon's HTTP API listens on `http_port` (0: any free port).
[[nodiscard]] int run_relay_sim(const std::vector<std::string>& faults, std::optional<std::uint64_t> seconds,
                                const std::string& root_dir, const std::string& trace, std::uint16_t http_port = 0);

}  // namespace brovand_e2e
