/*
 * Plays a language model from a script. generate() weighs the words of the transcript and prompt
 * against the context window, then lets the first matching rule decide the reply, or a default
 * when none matches. Each request gets its own Generation, which streams snapshots, calls tools
 * and builds structured content. The model itself holds only a const script, so generations
 * running at once share no changing state through it.
 */
#include "model/builtin_model.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "schema_content.hpp"
#include "transcript_rendering.hpp"
#include "words.hpp"

namespace model {
namespace {

using Json = nlohmann::ordered_json;
using Kind = GenerationError::Kind;

// The text that makes a rule reply with the transcript rendering.
constexpr std::string_view kTranscriptText = "$transcript";

// An unknown word is not refused: it becomes the description of an error of kind other, so a
// script can supply its own message.
GenerationError scriptedError(const std::string& word) {
  if (word == "exceededContextWindowSize") {
    return {Kind::exceededContextWindowSize, "The conversation exceeded the model's context window."};
  }
  if (word == "guardrailViolation") {
    return {Kind::guardrailViolation, "The safety guardrails blocked the request."};
  }
  if (word == "unsupportedLanguageOrLocale") {
    return {Kind::unsupportedLanguageOrLocale, "The model does not support this language or locale."};
  }
  return {Kind::other, word};
}

std::int64_t wordsIn(const std::vector<Transcript::TextSegment>& segments) {
  std::int64_t n = 0;
  for (const auto& s : segments) n += countWords(s.content);
  return n;
}

std::int64_t wordsIn(const Transcript& transcript) {
  // Needs an overload for each alternative of Entry, or std::visit does not compile. Only segment
  // text counts, and for calls the tool name plus the arguments as JSON; ids, tool definitions and
  // response formats add nothing.
  struct Count {
    std::int64_t operator()(const Transcript::Instructions& e) const { return wordsIn(e.segments); }
    std::int64_t operator()(const Transcript::Prompt& e) const { return wordsIn(e.segments); }
    std::int64_t operator()(const Transcript::Response& e) const { return wordsIn(e.segments); }
    std::int64_t operator()(const Transcript::ToolOutput& e) const { return wordsIn(e.segments); }
    std::int64_t operator()(const Transcript::ToolCalls& e) const {
      std::int64_t n = 0;
      for (const auto& c : e.calls) n += countWords(c.toolName) + countWords(c.arguments.jsonString());
      return n;
    }
  };
  std::int64_t n = 0;
  for (const auto& entry : transcript.entries) n += std::visit(Count{}, entry);
  return n;
}

bool isWordCharacter(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there. They count
  // as word characters, so no word boundary falls next to a non-ASCII UTF-8 character.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// In "address, add" the word "add" is first found at 0, but the "r" after it rules that out; the
// search resumes one byte further and accepts the hit at 9, which ends the text. A hyphen is a
// boundary, so "add-on" matches too.
bool containsWholeWord(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool startsWord = at == 0 || !isWordCharacter(text[at - 1]);
    const auto end = at + word.size();
    const bool endsWord = end == text.size() || !isWordCharacter(text[end]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

// One generation: its request, what it has delivered so far, and whether the
// consumer asked it to stop.
class Generation {
 public:
  Generation(const GenerationRequest& request, const SnapshotHandler& onSnapshot, std::int64_t contextSize)
      : request_(request), onSnapshot_(onSnapshot), contextSize_(contextSize) {}

  // The first source present wins: transcript, text, snapshots, then content. Tool calls, the
  // scripted error and the structured result follow in that order, so a rule can deliver snapshots
  // and still fail.
  common::Result<GenerationOutput, ModelError> byRule(const ReplyRule& rule) {
    const bool wantsTranscript = rule.text && *rule.text == kTranscriptText;
    const Json transcript = wantsTranscript ? renderTranscript(request_) : Json();
    if (wantsTranscript) {
      // The rendering goes out whole; the other sources pass through cut() first.
      streamWords(transcript.dump(-1, ' ', false, Json::error_handler_t::replace), rule.delayMs);
    } else if (rule.text) {
      streamWords(cut(*rule.text), rule.delayMs);
    } else if (rule.snapshots) {
      for (const auto& s : *rule.snapshots) {
        if (!deliver(cut(s), rule.delayMs)) break;
      }
    } else if (rule.content && request_.schema == nullptr) {
      streamWords(cut(GeneratedContent(*rule.content).jsonString()), rule.delayMs);
    }
    // A stop counts as success with the text so far, and skips the tool calls, the scripted error
    // and any structured content.
    if (stopped_) return GenerationOutput{text_, std::nullopt};

    if (!rule.toolCalls.empty()) {
      // All names are resolved before any tool runs, so an unknown name in a later call fails the
      // generation without side effects from the earlier ones.
      std::vector<std::pair<Tool*, GeneratedContent>> calls;
      for (const auto& call : rule.toolCalls) {
        Tool* tool = toolNamed(call.name);
        if (tool == nullptr) {
          return GenerationError{Kind::other,
                                 "The model called the tool \"" + call.name + "\", which the session does not have."};
        }
        calls.emplace_back(tool, GeneratedContent(call.arguments));
      }
      if (auto failure = callAll(calls)) return std::move(*failure);
    }
    if (rule.error) return scriptedError(*rule.error);

    if (request_.schema == nullptr) return GenerationOutput{text_, std::nullopt};
    if (wantsTranscript) return structured(GeneratedContent(transcript));
    if (rule.content) {
      if (auto why = misfit(*request_.schema, *rule.content)) {
        return GenerationError{Kind::other, "The generated content does not fit the schema: " + *why + "."};
      }
      return structured(GeneratedContent(*rule.content));
    }
    return madeUp();
  }

  // Calls at most one tool: the first in session order whose name stands as a whole word in the
  // prompt. The reply is then made up from the schema, or echoes the prompt when there is none.
  common::Result<GenerationOutput, ModelError> byDefault() {
    for (const auto& tool : request_.tools) {
      if (!containsWholeWord(request_.prompt, tool->name())) continue;
      auto arguments = contentFor(tool->parameters(), contextSize_);
      if (!arguments) return GenerationError{Kind::other, "The model could not call a tool: " + arguments.error() + "."};
      std::vector<std::pair<Tool*, GeneratedContent>> calls{{tool.get(), GeneratedContent(std::move(*arguments))}};
      if (auto failure = callAll(calls)) return std::move(*failure);
      break;
    }
    if (request_.schema != nullptr) return madeUp();
    streamWords(cut(request_.prompt), 0);
    return GenerationOutput{text_, std::nullopt};
  }

 private:
  // The token limit is applied as a number of words; without one the text stays whole.
  std::string cut(const std::string& text) const {
    const auto& limit = request_.options.maximumResponseTokens;
    return limit ? firstWords(text, *limit) : text;
  }

  bool deliver(const std::string& snapshot, std::int64_t delayMs) {
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // Stored before the handler is asked, so the snapshot that brings a stop is still part of the
    // result.
    text_ = snapshot;
    stopped_ = onSnapshot_(text_) == SnapshotAction::stop;
    return !stopped_;
  }

  void streamWords(const std::string& text, std::int64_t delayMs) {
    // Snapshots are prefixes of the text: remember only how far they got.
    std::size_t delivered = 0;
    forEachWordSnapshot(text, [&](const std::string& snapshot) {
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      delivered = snapshot.size();
      stopped_ = onSnapshot_(snapshot) == SnapshotAction::stop;
      return !stopped_;
    });
    // If the handler stops "a b c" at the snapshot "a b", delivered is 3 and text_ becomes "a b".
    // With no snapshot at all it becomes empty.
    text_ = text.substr(0, delivered);
  }

  // The pointer is borrowed: the request's tool list keeps the tool alive.
  Tool* toolNamed(const std::string& name) const {
    for (const auto& tool : request_.tools) {
      if (tool->name() == name) return tool.get();
    }
    return nullptr;
  }

  // Every call runs; the first failure ends the generation once they have.
  static std::optional<ModelError> callAll(const std::vector<std::pair<Tool*, GeneratedContent>>& calls) {
    std::optional<ModelError> first;
    for (const auto& [tool, arguments] : calls) {
      auto outcome = tool->call(arguments);
      // The failure is passed on as the tool gave it. A successful call's output text does not
      // enter the reply.
      if (!outcome && !first) first = ToolCallError{tool->name(), outcome.error()};
    }
    return first;
  }

  common::Result<GenerationOutput, ModelError> structured(GeneratedContent content) const {
    // Rendered first, because the next line moves content away.
    std::string text = content.jsonString();
    return GenerationOutput{std::move(text), std::move(content)};
  }

  // Needs a non-null request_.schema; both callers test for that first.
  common::Result<GenerationOutput, ModelError> madeUp() const {
    auto content = contentFor(*request_.schema, contextSize_);
    if (!content) return GenerationError{Kind::other, "The model could not follow the schema: " + content.error() + "."};
    return structured(GeneratedContent(std::move(*content)));
  }

  // This reference and the next belong to the caller of generate(), so a Generation must not
  // outlive that call.
  const GenerationRequest& request_;
  const SnapshotHandler& onSnapshot_;
  std::int64_t contextSize_;
  std::string text_;
  bool stopped_ = false;
};

class BuiltinModel final : public SystemLanguageModel {
 public:
  explicit BuiltinModel(ModelScript script) : script_(std::move(script)) {}

  Availability availability() const override { return script_.availability; }
  std::optional<std::int64_t> reportedContextSize() const override { return script_.contextSize; }

  common::Result<GenerationOutput, ModelError> generate(const GenerationRequest& request,
                                                const SnapshotHandler& onSnapshot) const override {
    const std::int64_t used = wordsIn(request.transcript) + countWords(request.prompt);
    // A conversation that exactly fills the window passes: with 4096, a count of 4096 goes on and
    // 4097 fails. The test comes before the rules, so no rule can answer an overlong conversation.
    if (used > contextSize()) {
      return GenerationError{Kind::exceededContextWindowSize,
                             "The conversation holds " + std::to_string(used) +
                                 " tokens, more than the context window of " + std::to_string(contextSize()) + "."};
    }
    Generation generation(request, onSnapshot, contextSize());
    for (const auto& rule : script_.replies) {
      // Order in the script matters: a rule without match, or with an empty one, applies to every
      // prompt and hides the rules after it.
      if (!rule.match || request.prompt.find(*rule.match) != std::string::npos) return generation.byRule(rule);
    }
    return generation.byDefault();
  }

 private:
  const ModelScript script_;
};

}  // namespace

std::shared_ptr<SystemLanguageModel> makeBuiltinModel(ModelScript script) {
  return std::make_shared<BuiltinModel>(std::move(script));
}

common::Result<std::shared_ptr<SystemLanguageModel>, std::string> loadBuiltinModelFromEnvironment() {
  const char* path = std::getenv("MIRELO_MODEL_SCRIPT");
  // The default script has no rules, so every reply then comes from byDefault(). Only a path that
  // is set can lead to a failure here.
  if (path == nullptr || *path == '\0') return makeBuiltinModel(ModelScript{});
  auto script = readModelScript(path);
  if (!script) return common::unexpected(std::move(script).error());
  return makeBuiltinModel(std::move(*script));
}

}  // namespace model
