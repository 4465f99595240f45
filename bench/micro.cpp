// In-process figures for the per-request work of the loop.
#include "service/answers.h"
#include "protocol/messages.h"
#include "service/event_loop.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Counts heap allocations, so that the loop benchmarks can report how many
// each request costs.
namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const std::string kLine = R"({"jsonrpc":"2.0","id":"123456","method":"nope","params":{"packageName":"@tavrin/agent"}})";

void BM_ReadRequest(benchmark::State& state) {
    kestrine::protocol::RequestReader reader;
    const kestrine::protocol::PaddedCopy line(kLine);
    for (auto _ : state) benchmark::DoNotOptimize(reader.read(line.padded()));
}
BENCHMARK(BM_ReadRequest);

void BM_WriteErrorResponse(benchmark::State& state) {
    const auto envelope = kestrine::protocol::ResponseEnvelope::error(
        "123456", kestrine::protocol::ErrorObject::method_not_found("nope"));
    for (auto _ : state) benchmark::DoNotOptimize(kestrine::protocol::to_json_text(envelope));
}
BENCHMARK(BM_WriteErrorResponse);

/// The loop on in-memory streams over 1,000 copies of `line`, with the
/// heap allocations per request beside the time (the streams' own buffers
/// included, which are reused from the first request on).
void loop_over(benchmark::State& state, const std::string& line) {
    std::string input;
    for (int k = 0; k < 1000; ++k) input += line + "\n";
    const kestrine::Context context{"/nonexistent"};
    std::size_t allocations = 0;
    for (auto _ : state) {
        kestrine::service::StringInput in(input);
        kestrine::service::StringOutput out;
        const std::size_t before = g_allocations.load();
        kestrine::service::run_event_loop(context, in, out);
        allocations += g_allocations.load() - before;
        benchmark::DoNotOptimize(out.text().size());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    state.counters["allocs/request"] = static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * 1000);
}

void BM_LoopWithParams(benchmark::State& state) { loop_over(state, kLine); }
BENCHMARK(BM_LoopWithParams);

void BM_LoopWithParamsInOtherShapes(benchmark::State& state) {
    loop_over(state, R"({"params":{"packageName":"@tavrin/agent","options":{"force":false,"tags":["a","b"]}},"method":"nope","id":"req-123456","jsonrpc":"2.0"})");
}
BENCHMARK(BM_LoopWithParamsInOtherShapes);

void BM_LoopUnknownMethodPlain(benchmark::State& state) {
    loop_over(state, R"({"jsonrpc":"2.0","id":"123456","method":"nope"})");
}
BENCHMARK(BM_LoopUnknownMethodPlain);

void BM_LoopParseError(benchmark::State& state) { loop_over(state, R"({"jsonrpc":"2.0","id":7,"method":"nope"})"); }
BENCHMARK(BM_LoopParseError);

}  // namespace

BENCHMARK_MAIN();
