// A stranger's largest refused request to each POST route reached before a
// credential is checked: 2 MiB of JSON built to cost the most as a tree
// (a million one-digit elements), sent with its length announced and sent
// chunked through one server connection over an in-memory stream, and the
// same body handed straight to the route's handler. Prints the heap peak of
// each above the idle server; the program exits 1 when one passes 8 MiB or
// a request is not refused.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <brovand_api/http/asio_stream.hpp>

#include "api_service_bench.hpp"
#include "bench_goal.hpp"
#include "heap_peak.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = brovand_api::http;
using brovand_common::runtime::Task;
using TestStream = beast::test::stream;

constexpr std::size_t BODY_BYTES = 2 * 1024 * 1024;
constexpr std::size_t PEAK_LIMIT = 8 * 1024 * 1024;
// How the client hands the body over, as a socket would: a piece at a time.
constexpr std::size_t WRITE_PIECE = 64 * 1024;

const std::vector<std::string_view> ROUTES = {
    "/api/auth/session",       "/api/auth/setup",      "/api/setup/step2-circuit", "/api/setup/step3-password",
    "/api/setup/step4-mode",   "/api/setup/step5-pool", "/api/setup/step-economics",
};

using api_bench::FrozenClock;
using api_bench::OpenService;

const std::string& hostile_body() {
    static const std::string body = [] {
        std::string b = "[";
        while (b.size() + 2 < BODY_BYTES) b += "0,";
        b += "0]";
        return b;
    }();
    return body;
}

struct Outcome {
    std::size_t peak_above_idle = 0;
    unsigned status = 0;
};

// One connection, one request whose body goes over in pieces until the
// server has answered or stopped reading.
Outcome over_connection(std::shared_ptr<const http::Service> service, std::string_view path, bool chunked) {
    asio::io_context io;
    auto clock = std::make_shared<FrozenClock>();
    auto scope = std::make_unique<brovand_common::runtime::TaskScope>(io.get_executor());
    auto client = std::make_unique<TestStream>(io);
    {
        TestStream server(io);
        client->connect(server);
        auto stream = std::make_unique<http::AsioByteStream<TestStream>>(std::move(server), std::nullopt, false);
        (void)scope->spawn(http::serve_connection(std::move(stream), http::ConnectionContext{service, nullptr, clock}));
    }
    io.poll();
    const std::string& body = hostile_body();
    std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 192.168.1.50\r\nContent-Type: application/json\r\n";
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                    : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";

    const std::size_t idle = heap_peak::reset_peak();
    beast::error_code ec;
    client->write_some(asio::buffer(head), ec);
    for (std::size_t at = 0; at < body.size() && !ec && client->str().empty(); at += WRITE_PIECE) {
        io.poll();
        const std::string_view piece = std::string_view(body).substr(at, WRITE_PIECE);
        if (chunked) {
            char size[32];
            const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            client->write_some(asio::buffer(size, static_cast<std::size_t>(n)), ec);
            if (!ec) client->write_some(asio::buffer(piece.data(), piece.size()), ec);
            if (!ec) client->write_some(asio::buffer("\r\n", 2), ec);
        } else {
            client->write_some(asio::buffer(piece.data(), piece.size()), ec);
        }
    }
    while (io.poll_one() > 0) {
    }
    Outcome out;
    out.peak_above_idle = heap_peak::peak() - idle;
    const std::string answer = client->str();
    if (answer.size() >= 12) out.status = static_cast<unsigned>(std::strtoul(answer.substr(9, 3).c_str(), nullptr, 10));
    client.reset();
    scope.reset();
    io.poll();
    return out;
}

// The body already buffered, as a caller inside the process would hand it.
Outcome straight_to_handler(const http::Service& service, std::string_view path) {
    asio::io_context io;
    http::Request request;
    request.method = http::Method::Post;
    request.method_text = "POST";
    request.path = std::string(path);
    request.headers.add("Content-Type", "application/json");
    request.body = hostile_body();
    Outcome out;
    const std::size_t idle = heap_peak::reset_peak();
    {
        brovand_common::runtime::TaskScope scope(io.get_executor());
        auto answer = [](const http::Service* s, http::Request r, Outcome* o) -> Task<void> {
            auto match = s->match(r.method, r.path);
            const http::Response response = co_await s->dispatch(std::move(match), std::move(r), nullptr);
            o->status = response.status;
        };
        (void)scope.spawn(answer(&service, std::move(request), &out));
        io.run();
    }
    out.peak_above_idle = heap_peak::peak() - idle;
    return out;
}

// The worst run of each case, by route and framing, for the closing report.
std::map<std::string, Outcome> g_worst;

void record(benchmark::State& state, std::string_view what, std::string_view path, const Outcome& o) {
    bench_goal::at_most(state, "peak_kib", static_cast<double>(o.peak_above_idle) / 1024.0,
                        static_cast<double>(PEAK_LIMIT) / 1024.0);
    Outcome& worst = g_worst[std::string(path) + " " + std::string(what)];
    if (worst.status == 0 || o.peak_above_idle > worst.peak_above_idle) worst = o;
    const bool refused = o.status == 413 || o.status == 400;
    if (!refused) state.SkipWithError("the request was not refused");
}

void BM_RefusedOverConnection(benchmark::State& state) {
    const auto service = std::make_shared<OpenService>();
    const std::string_view path = ROUTES[static_cast<std::size_t>(state.range(0))];
    const bool chunked = state.range(1) != 0;
    (void)hostile_body();
    Outcome worst;
    for (auto _ : state) {
        const Outcome o = over_connection(service, path, chunked);
        if (o.peak_above_idle >= worst.peak_above_idle || worst.status == 0) worst = o;
    }
    record(state, chunked ? "chunked" : "announced", path, worst);
}

void BM_RefusedInHandler(benchmark::State& state) {
    const OpenService service;
    const std::string_view path = ROUTES[static_cast<std::size_t>(state.range(0))];
    (void)hostile_body();
    Outcome worst;
    for (auto _ : state) {
        const Outcome o = straight_to_handler(service, path);
        if (o.peak_above_idle >= worst.peak_above_idle || worst.status == 0) worst = o;
    }
    record(state, "in handler", path, worst);
}

void all_routes(benchmark::internal::Benchmark* b, bool framings) {
    for (int route = 0; route < static_cast<int>(ROUTES.size()); ++route) {
        if (framings) {
            b->Args({route, 0});
            b->Args({route, 1});
        } else {
            b->Arg(route);
        }
    }
}

BENCHMARK(BM_RefusedOverConnection)->Apply([](auto* b) { all_routes(b, true); })->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefusedInHandler)->Apply([](auto* b) { all_routes(b, false); })->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_goal::run_benchmarks(argc, argv, [] {
        for (const auto& [name, o] : g_worst) {
            const bool ok = (o.status == 413 || o.status == 400) && o.peak_above_idle <= PEAK_LIMIT;
            std::printf("%-40s status %u, peak %zu KiB above idle (<= %zu)%s\n", name.c_str(), o.status,
                        o.peak_above_idle / 1024, PEAK_LIMIT / 1024, ok ? "" : "  FAILED");
        }
    });
}
