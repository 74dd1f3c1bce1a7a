/*
 * Loads a GGUF model and answers generation requests with it. loadBackend() opens the file, builds
 * the tokenizer and chat format, loads the engine and hands all of it to a GgufModel, whose
 * constructor prepares a byte vocabulary and creates the scheduler. For a request, generate()
 * renders and encodes the transcript, plans budget, sampling and grammars, submits a sequence, and
 * reads its pieces on the calling thread while the engine thread drives it. Once the pieces end,
 * the result decides between text, structured content, tool calls and an error.
 */
#include "model/gguf/gguf_backend.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <random>

#include "batch_scheduler.hpp"
#include "chat_transcript.hpp"
#include "engine/chat/format_from_gguf.hpp"
#include "engine/tokenizer/tokenizer.hpp"
#include "engine/tokenizer/vocabulary_from_gguf.hpp"
#include "model/builtin_model.hpp"
#include "reply_sequence.hpp"

namespace model::gguf {
namespace {

using Kind = GenerationError::Kind;
using engine::chat::Family;

constexpr std::int64_t kLongestDefaultContext = 4096;
constexpr std::uint32_t kMostSequences = 64;
constexpr std::uint32_t kBatchTokens = 512;  // per forward pass: decode steps and prompt pieces

// The platform's default sampling, where a request names no temperature.
constexpr float kDefaultTemperature = 0.7f;
constexpr std::uint32_t kDefaultTopK = 40;
constexpr float kDefaultTopP = 0.9f;

// Counts the cores this process may run on, which an affinity mask can hold below the machine's
// total. The fallback may report 0 when the number is unknown, so both ways give at least 1.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Caches may take a quarter of the memory, and at most 4 GiB.
std::uint32_t sequenceBound(std::size_t cacheBytes) {
  const auto pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  std::size_t budget = std::size_t{1} << 32;
  // sysconf() gives -1 on failure, and then the 4 GiB bound stands alone.
  if (pages > 0 && pageSize > 0) budget = std::min(budget, static_cast<std::size_t>(pages) * pageSize / 4);
  // With 8 GiB of memory the budget is 2 GiB, so caches of 300 MiB allow 2048 / 300 = 6 sequences.
  // One sequence is admitted even if its cache exceeds the budget, and the inner max() avoids a
  // division by zero.
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(budget / std::max<std::size_t>(1, cacheBytes), 1, kMostSequences));
}

// The call of one tool of the session, as the chat format writes it.
common::Result<std::shared_ptr<const Grammar>, std::string> callGrammar(const std::vector<std::shared_ptr<Tool>>& tools,
                                                                        CallStyle style, bool parametersKey) {
  Grammar g;
  Grammar::Node anyOf;
  anyOf.kind = Grammar::Kind::AnyOf;
  for (const auto& tool : tools) {
    std::string error;
    const std::uint32_t arguments = g.addSchema(tool->parameters(), error);
    if (!error.empty()) return common::unexpected("the tool \"" + tool->name() + "\": " + error);
    Grammar::Node call;
    call.kind = Grammar::Kind::Wrapped;
    call.prefix = "{\"name\": " + jsonStringLiteral(tool->name()) + (parametersKey ? ", \"parameters\": " : ", \"arguments\": ");
    call.item = arguments;
    call.suffix = "}";
    anyOf.alternatives.push_back(g.add(std::move(call)));
  }
  std::uint32_t root = g.add(std::move(anyOf));
  // In marker style the grammar also covers the line break before the call and the closing marker
  // after it; the opening marker is not part of it.
  if (style == CallStyle::marker) {
    Grammar::Node framed;
    framed.kind = Grammar::Kind::Wrapped;
    framed.prefix = "\n";
    framed.item = root;
    framed.suffix = "\n</tool_call>";
    root = g.add(std::move(framed));
  }
  auto done = g.finish(root);
  if (!done) return common::unexpected(std::move(done).error());
  return std::make_shared<const Grammar>(std::move(g));
}

// {"name": ..., "arguments" or "parameters": {...}} out of a call's text.
std::optional<std::pair<std::string, GeneratedContent>> parseCall(std::string_view text) {
  // Cutting from the first brace to the last drops framing around the object, such as the line
  // break and closing marker that callGrammar() allows.
  const auto open = text.find('{'), close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto value = readOrderedJSON(text.substr(open, close - open + 1), 256);
  if (!value || !value->is_object() || !value->contains("name") || !(*value)["name"].is_string()) return std::nullopt;
  const char* key = value->contains("arguments") ? "arguments" : "parameters";
  if (!value->contains(key)) return std::nullopt;
  return std::pair{(*value)["name"].get<std::string>(), GeneratedContent((*value)[key])};
}

class GgufModel final : public SystemLanguageModel {
 public:
  GgufModel(std::shared_ptr<const engine::gguf::File> file, engine::tokenizer::Tokenizer tokenizer,
            engine::chat::Format format, std::unique_ptr<engine::transformer::Model> engine, std::uint32_t contextSize)
      : file_(std::move(file)), tokenizer_(std::move(tokenizer)), format_(std::move(format)) {
    const std::size_t vocab = engine->vocabSize();
    // Sized by the model's output, which may have more entries than the tokenizer has tokens; ids
    // past the tokenizer's end keep empty bytes and do not end a reply.
    vocabulary_.bytes.resize(vocab);
    vocabulary_.ends.assign(vocab, 0);
    for (std::size_t id = 0; id < vocab && id < tokenizer_.size(); ++id) {
      const auto t = static_cast<engine::tokenizer::TokenId>(id);
      vocabulary_.bytes[id] = std::string(tokenizer_.tokenBytes(t));
      if (tokenizer_.isEndOfGeneration(t)) vocabulary_.ends[id] = 1;
    }
    for (auto marker : format_.endOfTurnMarkers()) {
      if (auto id = tokenizer_.find(marker); id && static_cast<std::size_t>(*id) < vocab) {
        vocabulary_.ends[static_cast<std::size_t>(*id)] = 1;
      }
    }
    // Must run before the trie is built: an end token's bytes are cleared so that its spelling
    // does not enter the trie.
    for (std::size_t id = 0; id < vocab; ++id) {
      if (vocabulary_.ends[id] == 0) continue;
      vocabulary_.bytes[id].clear();
      vocabulary_.endIds.push_back(static_cast<std::int32_t>(id));
    }
    vocabulary_.trie = std::make_unique<TokenTrie>(vocabulary_.bytes);
    vocabulary_.dropsLeadingSpace = tokenizer_.stripsLeadingSpace();
    const std::size_t cacheBytes = engine->memory().kvBytesPerPosition * contextSize;
    scheduler_ = std::make_unique<BatchScheduler>(std::move(engine), contextSize, sequenceBound(cacheBytes), kBatchTokens);
  }

  Availability availability() const override { return Availability{}; }
  std::optional<std::int64_t> reportedContextSize() const override { return scheduler_->contextSize(); }

  common::Result<GenerationOutput, ModelError> generate(const GenerationRequest& request,
                                                        const SnapshotHandler& onSnapshot) const override {
    auto prompt = promptTokens(request);
    if (!prompt) return prompt.error();

    ReplyPlan plan;
    const std::int64_t context = scheduler_->contextSize();
    // Signed, because a prompt longer than the context makes the room negative.
    const std::int64_t room = context - static_cast<std::int64_t>(prompt->size());
    const auto& limit = request.options.maximumResponseTokens;
    const std::int64_t wanted = limit ? std::max<std::int64_t>(*limit, 0) : 1;
    // At least one free position is required even for a limit of 0, as submit() demands room for a
    // token. In a context of 4096, a prompt of 4000 leaves 96: a limit of 100 is refused, a limit
    // of 50 gives a budget of 50, and no limit gives 96.
    if (room < std::max<std::int64_t>(wanted, 1)) {
      return ModelError{GenerationError{
          Kind::exceededContextWindowSize,
          "The prompt takes " + std::to_string(prompt->size()) + " tokens" +
              (limit ? " and the reply may take " + std::to_string(*limit) : std::string()) +
              ", more than the context window of " + std::to_string(context) + " tokens."}};
    }
    plan.budget = static_cast<std::uint32_t>(limit ? wanted : room);
    const double temperature = request.options.temperature.value_or(kDefaultTemperature);
    // A temperature of 0 or below sets no sampling options. Otherwise a fresh random seed is drawn
    // per request, so equal requests can get different replies.
    if (temperature > 0) {
      plan.sampling = engine::sampling::SamplerOptions{static_cast<float>(temperature), kDefaultTopK, kDefaultTopP,
                                                       std::random_device{}()};
    }
    if (request.schema != nullptr) {
      auto grammar = Grammar::fromSchema(*request.schema);
      if (!grammar) return ModelError{GenerationError{Kind::other, "The schema cannot guide a reply: " + grammar.error() + "."}};
      plan.schema = std::make_shared<const Grammar>(std::move(*grammar));
    }
    if (!request.tools.empty()) {
      plan.callStyle = format_.family() == Family::ChatML ? CallStyle::marker : CallStyle::leading;
      auto calls = callGrammar(request.tools, plan.callStyle, format_.layout() == engine::chat::Format::Layout::Llama31);
      if (!calls) return ModelError{GenerationError{Kind::other, "The tools cannot be offered: " + calls.error() + "."}};
      plan.calls = std::move(*calls);
    }

    auto sequence = std::make_shared<ReplySequence>(std::move(*prompt), vocabulary_, std::move(plan));
    scheduler_->submit(sequence);
    std::string snapshot;
    bool stopped = false;
    while (auto piece = sequence->nextPiece()) {
      // After a stop the loop keeps draining pieces until there are no more, so result() is read
      // at the end; the snapshot stays as the handler last saw it.
      if (stopped) continue;
      snapshot += *piece;
      if (onSnapshot(snapshot) == SnapshotAction::stop) {
        stopped = true;
        sequence->cancel();
      }
    }
    const ReplyResult result = sequence->result();
    // A stop counts as success with the partial text, and is tested before a failure, so an engine
    // error after the stop is not reported.
    if (stopped || result.end == SequenceEnd::cancelled) return GenerationOutput{snapshot, std::nullopt};
    if (result.end == SequenceEnd::failed) {
      return ModelError{GenerationError{Kind::other, "The model failed: " + result.message + "."}};
    }
    // Without a token limit the budget is the room left in the context.
    const bool contextFull = result.end == SequenceEnd::contextFull || (result.budgetSpent && !limit);
    if (result.constraintFailure) {
      // Without a limit, a constraint that could not be met is reported as a full context, since
      // the budget was all the room there was.
      if (!limit) return contextExceeded();
      return ModelError{GenerationError{Kind::other, "The reply could not follow its constraints: " +
                                                         *result.constraintFailure + "."}};
    }
    // Calls come before the schema check: a reply that calls tools returns its text without
    // structured content, even when a schema was given.
    if (!result.calls.empty()) return callTools(request, result.calls, snapshot);
    if (request.schema != nullptr) {
      auto content = result.json ? GeneratedContent::fromJSON(*result.json) : GeneratedContent::fromJSON("");
      if (!content) {
        if (contextFull) return contextExceeded();
        return ModelError{GenerationError{Kind::other, "The token budget ended inside the structured reply."}};
      }
      std::string text = content->jsonString();
      return GenerationOutput{std::move(text), std::move(*content)};
    }
    // Plain text cut off by the context is an error, while text cut off by the caller's own limit
    // is returned as it stands.
    if (contextFull) return contextExceeded();
    return GenerationOutput{snapshot, std::nullopt};
  }

 private:
  static ModelError contextExceeded() {
    return GenerationError{Kind::exceededContextWindowSize, "The reply reached the end of the model's context window."};
  }

  common::Result<std::vector<std::int32_t>, ModelError> promptTokens(const GenerationRequest& request) const {
    auto rendered = format_.render(chatTranscript(request));
    if (!rendered) return ModelError{GenerationError{Kind::other, "The conversation cannot be written in the model's chat format: " + rendered.error().message + "."}};
    std::vector<engine::tokenizer::PromptPiece> pieces;
    pieces.reserve(rendered->segments.size());
    // Keeps the format's special flag per segment, so the tokenizer can tell control markers from
    // the conversation's own text.
    for (const auto& s : rendered->segments) pieces.push_back({s.text, s.special});
    std::vector<std::int32_t> tokens = tokenizer_.encode(pieces);
    // A chat format may already open with the BOS token, so it is put in front only where it is
    // not there yet.
    if (tokenizer_.addBos() && tokenizer_.bos() && (tokens.empty() || tokens.front() != *tokenizer_.bos())) {
      tokens.insert(tokens.begin(), *tokenizer_.bos());
    }
    if (tokens.empty()) return ModelError{GenerationError{Kind::other, "The conversation is empty."}};
    return tokens;
  }

  // Every call runs; the first failure ends the generation once they have.
  static common::Result<GenerationOutput, ModelError> callTools(const GenerationRequest& request,
                                                                const std::vector<std::string>& calls,
                                                                const std::string& text) {
    std::optional<ModelError> first;
    for (const auto& call : calls) {
      auto parsed = parseCall(call);
      if (!parsed) return ModelError{GenerationError{Kind::other, "The model wrote a tool call that cannot be read."}};
      Tool* tool = nullptr;
      for (const auto& t : request.tools) {
        if (t->name() == parsed->first) tool = t.get();
      }
      if (tool == nullptr) return ModelError{GenerationError{Kind::other, "The model called an unknown tool."}};
      auto outcome = tool->call(parsed->second);
      // The loop goes on after a tool fails, and failures after the first are dropped. A call that
      // cannot be read or names no tool returns at once, when the calls before it have already
      // taken effect.
      if (!outcome && !first) first = ToolCallError{tool->name(), outcome.error()};
    }
    if (first) return std::move(*first);
    return GenerationOutput{text, std::nullopt};
  }

  std::shared_ptr<const engine::gguf::File> file_;
  engine::tokenizer::Tokenizer tokenizer_;
  engine::chat::Format format_;
  Vocabulary vocabulary_;
  // Declared last so that it is destroyed first: its destructor joins the engine thread while the
  // vocabulary and tokenizer above still exist.
  std::unique_ptr<BatchScheduler> scheduler_;
};

// The whole text must be one number: "4096" passes, while "4096 ", "+5", "0" and a value too large
// for 64 bits give none.
std::optional<std::int64_t> positiveInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// A variable set to nothing counts as unset.
const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

common::Result<std::shared_ptr<SystemLanguageModel>, std::string> loadBackend(const BackendSettings& settings) {
  const std::string where = "MIRELO_MODEL: \"" + settings.path + "\": ";
  auto file = engine::gguf::File::open(settings.path);
  if (!file) return common::unexpected(where + file.error().message);
  auto vocabulary = engine::tokenizer::vocabularyFromGguf(**file);
  if (!vocabulary) return common::unexpected(where + vocabulary.error().message);
  auto tokenizer = engine::tokenizer::Tokenizer::create(std::move(*vocabulary));
  if (!tokenizer) return common::unexpected(where + tokenizer.error().message);
  auto format = engine::chat::formatFromGguf(**file);
  if (!format) return common::unexpected(where + format.error().message);

  auto hparams = engine::transformer::readHParams(**file);
  if (!hparams) return common::unexpected(where + hparams.error().message);
  const std::int64_t trained = hparams->context;
  std::int64_t context = std::min(trained, kLongestDefaultContext);
  // The trained length is a hard bound: without a setting the context is cut to at most 4096, and
  // a setting above the trained length is refused rather than reduced.
  if (settings.contextSize) {
    if (*settings.contextSize > trained) {
      return common::unexpected("MIRELO_CONTEXT_SIZE: " + std::to_string(*settings.contextSize) +
                                " exceeds the model's context length of " + std::to_string(trained));
    }
    context = *settings.contextSize;
  }
  engine::transformer::ModelOptions options;
  // 0 stands for no setting, and then at most 8 threads are used even on a machine with more
  // cores.
  options.threads = settings.threads != 0 ? settings.threads : std::min(8u, usableCores());
  // Must match the batch size given to the scheduler, whose passes may hold up to that many
  // tokens.
  options.maxBatch = kBatchTokens;
  auto engine = engine::transformer::Model::load(*file, options);
  if (!engine) return common::unexpected(where + engine.error().message);
  // Each token needs a row of logits; the reverse, more rows than tokens, is accepted and handled
  // in GgufModel's constructor.
  if ((*engine)->vocabSize() < tokenizer->size()) {
    return common::unexpected(where + "the vocabulary has more tokens than the output matrix has rows");
  }
  return std::shared_ptr<SystemLanguageModel>(std::make_shared<GgufModel>(
      *file, std::move(*tokenizer), std::move(*format), std::move(*engine), static_cast<std::uint32_t>(context)));
}

// MIRELO_MODEL decides: without it the built-in loader takes over and the other settings here are
// not looked at. A malformed setting is an error, not a reason to fall back to a default.
common::Result<std::shared_ptr<SystemLanguageModel>, std::string> loadModelFromEnvironment() {
  const char* path = variable("MIRELO_MODEL");
  if (path == nullptr) return loadBuiltinModelFromEnvironment();
  if (variable("MIRELO_MODEL_SCRIPT") != nullptr) {
    return common::unexpected(std::string("MIRELO_MODEL and MIRELO_MODEL_SCRIPT: set only one of them"));
  }
  BackendSettings settings;
  settings.path = path;
  if (const char* text = variable("MIRELO_CONTEXT_SIZE")) {
    settings.contextSize = positiveInteger(text);
    if (!settings.contextSize) {
      return common::unexpected("MIRELO_CONTEXT_SIZE: \"" + std::string(text) + "\" is not a positive integer");
    }
  }
  if (const char* text = variable("MIRELO_THREADS")) {
    const auto threads = positiveInteger(text);
    if (!threads || *threads > 256) {
      return common::unexpected("MIRELO_THREADS: \"" + std::string(text) + "\" is not an integer from 1 to 256");
    }
    settings.threads = static_cast<unsigned>(*threads);
  }
  return loadBackend(settings);
}

}  // namespace model::gguf
