// One snapshot through the delta rule and into its event bytes, after 500,
// 2,000 or 8,000 words were already sent: the time per event should not grow
// with what was sent beyond the byte comparison of the prefix.

#include <string>

#include <benchmark/benchmark.h>

#include "StreamDelta.hpp"
#include "StreamEvents.hpp"

namespace {

std::string words(int count, const char* word) {
  std::string text;
  for (int i = 0; i < count; ++i) text += word;
  return text;
}

void deltaAfterSent(benchmark::State& state, const char* word) {
  const std::string sent = words(static_cast<int>(state.range(0)), word);
  const std::string next = sent + word;
  const mirelo::ReplyIdentity reply{"chatcmpl-00000000-0000-0000-0000-000000000000", 0};
  for (auto _ : state) {
    state.PauseTiming();
    mirelo::StreamDelta delta;
    delta.next(sent);
    state.ResumeTiming();
    auto piece = delta.next(next);
    std::string event = mirelo::contentEvent(reply, *piece);
    benchmark::DoNotOptimize(event);
  }
  state.counters["sent_bytes"] = static_cast<double>(sent.size());
}

void asciiWords(benchmark::State& state) { deltaAfterSent(state, " word"); }
void combiningWords(benchmark::State& state) { deltaAfterSent(state, " cafe\u0301"); }

BENCHMARK(asciiWords)->Arg(500)->Arg(2000)->Arg(8000);
BENCHMARK(combiningWords)->Arg(500)->Arg(2000)->Arg(8000);

}  // namespace

BENCHMARK_MAIN();
