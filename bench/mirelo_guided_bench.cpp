// Guided generation's cost per token at a real vocabulary: the vocabulary
// mask a JSON automaton state allows (one walk of the prefix trie), and the
// check of one token that the sampler picked (the common case, when the
// model's own choice is allowed), in typical states.
//
//   mirelo_guided_bench MODEL.gguf [benchmark flags]
// bench/mirelo_gguf.sh runs it beside the decode step's time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/gguf/file.hpp"
#include "engine/tokenizer/tokenizer.hpp"
#include "engine/tokenizer/vocabulary_from_gguf.hpp"
#include "json_grammar.hpp"
#include "token_trie.hpp"

namespace {

using model::DynamicGenerationSchema;
using model::GenerationSchema;
using model::gguf::Grammar;
using model::gguf::JsonState;
using model::gguf::TokenTrie;
using D = DynamicGenerationSchema;

std::vector<std::string> gVocabulary;
std::unique_ptr<TokenTrie> gTrie;

GenerationSchema schema() {
  auto s = GenerationSchema::make(
      D::object("reply", std::nullopt,
                {{"answer", std::nullopt, D::type(D::ValueType::string), false},
                 {"scores", std::nullopt, D::arrayOf(D::type(D::ValueType::integer), std::nullopt, std::nullopt), false},
                 {"mood", std::nullopt, D::anyOf("mood", std::nullopt, std::vector<std::string>{"happy", "sad", "calm"}),
                  true}}),
      {});
  return *s;
}

const Grammar& grammar() {
  static const Grammar g = *Grammar::fromSchema(schema());
  return g;
}

// The states: after a prefix of the reply.
JsonState stateAfter(const char* prefix) {
  JsonState s(grammar());
  if (!s.feed(prefix)) std::abort();
  return s;
}

void BM_Mask(benchmark::State& st, const char* prefix) {
  const JsonState s = stateAfter(prefix);
  TokenTrie::Scratch scratch;
  std::vector<std::uint8_t> mask;
  std::size_t allowed = 0;
  for (auto _ : st) {
    allowed = gTrie->allowed(s, 1000, scratch, mask);
    benchmark::DoNotOptimize(mask.data());
  }
  st.counters["allowed"] = static_cast<double>(allowed);
}

void BM_CheckOneToken(benchmark::State& st, const char* prefix) {
  const JsonState s = stateAfter(prefix);
  std::size_t i = 0;
  for (auto _ : st) {
    JsonState next(s);
    benchmark::DoNotOptimize(next.feed(gVocabulary[i++ % gVocabulary.size()]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mirelo_guided_bench MODEL.gguf [benchmark flags]\n");
    return 2;
  }
  auto file = engine::gguf::File::open(argv[1]);
  if (!file) return std::fprintf(stderr, "%s\n", file.error().message.c_str()), 2;
  auto vocabulary = engine::tokenizer::vocabularyFromGguf(**file);
  if (!vocabulary) return std::fprintf(stderr, "%s\n", vocabulary.error().message.c_str()), 2;
  auto tokenizer = engine::tokenizer::Tokenizer::create(std::move(*vocabulary));
  if (!tokenizer) return std::fprintf(stderr, "%s\n", tokenizer.error().message.c_str()), 2;
  for (std::size_t id = 0; id < tokenizer->size(); ++id) {
    gVocabulary.emplace_back(tokenizer->tokenBytes(static_cast<engine::tokenizer::TokenId>(id)));
  }
  gTrie = std::make_unique<TokenTrie>(gVocabulary);
  std::printf("vocabulary: %zu tokens\n", gVocabulary.size());
  for (const auto& [name, prefix] : std::vector<std::pair<const char*, const char*>>{
           {"start", ""}, {"key", "{"}, {"in_string", R"({"answer":"The weather is )"},
           {"in_integers", R"({"answer":"x","scores":[12,)"}, {"after_array", R"({"answer":"x","scores":[1])"}}) {
    benchmark::RegisterBenchmark((std::string("mask/") + name).c_str(), BM_Mask, prefix)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("check_one_token/") + name).c_str(), BM_CheckOneToken, prefix);
  }
  argv[1] = argv[0];
  --argc;
  ++argv;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
