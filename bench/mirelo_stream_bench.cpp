// A whole streamed reply of 500, 2,000 or 8,000 words through the delta rule
// and into event bytes, one snapshot per word as the model delivers them. The
// time per event (items_per_second) should not fall as the reply grows: the
// work per snapshot must not grow with the text already sent.

#include <string>

#include <benchmark/benchmark.h>

#include "stream_delta.hpp"
#include "stream_events.hpp"

namespace {

void streamReply(benchmark::State& state, const char* word) {
  const auto words = static_cast<int>(state.range(0));
  const mirelo::ReplyIdentity reply{"chatcmpl-00000000-0000-0000-0000-000000000000", 0};
  const mirelo::ContentEvents events(reply);
  for (auto _ : state) {
    mirelo::StreamDelta delta;
    std::string snapshot;
    std::size_t bytes = 0;
    for (int i = 0; i < words; ++i) {
      snapshot += word;
      const auto piece = delta.next(snapshot);
      bytes += events.event(*piece).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * words);
}

void asciiWords(benchmark::State& state) { streamReply(state, " word"); }
// Every word ends in a combining mark, so every boundary goes through ICU.
void combiningWords(benchmark::State& state) { streamReply(state, " cafe\u0301"); }

BENCHMARK(asciiWords)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond);
BENCHMARK(combiningWords)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
