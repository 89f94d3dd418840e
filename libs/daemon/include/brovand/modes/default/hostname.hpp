#pragma once
// The host name the management API stores in [general].hostname takes effect
// at the daemon's start: "/etc/hostname" is rewritten and the running system
// renamed with `hostname`, through the run's command runner.

#include <brovand_common/fs.hpp>
#include <brovand_common/process.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace brovand::daemon {

enum class HostnameOutcome : std::uint8_t {
    // The configured name is the built-in default: the system keeps its own.
    Default,
    // "/etc/hostname" already holds the name.
    Unchanged,
    // Not a valid host name (the API's rules): nothing is touched.
    Invalid,
    // "/etc/hostname" could not be written: the running name is left alone.
    WriteFailed,
    // Written, but `hostname` did not run or failed: the name holds from the
    // next boot.
    Saved,
    Applied,
};

// Applies `configured` as described above; logs what it did. Blocking.
HostnameOutcome apply_configured_hostname(const brovand_common::fs::Root& root,
                                          brovand_common::process::CommandRunner* runner, std::string_view configured);

}  // namespace brovand::daemon
