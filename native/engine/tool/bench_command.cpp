/*
 * Measures how fast a model file runs and prints one JSON line. The options are checked before the
 * file is opened, then a random prompt is run as one batch and followed by greedy one-token steps,
 * and this is repeated over the same cache. Prompt and decode speeds are kept apart and reduced to
 * medians. The decode median is then set against the rate at which memory could deliver the
 * weights each token needs.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "engine/runtime/bandwidth.hpp"
#include "engine/sampling/sampler.hpp"
#include "engine/transformer/model.hpp"
#include "tool/cli.hpp"

namespace engine::tool {
namespace {

// Sorts its own copy, so the caller's order is kept. An even count gives the upper middle value:
// 1, 2, 3, 4 yields 3. The input must not be empty, which the minimum of 1 for --repeat ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Touches every page of the weights, so that the first timed pass measures
// computation, not page faults.
uint64_t touchWeights(const gguf::File& f) {
  uint64_t sum = 0;
  for (const auto& t : f.tensors()) {
    for (uint64_t i = 0; i < t.bytes; i += 4096) sum += t.data[i];
  }
  return sum;
}

}  // namespace

int runBench(Args args) {
  auto parsed = parseArgs(args, {"--threads", "--prompt", "--generate", "--repeat", "--isa"}, {});
  if (!parsed) return usage(parsed.error().message);
  if (parsed->positional.size() != 1) {
    return usage("usage: mirelo-gguf bench FILE [--threads T] [--prompt N] [--generate N] [--repeat R] [--isa scalar|avx2|avx512]");
  }
  const std::string path(parsed->positional[0]);
  auto threads = parsed->number("--threads", 1, 1, 256);
  auto prompt = parsed->number("--prompt", 128, 1, 512);
  auto generate = parsed->number("--generate", 64, 1, 4096);
  auto repeat = parsed->number("--repeat", 3, 1, 100);
  for (const auto* r : {&threads, &prompt, &generate, &repeat}) {
    if (!*r) return usage(r->error().message);
  }
  transformer::ModelOptions options;
  options.threads = *threads;
  if (auto isa = parsed->value("--isa"); isa && !kernels::parseIsa(*isa, options.isa)) {
    return usage("--isa must be scalar, avx2 or avx512");
  }

  auto file = gguf::File::open(path);
  if (!file) return fail(path, file.error());
  auto loaded = transformer::Model::load(*file, options);
  if (!loaded) return fail(path, loaded.error());
  auto& model = **loaded;
  // Checked up front because the cache is sized to exactly this sum.
  if (*prompt + *generate > model.hparams().context) {
    return fail(path, makeError(ErrorCode::ContextFull, "prompt and generation exceed the context length"));
  }
  // The volatile result keeps the compiler from dropping the reads, whose sum nothing else uses.
  const volatile uint64_t touched = touchWeights(**file);
  (void)touched;

  // A fixed seed gives the same prompt on every run with the same vocabulary size, so results can
  // be compared.
  std::mt19937 rng(7);
  std::vector<int32_t> tokens(*prompt);
  for (auto& t : tokens) t = static_cast<int32_t>(rng() % model.vocabSize());
  std::vector<float> logits(model.vocabSize());
  auto cache = model.newCache(*prompt + *generate);
  std::vector<double> prefill, decode;
  for (uint32_t rep = 0; rep < *repeat; ++rep) {
    // The cache holds just one repetition; without clearing, forward would refuse the second as
    // exceeding its context.
    cache.clear();
    auto t0 = std::chrono::steady_clock::now();
    transformer::BatchItem item{&cache, tokens, logits.data(), false};
    if (auto r = model.forward(std::span(&item, 1)); !r) return fail(path, r.error());
    auto t1 = std::chrono::steady_clock::now();
    // No end token stops this loop, so each repetition decodes the same number of tokens.
    for (uint32_t g = 0; g < *generate; ++g) {
      const int32_t next = sampling::greedy(logits);
      transformer::BatchItem step{&cache, std::span<const int32_t>(&next, 1), logits.data(), false};
      if (auto r = model.forward(std::span(&step, 1)); !r) return fail(path, r.error());
    }
    auto t2 = std::chrono::steady_clock::now();
    prefill.push_back(*prompt / std::chrono::duration<double>(t1 - t0).count());
    decode.push_back(*generate / std::chrono::duration<double>(t2 - t1).count());
  }
  const double bandwidth = runtime::measureReadBandwidth(model.pool());
  const double bytes = static_cast<double>(model.decodeBytesPerToken());
  // At 40 GB/s and 4 GB per token the limit is 10 tokens/s; a measured 8 would be a fraction of
  // 0.8.
  const double limit = bandwidth / bytes;
  const double decodeTps = median(decode);

  nlohmann::json out;
  out["file"] = path;
  out["threads"] = *threads;
  out["isa"] = kernels::isaName(model.kernelSet().isa);
  out["prompt"] = *prompt;
  out["generate"] = *generate;
  out["repeat"] = *repeat;
  out["prefill_tps"] = median(prefill);
  out["decode_tps"] = decodeTps;
  out["read_bandwidth_gbps"] = bandwidth / 1e9;
  out["decode_bytes_per_token"] = model.decodeBytesPerToken();
  out["decode_limit_tps"] = limit;
  out["decode_fraction_of_limit"] = decodeTps / limit;
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace engine::tool
