#include "engine/tokenizer/tokenize_command.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "engine/gguf/file.hpp"
#include "engine/tokenizer/tokenizer.hpp"
#include "engine/tokenizer/vocabulary_from_gguf.hpp"

namespace engine::tokenizer {

int runTokenizeCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  std::vector<std::string_view> positional;
  bool special = false;
  for (const auto arg : args) {
    if (arg == "--special")
      special = true;
    else
      positional.push_back(arg);
  }
  if (positional.size() != 2) {
    err << "usage: mirelo-gguf tokenize FILE TEXT [--special]\n";
    return 2;
  }
  const std::string path(positional[0]);
  auto file = gguf::File::open(path);
  if (!file) {
    err << path << ": " << file.error().message << "\n";
    return 2;
  }
  auto vocabulary = vocabularyFromGguf(**file);
  if (!vocabulary) {
    err << path << ": " << vocabulary.error().message << "\n";
    return 2;
  }
  auto tokenizer = Tokenizer::create(std::move(*vocabulary));
  if (!tokenizer) {
    err << path << ": " << tokenizer.error().message << "\n";
    return 2;
  }
  const auto ids = tokenizer->encode(positional[1], EncodeOptions{.parseSpecial = special});
  std::string line = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) line += ',';
    line += std::to_string(ids[i]);
  }
  line += "]\n";
  out << line;
  return out.good() ? 0 : 1;
}

int runTokenizeCommand(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return runTokenizeCommand(args, std::cout, std::cerr);
}

}  // namespace engine::tokenizer
