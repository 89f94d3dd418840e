#pragma once
// Daemon entry logic. The process entry builds the runtime and blocks on
// async_main, which does all of the daemon's work.

#include <boost/asio/awaitable.hpp>
#include <brovand_common/error.hpp>

namespace brovand::main {

// Runs the daemon to completion. Mining modes are not wired yet: it returns
// success at once.
boost::asio::awaitable<brovand_common::Status> async_main();

}  // namespace brovand::main
