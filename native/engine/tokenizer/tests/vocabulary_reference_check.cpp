// Checks our tokenizer, loaded from a model file through the metadata
// adapter, against the ids a published tokenizer gave for the same corpus:
//   engine_tokenizer_reference_check MODEL.gguf EXPECTED.json CHAT_FORMAT
// Prints each difference with the token texts on both sides; exit status 1
// when there is any. CHAT_FORMAT is the name the file's chat template must
// be recognised as ("-": the file has none); a chat rendered in it must give
// the ids of its text read with control tokens.

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/utf8.hpp"
#include "engine/chat/format_from_gguf.hpp"
#include "engine/gguf/file.hpp"
#include "engine/tokenizer/stream_decoder.hpp"
#include "engine/tokenizer/tokenizer.hpp"
#include "engine/tokenizer/vocabulary_from_gguf.hpp"

namespace engine::tokenizer::testing {
namespace {

std::string describe(const Tokenizer& tokenizer, const std::vector<TokenId>& ids) {
  nlohmann::json out = nlohmann::json::array();
  for (const TokenId id : ids) out.push_back(std::to_string(id) + ":" + tokenizer.text(id));
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int checkChatFormat(const gguf::File& file, const Tokenizer& tokenizer, std::string_view expected) {
  const auto format = chat::formatFromGguf(file);
  if (!format) {
    if (expected == "-" && format.error().code == chat::ErrorCode::NoTemplate) return 0;
    std::cerr << "[chat] " << format.error().message << "\n";
    return 1;
  }
  if (format->name() != expected) {
    std::cerr << "[chat] recognised as " << format->name() << ", want " << expected << "\n";
    return 1;
  }
  const chat::Transcript transcript = {
      {{chat::Role::System, "Be brief.", {}, {}, {}}, {chat::Role::User, "Hello, how are you?", {}, {}, {}},
       {chat::Role::Assistant, "Fine, thanks.", {}, {}, {}}, {chat::Role::User, "Count: 1 2 3", {}, {}, {}}},
      {}};
  const auto prompt = format->render(transcript);
  if (!prompt) {
    std::cerr << "[chat] " << prompt.error().message << "\n";
    return 1;
  }
  std::vector<PromptPiece> pieces;
  for (const auto& s : prompt->segments) pieces.push_back({s.text, s.special});
  const auto got = tokenizer.encode(pieces);
  const auto want = tokenizer.encode(prompt->text(), EncodeOptions{.parseSpecial = true});
  if (got != want) {
    std::cerr << "[chat] prompt pieces\n  want " << describe(tokenizer, want) << "\n  got  " << describe(tokenizer, got) << "\n";
    return 1;
  }
  return 0;
}

int run(const std::string& modelPath, const std::string& expectedPath, std::string_view chatFormat) {
  auto file = gguf::File::open(modelPath);
  if (!file) {
    std::cerr << modelPath << ": " << file.error().message << "\n";
    return 2;
  }
  auto vocabulary = vocabularyFromGguf(**file);
  if (!vocabulary) {
    std::cerr << modelPath << ": " << vocabulary.error().message << "\n";
    return 2;
  }
  auto tokenizer = Tokenizer::create(std::move(*vocabulary));
  if (!tokenizer) {
    std::cerr << modelPath << ": " << tokenizer.error().message << "\n";
    return 2;
  }
  std::ifstream in(expectedPath);
  const auto cases = nlohmann::json::parse(in, nullptr, false);
  if (!cases.is_array() || cases.empty()) {
    std::cerr << expectedPath << ": not a list of cases\n";
    return 2;
  }
  int failures = 0;
  for (const auto& c : cases) {
    const auto text = c.at("text").get<std::string>();
    for (const bool special : {false, true}) {
      const auto want = c.at(special ? "special" : "plain").get<std::vector<TokenId>>();
      const auto got = tokenizer->encode(text, EncodeOptions{.parseSpecial = special});
      if (got != want) {
        ++failures;
        std::cerr << (special ? "[special] " : "[plain] ") << nlohmann::json(text).dump() << "\n  want "
                  << describe(*tokenizer, want) << "\n  got  " << describe(*tokenizer, got) << "\n";
      }
    }
    const auto ids = tokenizer->encode(text);
    const auto decoded = tokenizer->decode(ids);
    if (decoded != c.at("decoded").get<std::string>()) {
      ++failures;
      std::cerr << "[decode] " << nlohmann::json(text).dump() << "\n  got "
                << nlohmann::json(decoded).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    // Token by token, every piece handed out is whole UTF-8 and all of them are the same bytes.
    StreamDecoder stream(*tokenizer);
    std::string streamed;
    bool whole = true;
    for (const TokenId id : ids) {
      const std::string piece = stream.push(id);
      whole = whole && common::isValidUTF8(piece);
      streamed += piece;
    }
    streamed += stream.finish();
    if (streamed != decoded || !whole) {
      ++failures;
      std::cerr << "[stream] " << nlohmann::json(text).dump() << (whole ? "" : ": a piece split a character") << "\n";
    }
  }
  failures += checkChatFormat(**file, *tokenizer, chatFormat);
  std::cout << cases.size() << " texts, " << failures << " differences\n";
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace engine::tokenizer::testing

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: engine_tokenizer_reference_check MODEL.gguf EXPECTED.json CHAT_FORMAT\n";
    return 2;
  }
  return engine::tokenizer::testing::run(argv[1], argv[2], argv[3]);
}
