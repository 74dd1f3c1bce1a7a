/*
 * Builds the shared tables from a vocabulary and runs encoding and decoding over them. create()
 * checks sizes and ids, indexes each token's text and decoded bytes, and for the Gpt2 kind adds
 * the byte tokens and merges. encode() first splits out added tokens, then hands the joined text
 * between them to the BPE of the model kind. Decoding just looks up the bytes prepared by
 * create().
 */
#include "engine/tokenizer/tokenizer.hpp"

#include <cstdint>
#include <cstdio>

#include "byte_unicode.hpp"
#include "common/utf8.hpp"
#include "tables.hpp"

namespace engine::tokenizer {
namespace {

Error badVocabulary(std::string message) { return Error{ErrorCode::BadVocabulary, std::move(message)}; }

// An absent id passes, since the special tokens are optional.
bool inRange(std::optional<TokenId> id, std::size_t size) {
  return !id || (*id >= 0 && static_cast<std::size_t>(*id) < size);
}

// "<0x4A>" → 0x4A.
std::optional<unsigned char> byteFallbackValue(std::string_view text) {
  if (text.size() != 6 || !text.starts_with("<0x") || text.back() != '>') return std::nullopt;
  unsigned value = 0;
  for (const char c : text.substr(3, 2)) {
    // Each digit shifts the value by four bits: "4A" gives 4, then 4 * 16 + 10 = 74.
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      value |= static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<unsigned>(c - 'a' + 10);
    else
      return std::nullopt;
  }
  return static_cast<unsigned char>(value);
}

// What a byte-level token's code points stand for; code points outside the
// byte table (none in a sound vocabulary) stay as their UTF-8.
std::string byteLevelBytes(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto d = common::decodeRune(text.substr(at));
    // Bytes that do not decode are copied unchanged too, so no part of the text is lost.
    if (const auto b = d.valid ? detail::byteUnicode().decode(d.rune) : std::nullopt)
      out += static_cast<char>(*b);
    else
      out.append(text.substr(at, d.size));
    at += d.size;
  }
  return out;
}

std::string sentencePieceBytes(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with("\xE2\x96\x81")) {
      out += ' ';
      // The space mark U+2581 is three bytes long in UTF-8.
      at += 3;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Needs t.ids filled, because byte tokens and merge parts are found by their text.
Result<void> buildByteLevel(Tokenizer::Tables& t) {
  const auto rule = detail::preTokenizerRule(t.v.preTokenizer);
  if (!rule) {
    return Error{ErrorCode::UnknownPreTokenizer, "unknown pre-tokenizer '" + t.v.preTokenizer + "'"};
  }
  t.rule = *rule;
  t.ignoreMerges = *rule == detail::PreTokenizerRule::Llama3;
  t.normalizeNFC = *rule == detail::PreTokenizerRule::Qwen2;
  for (unsigned b = 0; b < 256; ++b) {
    const auto id = t.lookup(detail::byteUnicode().encode(static_cast<unsigned char>(b)));
    if (!id) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", b);
      return badVocabulary(std::string("byte-level vocabulary has no token for byte ") + hex);
    }
    t.byteToken[b] = *id;
  }
  t.merges.reserve(t.v.merges.size());
  int32_t rank = 0;
  for (const auto& line : t.v.merges) {
    // The search starts at 1 because the left part has at least one character; a space at position
    // 0 belongs to it. An empty line finds nothing and is refused.
    const auto space = line.find(' ', 1);
    if (space == std::string::npos) return badVocabulary("merge without a space: '" + line + "'");
    const std::string_view whole = line;
    const auto left = t.lookup(whole.substr(0, space));
    const auto right = t.lookup(whole.substr(space + 1));
    const auto result = t.lookup(std::string(whole.substr(0, space)) + std::string(whole.substr(space + 1)));
    // A merge naming texts the vocabulary lacks can never apply.
    if (left && right && result) t.merges.try_emplace(mergeKey(*left, *right), Merge{rank, *result});
    // Skipped merges count as well, so a rank is the line's position in the list.
    ++rank;
  }
  return {};
}

}  // namespace

Result<Tokenizer> Tokenizer::create(Vocabulary vocabulary) {
  auto tables = std::make_shared<Tables>();
  Tables& t = *tables;
  // The vocabulary moves in before anything is indexed: ids and both splitters hold views into
  // these strings, so tokens must not change from here on.
  t.v = std::move(vocabulary);
  const std::size_t n = t.v.tokens.size();
  if (n == 0) return badVocabulary("vocabulary has no tokens");
  // Ids are int32_t, and each index is cast to one below.
  if (n > static_cast<std::size_t>(INT32_MAX)) return badVocabulary("vocabulary too large");
  if (!t.v.types.empty() && t.v.types.size() != n) return badVocabulary("token types and tokens differ in number");
  if (!t.v.scores.empty() && t.v.scores.size() != n) return badVocabulary("token scores and tokens differ in number");
  if (!inRange(t.v.bos, n) || !inRange(t.v.eos, n) || !inRange(t.v.eot, n) || !inRange(t.v.unknown, n))
    return badVocabulary("a special token id is outside the vocabulary");

  t.ids.reserve(n);
  t.bytes.resize(n);
  t.byteFallback.fill(-1);
  for (std::size_t i = 0; i < n; ++i) {
    const auto id = static_cast<TokenId>(i);
    const std::string& text = t.v.tokens[i];
    // When two tokens share a text, lookups give the lower id, while both ids still decode.
    t.ids.try_emplace(text, id);
    const TokenType type = t.typeOf(id);
    if (type == TokenType::UserDefined) {
      t.userDefined.add(text, id);
      t.withControl.add(text, id);
    } else if (type == TokenType::Control || type == TokenType::Unknown) {
      // Unknown tokens are treated like control tokens: matched only with parseSpecial and left
      // out of decoded text by default.
      t.withControl.add(text, id);
    }
    if (type == TokenType::Control || type == TokenType::Unknown || type == TokenType::UserDefined) {
      t.bytes[i] = text;
    } else if (t.v.kind == ModelKind::Gpt2) {
      t.bytes[i] = byteLevelBytes(text);
    } else if (const auto b = byteFallbackValue(text); b && (type == TokenType::Byte || t.v.types.empty())) {
      // Without a type list, the <0xNN> spelling alone marks a byte token. The first token for a
      // byte becomes its fallback.
      t.bytes[i] = std::string(1, static_cast<char>(*b));
      if (t.byteFallback[*b] < 0) t.byteFallback[*b] = id;
    } else {
      t.bytes[i] = sentencePieceBytes(text);
    }
  }
  // Both splitters must be sorted before the first split(), or a short token could win over a
  // longer one with the same start.
  t.userDefined.seal();
  t.withControl.seal();

  if (t.v.kind == ModelKind::Gpt2) {
    if (auto built = buildByteLevel(t); !built) return std::move(built).error();
  }
  return Tokenizer(std::move(tables));
}

namespace {

void encodeText(const Tokenizer::Tables& t, std::string_view text, std::vector<TokenId>& out) {
  if (t.v.kind == ModelKind::Gpt2)
    detail::encodeByteLevel(t, text, out);
  else
    detail::encodeSentencePiece(t, text, out);
}

}  // namespace

std::vector<TokenId> Tokenizer::encode(std::string_view text, EncodeOptions options) const {
  const PromptPiece piece{text, options.parseSpecial};
  return encode(std::span(&piece, 1));
}

std::vector<TokenId> Tokenizer::encode(std::span<const PromptPiece> pieces) const {
  std::vector<detail::Fragment> fragments;
  // All pieces add to one list, so text at the end of one piece lies next to text at the start of
  // the following one.
  for (const auto& p : pieces) (p.special ? t_->withControl : t_->userDefined).split(p.text, fragments);
  std::vector<TokenId> out;
  std::string run;  // text fragments of neighbouring pieces, joined
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const auto& f = fragments[i];
    if (f.id >= 0) {
      out.push_back(f.id);
      continue;
    }
    // Text followed by more text is held back until the stretch ends. "Hel" and "lo" are encoded
    // once as "Hello"; encoded apart, merges could not cross the seam and a SentencePiece-style
    // model would put a dummy space before each part.
    if (i + 1 < fragments.size() && fragments[i + 1].id < 0) {
      run += f.text;
      continue;
    }
    // A lone fragment is encoded straight from the caller's text, without a copy.
    if (run.empty()) {
      encodeText(*t_, f.text, out);
    } else {
      run += f.text;
      encodeText(*t_, run, out);
      run.clear();
    }
  }
  return out;
}

std::string_view Tokenizer::tokenBytes(TokenId id, DecodeOptions options) const {
  if (id < 0 || static_cast<std::size_t>(id) >= t_->bytes.size()) return {};
  const TokenType type = t_->typeOf(id);
  // User-defined tokens are not held back here; their text is written with or without
  // renderSpecial.
  if ((type == TokenType::Control || type == TokenType::Unknown) && !options.renderSpecial) return {};
  return t_->bytes[static_cast<std::size_t>(id)];
}

std::string Tokenizer::decode(std::span<const TokenId> ids, DecodeOptions options) const {
  std::string out;
  bool started = false;
  for (const TokenId id : ids) {
    std::string_view piece = tokenBytes(id, options);
    // Only the first token that yields bytes can lose its space, so a hidden BOS in front does not
    // use up the chance: BOS, " Hello", " world" gives "Hello world".
    if (!started && !piece.empty()) {
      started = true;
      if (stripsLeadingSpace() && piece.front() == ' ') piece.remove_prefix(1);
    }
    out += piece;
  }
  return out;
}

std::size_t Tokenizer::size() const { return t_->v.tokens.size(); }
ModelKind Tokenizer::kind() const { return t_->v.kind; }
TokenType Tokenizer::type(TokenId id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= size()) return TokenType::Unused;
  return t_->typeOf(id);
}
std::optional<TokenId> Tokenizer::find(std::string_view text) const { return t_->lookup(text); }
const std::string& Tokenizer::text(TokenId id) const {
  // The function returns a reference, so an id out of range needs a string that outlives the call.
  static const std::string none;
  if (id < 0 || static_cast<std::size_t>(id) >= size()) return none;
  return t_->v.tokens[static_cast<std::size_t>(id)];
}
std::optional<TokenId> Tokenizer::bos() const { return t_->v.bos; }
std::optional<TokenId> Tokenizer::eos() const { return t_->v.eos; }
std::optional<TokenId> Tokenizer::eot() const { return t_->v.eot; }
bool Tokenizer::addBos() const { return t_->v.addBos; }
bool Tokenizer::stripsLeadingSpace() const { return t_->v.kind == ModelKind::Llama && t_->v.addSpacePrefix; }
// An absent eos or eot compares unequal to every id.
bool Tokenizer::isEndOfGeneration(TokenId id) const { return id == t_->v.eos || id == t_->v.eot; }

}  // namespace engine::tokenizer
