/*
 * Tokenizes one text with the vocabulary of a model file and prints the ids. The words are sorted
 * into options and positionals, then the file is opened, its vocabulary read and the tokenizer
 * built, each step stopping with its own error message. Output is written only once all of them
 * succeed.
 */
#include "engine/tokenizer/tokenize_command.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "engine/gguf/file.hpp"
#include "engine/tokenizer/tokenizer.hpp"
#include "engine/tokenizer/vocabulary_from_gguf.hpp"

namespace engine::tokenizer {

namespace {

// The tool's one-line failure form: "mirelo-gguf: FILE: problem".
int fail(std::ostream& err, std::string_view subject, std::string_view message) {
  // Without a subject the separator goes too, as in the usage line.
  err << "mirelo-gguf: " << subject << (subject.empty() ? "" : ": ") << message << "\n";
  return 2;
}

}  // namespace

int runTokenizeCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  std::vector<std::string_view> positional;
  bool special = false;
  bool options = true;  // until "--", after which TEXT may itself start with "--"
  for (const auto arg : args) {
    // Only the first "--" is consumed; a second one counts as a positional, so "FILE -- --"
    // tokenizes "--".
    if (options && arg == "--")
      options = false;
    else if (options && arg == "--special")
      special = true;
    else
      positional.push_back(arg);
  }
  if (positional.size() != 2) return fail(err, "", "usage: mirelo-gguf tokenize FILE TEXT [--special]");
  const std::string path(positional[0]);
  auto file = gguf::File::open(path);
  if (!file) return fail(err, path, file.error().message);
  auto vocabulary = vocabularyFromGguf(**file);
  if (!vocabulary) return fail(err, path, vocabulary.error().message);
  auto tokenizer = Tokenizer::create(std::move(*vocabulary));
  if (!tokenizer) return fail(err, path, tokenizer.error().message);
  const auto ids = tokenizer->encode(positional[1], EncodeOptions{.parseSpecial = special});
  std::string line = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) line += ',';
    line += std::to_string(ids[i]);
  }
  line += "]\n";
  out << line;
  // A write that the stream reports as failed gives 1, apart from the 2 of fail().
  return out.good() ? 0 : 1;
}

int runTokenizeCommand(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return runTokenizeCommand(args, std::cout, std::cerr);
}

}  // namespace engine::tokenizer
