#include <brovand/main.hpp>

namespace brovand::main {

boost::asio::awaitable<brovand_common::Status> async_main() { co_return brovand_common::Status{}; }

}  // namespace brovand::main
