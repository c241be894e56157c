// The cost of the API frame: an in-process GET /api/v1/health through the whole router
// (security headers, tracing, request slot and body wrapping, routing), next to a call of the
// bare handler, both reading the complete answer. The difference is what the frame adds.
#include "api_routes/health.h"
#include "http/body.h"
#include "lib/router.h"
#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

namespace {

rt::Task<std::size_t> read_answer(rt::Task<http::Response> call) {
    http::Response response = co_await std::move(call);
    auto body = co_await http::collect(response.body, std::nullopt);
    co_return body ? body->size() : 0;
}

http::Request health_request() {
    auto request = http::request_for(http::Method::get, "/api/v1/health");
    request.headers.set("accept", "application/json");
    return request;
}

// As the desktop's request hook calls it: from another thread, waiting for the runtime.
void round_trip_bare_handler(benchmark::State& state) {
    rt::Runtime runtime(2);
    for (auto _ : state) benchmark::DoNotOptimize(rt::block_on(runtime, read_answer(api_routes::health(health_request()))));
}

void round_trip_whole_frame(benchmark::State& state) {
    rt::Runtime runtime(2);
    const limits::setting::MapEnvironment env;
    lib::RouterServices services;
    services.env = &env;
    auto router = lib::api_router(runtime.executor(), {}, std::move(services));
    for (auto _ : state) benchmark::DoNotOptimize(rt::block_on(runtime, read_answer(router.handle(health_request()))));
}

// The same work run on this thread's own io_context: the frame's cost without the thread hop.
template <class Call>
void inline_calls(benchmark::State& state, Call call) {
    asio::io_context context(1);
    std::size_t total = 0;
    for (auto _ : state) {
        asio::co_spawn(context, read_answer(call()), [&](std::exception_ptr, std::size_t size) { total += size; });
        context.run();
        context.restart();
    }
    benchmark::DoNotOptimize(total);
}

void inline_bare_handler(benchmark::State& state) {
    inline_calls(state, [] { return api_routes::health(health_request()); });
}

void inline_whole_frame(benchmark::State& state) {
    rt::Runtime runtime(1);
    const limits::setting::MapEnvironment env;
    lib::RouterServices services;
    services.env = &env;
    auto router = lib::api_router(runtime.executor(), {}, std::move(services));
    inline_calls(state, [&] { return router.handle(health_request()); });
}

}  // namespace

BENCHMARK(round_trip_bare_handler)->UseRealTime();
BENCHMARK(round_trip_whole_frame)->UseRealTime();
BENCHMARK(inline_bare_handler);
BENCHMARK(inline_whole_frame);

BENCHMARK_MAIN();
