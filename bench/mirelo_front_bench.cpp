// Per-request cost of the front's pure parts: reading a request, checking the
// token, and building the health answer.

#include <benchmark/benchmark.h>

#include "auth.hpp"
#include "health.hpp"
#include "model/testing/fake_model.hpp"
#include "request_reader.hpp"
#include "response_writer.hpp"

namespace {

const std::string kRequest =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1:50000\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
    "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n\r\n";

void readHealthRequest(benchmark::State& state) {
  for (auto _ : state) {
    mirelo::RequestReader reader;
    auto request = reader.feed(kRequest);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(readHealthRequest);

void checkToken(benchmark::State& state) {
  const mirelo::Auth auth("0123456789abcdef0123456789abcdef");
  for (auto _ : state) benchmark::DoNotOptimize(auth.acceptsValue("Bearer 0123456789abcdef0123456789abcdef"));
}
BENCHMARK(checkToken);

void healthResponse(benchmark::State& state) {
  const auto available = model::testing::FakeModel::available(8192);
  for (auto _ : state) benchmark::DoNotOptimize(mirelo::jsonResponseBytes(200, mirelo::availabilityJSON(available)));
}
BENCHMARK(healthResponse);

}  // namespace

BENCHMARK_MAIN();
