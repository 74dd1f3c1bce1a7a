/*
 * Runs a list of token ids through a model and prints the greedy continuation as one line of JSON,
 * with logits on request. The prompt goes through the cache in pieces, and the logits of its last
 * token choose the first generated token. Each further token is fed back alone to get the next
 * logits. Any failure returns before the print, so stdout then stays empty.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "engine/sampling/sampler.hpp"
#include "engine/transformer/model.hpp"
#include "tool/cli.hpp"

namespace engine::tool {
namespace {

// Takes one item per turn off the front of the text. With no comma left, find gives npos, which
// min cuts to the text's length, so the last item is the whole rest. "7,8" gives 7 and then 8;
// "7,,8" fails on the empty item, while "7," is accepted as 7. Negative ids parse here and are
// refused by forward.
Result<std::vector<int32_t>> parseTokens(std::string_view text) {
  std::vector<int32_t> out;
  while (!text.empty()) {
    const size_t comma = std::min(text.find(','), text.size());
    const std::string_view item = text.substr(0, comma);
    int32_t v = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // The end check rejects trailing characters as in "12x", and ec rejects values that do not fit
    // in 32 bits.
    if (item.empty() || ec != std::errc{} || end != item.data() + item.size()) {
      return makeError(ErrorCode::BadArgument, "--tokens must be comma-separated token ids");
    }
    out.push_back(v);
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  if (out.empty()) return makeError(ErrorCode::BadArgument, "--tokens needs at least one token");
  return out;
}

// The ids that end a generation: the end-of-sequence and end-of-turn tokens.
std::vector<int32_t> endTokens(const gguf::File& f) {
  std::vector<int32_t> out;
  for (const char* key : {"tokenizer.ggml.eos_token_id", "tokenizer.ggml.eot_token_id"}) {
    // A key that is absent, not unsigned or too large for the cast is skipped. With an empty
    // result only --generate bounds the output.
    if (const auto* v = f.find(key); v && v->asUnsigned() && *v->asUnsigned() < INT32_MAX) {
      out.push_back(static_cast<int32_t>(*v->asUnsigned()));
    }
  }
  return out;
}

}  // namespace

int runEval(Args args) {
  auto parsed = parseArgs(args, {"--tokens", "--generate", "--threads", "--isa"}, {"--logits", "--all-logits"});
  if (!parsed) return usage(parsed.error().message);
  if (parsed->positional.size() != 1 || !parsed->value("--tokens")) {
    return usage("usage: mirelo-gguf eval FILE --tokens 1,2,3 [--generate N] [--threads T] [--logits] [--all-logits] [--isa scalar|avx2|avx512]");
  }
  const std::string path(parsed->positional[0]);
  auto tokens = parseTokens(*parsed->value("--tokens"));
  if (!tokens) return usage(tokens.error().message);
  auto generate = parsed->number("--generate", 0, 0, 1u << 20);
  if (!generate) return usage(generate.error().message);
  auto threads = parsed->number("--threads", 1, 1, 256);
  if (!threads) return usage(threads.error().message);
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
  const size_t vocab = model.vocabSize();
  const size_t needed = tokens->size() + *generate;
  if (needed > model.hparams().context) {
    return fail(path, makeError(ErrorCode::ContextFull, "prompt and generation exceed the context length " +
                                                            std::to_string(model.hparams().context)));
  }
  auto cache = model.newCache(static_cast<uint32_t>(needed));
  const bool all = parsed->has("--all-logits");
  std::vector<float> logits(vocab), allLogits;
  if (all) allLogits.resize(tokens->size() * vocab);
  // Prompts longer than one batch go through in pieces.
  const size_t step = 512;
  // 1200 tokens go as 512, 512 and 176. The pieces must run in order, since forward takes each
  // one's positions from the cache's length. Logits stay null for all but the last piece unless
  // every row is wanted, which spares the output matrix.
  for (size_t i = 0; i < tokens->size(); i += step) {
    const size_t n = std::min(step, tokens->size() - i);
    transformer::BatchItem item{&cache, std::span<const int32_t>(tokens->data() + i, n), nullptr, all};
    const bool last = i + n == tokens->size();
    if (all) {
      item.logits = allLogits.data() + i * vocab;
    } else if (last) {
      item.logits = logits.data();
    }
    if (auto r = model.forward(std::span(&item, 1)); !r) return fail(path, r.error());
  }
  // Generation reads its first logits from this vector in both modes, so the last row is copied
  // there.
  if (all) std::copy(allLogits.end() - static_cast<std::ptrdiff_t>(vocab), allLogits.end(), logits.begin());

  nlohmann::json out;
  out["generated"] = nlohmann::json::array();
  // Copied before the generation loop overwrites the vector, so the output describes the last
  // prompt token.
  if (parsed->has("--logits")) out["logits"] = logits;
  if (all) {
    auto rows = nlohmann::json::array();
    for (size_t t = 0; t < tokens->size(); ++t) {
      rows.push_back(std::vector<float>(allLogits.begin() + static_cast<std::ptrdiff_t>(t * vocab),
                                        allLogits.begin() + static_cast<std::ptrdiff_t>((t + 1) * vocab)));
    }
    out["all_logits"] = std::move(rows);
  }
  const auto ends = endTokens(**file);
  for (uint32_t g = 0; g < *generate; ++g) {
    const int32_t next = sampling::greedy(logits);
    // The end token itself is not reported.
    if (std::find(ends.begin(), ends.end(), next) != ends.end()) break;
    out["generated"].push_back(next);
    // The last token needs no pass, as nothing would read its logits: generating 3 tokens takes 2
    // passes after the prompt.
    if (g + 1 == *generate) break;
    transformer::BatchItem item{&cache, std::span<const int32_t>(&next, 1), logits.data(), false};
    if (auto r = model.forward(std::span(&item, 1)); !r) return fail(path, r.error());
  }
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace engine::tool
