// One kept-alive connection of the API server over an in-memory stream:
// GET "/" (the root notice) and GET of a path no route binds (the router's
// 404), each answered whole. Goals: at most 3x Beast alone parsing the same
// request and writing the same answer (counter "x_beast", processor time),
// and 100 parked connections at most 16 KiB each (counter
// "bytes_per_connection"); both are checked goals.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "api_service_bench.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <brovand_api/http/asio_stream.hpp>
#include <brovand_api/http/connection.hpp>
#include <brovand_api/http/cors.hpp>
#include <brovand_api/server.hpp>
#include <brovand_common/clock.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = brovand_api::http;
using brovand_common::runtime::Task;
using TestStream = beast::test::stream;

using api_bench::FrozenClock;
using api_bench::OpenService;

std::string request_for(std::string_view target) {
    return "GET " + std::string(target) +
           " HTTP/1.1\r\nHost: 192.168.1.50:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
}

struct Served {
    asio::io_context io;
    std::shared_ptr<brovand_common::clock::Clock> clock = std::make_shared<FrozenClock>();
    std::unique_ptr<brovand_common::runtime::TaskScope> scope =
        std::make_unique<brovand_common::runtime::TaskScope>(io.get_executor());
    std::shared_ptr<const http::Service> service = std::make_shared<OpenService>();
    std::vector<std::unique_ptr<TestStream>> clients;

    std::vector<std::unique_ptr<TestStream>> unserved;

    // A connected pair whose server end is served; unserved, the server end
    // is only kept (the in-memory pipe's own cost).
    TestStream& open(bool serve = true) {
        auto client = std::make_unique<TestStream>(io);
        TestStream server(io);
        client->connect(server);
        if (serve) {
            auto stream = std::make_unique<http::AsioByteStream<TestStream>>(std::move(server), std::nullopt, false);
            (void)scope->spawn(
                http::serve_connection(std::move(stream), http::ConnectionContext{service, nullptr, clock}));
        } else {
            unserved.push_back(std::make_unique<TestStream>(std::move(server)));
        }
        clients.push_back(std::move(client));
        return *clients.back();
    }

    // Sends one request and runs the server until the whole answer is in.
    std::size_t exchange(TestStream& client, const std::string& request, std::size_t answer_size) {
        client.write_some(asio::buffer(request));
        while (client.str().size() < answer_size && io.poll_one() > 0) {
        }
        const std::size_t got = client.str().size();
        client.clear();
        return got;
    }
};

// Beast alone: the request parsed from the same bytes, the answer built and
// serialised.
std::size_t beast_alone(const std::string& request, unsigned status, const std::string& body) {
    bhttp::request_parser<bhttp::empty_body> parser;
    beast::error_code ec;
    parser.put(asio::buffer(request), ec);
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::vary, http::CORS_VARY);
    res.body() = body;
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    benchmark::DoNotOptimize(parser.get().target().data());
    return out.str().size();
}

void serve_case(benchmark::State& state, std::string_view target) {
    Served served;
    TestStream& client = served.open();
    const std::string request = request_for(target);
    // Learn the answer's size and content from one warm-up exchange.
    client.write_some(asio::buffer(request));
    while (served.io.poll_one() > 0) {
    }
    const std::string first = client.str();
    client.clear();
    const std::size_t answer_size = first.size();
    const std::size_t split = first.find("\r\n\r\n");
    if (answer_size == 0 || split == std::string::npos) {
        alloc_counter::fail_run(state, "no answer");
        return;
    }
    const unsigned status = static_cast<unsigned>(std::stoul(first.substr(9, 3)));
    const std::string body = first.substr(split + 4);

    const double x =
        bench_timing::ratio([&] { benchmark::DoNotOptimize(served.exchange(client, request, answer_size)); },
                            [&] { benchmark::DoNotOptimize(beast_alone(request, status, body)); }, 400);

    for (auto _ : state) {
        if (served.exchange(client, request, answer_size) != answer_size) {
            alloc_counter::fail_run(state, "short answer");
            return;
        }
    }
    bench_goal::at_most(state, "x_beast", x, 3.0);
    served.scope.reset();
    served.io.poll();
}

void BM_ServeRootNotice(benchmark::State& state) { serve_case(state, "/"); }
BENCHMARK(BM_ServeRootNotice);

// The router's own answer, as for a binding whose handler has not landed:
// no handler runs, so the figure stays the connection's and the router's.
void BM_ServeUnboundPath(benchmark::State& state) { serve_case(state, "/api/no-such-route"); }
BENCHMARK(BM_ServeUnboundPath);

void BM_ParkedConnections(benchmark::State& state) {
    constexpr std::size_t PARKED = 100;
    constexpr double BUDGET = 16 * 1024;
    const std::string request = request_for("/");
    double per_connection = 0;
    // Heap held by `PARKED` connected pairs after one request each.
    auto held = [&request](bool serve) {
        Served served;
        served.io.poll();
        const std::size_t before = mallinfo2().uordblks;
        for (std::size_t i = 0; i < PARKED; ++i) {
            TestStream& client = served.open(serve);
            client.write_some(asio::buffer(request));
        }
        while (served.io.poll_one() > 0) {
        }
        // Each served connection has answered once and waits for its next
        // request.
        for (auto& client : served.clients) client->clear();
        const std::size_t after = mallinfo2().uordblks;
        served.scope.reset();
        served.io.poll();
        return static_cast<double>(after - before);
    };
    for (auto _ : state) per_connection = (held(true) - held(false)) / PARKED;
    bench_goal::at_most(state, "bytes_per_connection", per_connection, BUDGET);
}
BENCHMARK(BM_ParkedConnections)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }
