// Process entry: builds the runtime and blocks on the daemon's async main.
#include <brovand/main.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <string>

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, brovand::main::async_main(), boost::asio::use_future);
    io.run();
    brovand_common::Status st = fut.get();
    if (!st) {
        std::string text = "Error: " + st.error().report() + "\n";
        std::fputs(text.c_str(), stderr);
        return 1;
    }
    return 0;
}
