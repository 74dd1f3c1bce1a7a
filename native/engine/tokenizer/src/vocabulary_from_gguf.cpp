/*
 * Turns the metadata of a parsed GGUF file into a Vocabulary. The model name is read first,
 * because the kind it sets decides whether merges are mandatory and what a missing add-BOS flag
 * means. An absent optional key leaves a default, while a key of the wrong type is an error, and
 * the first error ends the read with no partial result. Values are checked one by one here;
 * whether the lists fit together, such as equal lengths, is for Tokenizer::create.
 */
#include "engine/tokenizer/vocabulary_from_gguf.hpp"

#include <limits>

namespace engine::tokenizer {
namespace {

Error bad(std::string message) { return Error{ErrorCode::BadVocabulary, std::move(message)}; }

// An absent optional key gives an empty list, which callers cannot tell from a stored empty one.
// The strings are copied out, so the result does not depend on the file's lifetime.
Result<std::vector<std::string>> stringArray(const gguf::File& file, std::string_view key, bool required) {
  const gguf::Value* value = file.find(key);
  if (!value) {
    if (required) return bad(std::string(key) + " is missing");
    return std::vector<std::string>{};
  }
  const auto* strings = value->strings();
  if (!strings) return bad(std::string(key) + " is not an array of strings");
  return std::vector<std::string>(strings->begin(), strings->end());
}

// Success holding an empty optional means the key is absent; a value that is no id is an error
// instead.
Result<std::optional<TokenId>> tokenId(const gguf::File& file, std::string_view key) {
  const gguf::Value* value = file.find(key);
  if (!value) return std::optional<TokenId>{};
  const auto id = value->asUnsigned();
  // The range is checked before the cast below, which would turn a number too large for TokenId
  // into some other id.
  if (!id || *id > static_cast<uint64_t>(std::numeric_limits<TokenId>::max()))
    return bad(std::string(key) + " is not a token id");
  return std::optional<TokenId>(static_cast<TokenId>(*id));
}

Result<std::optional<bool>> flag(const gguf::File& file, std::string_view key) {
  const gguf::Value* value = file.find(key);
  if (!value) return std::optional<bool>{};
  const auto b = value->asBool();
  if (!b) return bad(std::string(key) + " is not a boolean");
  return std::optional<bool>(*b);
}

}  // namespace

Result<Vocabulary> vocabularyFromGguf(const gguf::File& file) {
  Vocabulary v;
  const gguf::Value* model = file.find("tokenizer.ggml.model");
  const auto modelName = model ? model->asString() : std::nullopt;
  if (!modelName) return bad("tokenizer.ggml.model is missing or not a string");
  if (*modelName == "gpt2") {
    v.kind = ModelKind::Gpt2;
  } else if (*modelName == "llama") {
    v.kind = ModelKind::Llama;
  } else {
    return Error{ErrorCode::UnsupportedModel, "unsupported tokenizer model '" + std::string(*modelName) + "'"};
  }

  auto tokens = stringArray(file, "tokenizer.ggml.tokens", true);
  if (!tokens) return std::move(tokens).error();
  v.tokens = std::move(*tokens);
  // Only Gpt2 must have merges; a llama file without them gets an empty list, since its pieces
  // merge by score.
  auto merges = stringArray(file, "tokenizer.ggml.merges", v.kind == ModelKind::Gpt2);
  if (!merges) return std::move(merges).error();
  v.merges = std::move(*merges);

  if (const gguf::Value* scores = file.find("tokenizer.ggml.scores")) {
    auto values = scores->floats();
    if (!values) return bad("tokenizer.ggml.scores is not an array of floats");
    v.scores = std::move(*values);
  }
  // Numbers 1 to 6 are cast straight to TokenType, so the enum's values must match the file's; 0
  // or 7 becomes Normal.
  if (const gguf::Value* types = file.find("tokenizer.ggml.token_type")) {
    const auto values = types->integers();
    if (!values) return bad("tokenizer.ggml.token_type is not an array of integers");
    v.types.reserve(values->size());
    for (const int64_t t : *values) {
      // Unknown numbers read as normal tokens: a type we do not know changes nothing we do.
      v.types.push_back(t >= 1 && t <= 6 ? static_cast<TokenType>(t) : TokenType::Normal);
    }
  }
  if (const gguf::Value* pre = file.find("tokenizer.ggml.pre")) {
    const auto name = pre->asString();
    if (!name) return bad("tokenizer.ggml.pre is not a string");
    v.preTokenizer = std::string(*name);
  }

  // Pairs a key with the member of v it fills, so that one loop gives the ids the same checks.
  struct IdKey {
    std::string_view key;
    std::optional<TokenId>* field;
  };
  for (const IdKey k : {IdKey{"tokenizer.ggml.bos_token_id", &v.bos}, IdKey{"tokenizer.ggml.eos_token_id", &v.eos},
                        IdKey{"tokenizer.ggml.eot_token_id", &v.eot},
                        IdKey{"tokenizer.ggml.unknown_token_id", &v.unknown}}) {
    auto id = tokenId(file, k.key);
    if (!id) return std::move(id).error();
    *k.field = *id;
  }
  // Absent flags take what each kind's tokenizer does: SentencePiece models
  // start with BOS and a dummy space; byte-level ones add neither.
  auto addBos = flag(file, "tokenizer.ggml.add_bos_token");
  if (!addBos) return std::move(addBos).error();
  // A stored value wins over the default: a llama file that says false gets no BOS.
  v.addBos = addBos->value_or(v.kind == ModelKind::Llama);
  auto addSpace = flag(file, "tokenizer.ggml.add_space_prefix");
  if (!addSpace) return std::move(addSpace).error();
  v.addSpacePrefix = addSpace->value_or(true);
  return v;
}

}  // namespace engine::tokenizer
