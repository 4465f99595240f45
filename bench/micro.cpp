// In-process figures for the per-request work of the loop.
#include "protocol/messages.h"
#include "service/event_loop.h"

#include <benchmark/benchmark.h>

namespace {

const std::string kLine = R"({"jsonrpc":"2.0","id":"123456","method":"nope","params":{"packageName":"@tavrin/agent"}})";

void BM_ReadRequest(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kestrine::protocol::read_request(kLine));
}
BENCHMARK(BM_ReadRequest);

void BM_WriteErrorResponse(benchmark::State& state) {
    const auto envelope = kestrine::protocol::ResponseEnvelope::error(
        "123456", kestrine::protocol::ErrorObject::method_not_found("nope"));
    for (auto _ : state) benchmark::DoNotOptimize(kestrine::protocol::to_json_text(envelope));
}
BENCHMARK(BM_WriteErrorResponse);

void BM_LoopInMemory(benchmark::State& state) {
    std::string input;
    for (int k = 0; k < 1000; ++k) input += kLine + "\n";
    const kestrine::Context context{"/nonexistent"};
    for (auto _ : state) {
        kestrine::service::StringInput in(input);
        kestrine::service::StringOutput out;
        kestrine::service::run_event_loop(context, in, out);
        benchmark::DoNotOptimize(out.text().size());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LoopInMemory);

}  // namespace

BENCHMARK_MAIN();
