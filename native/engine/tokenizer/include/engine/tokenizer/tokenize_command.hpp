#pragma once
// `mirelo-gguf tokenize FILE TEXT [--special]`: prints the ids of TEXT as a
// JSON array on one line, without BOS. With --special, control-token texts in
// TEXT are read as those tokens. After "--", TEXT may start with "--".
//
// Exit status 0 on success, 2 for a bad command line or a file that cannot be
// used: one line on `err`, "mirelo-gguf: FILE: problem".

#include <ostream>
#include <span>
#include <string_view>

namespace engine::tokenizer {

// `args` are the words after "tokenize".
int runTokenizeCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

// The same from main's arguments: argv[0] is "tokenize" (or the program), the
// rest are the words after it; writes to standard output and error.
int runTokenizeCommand(int argc, char** argv);

}  // namespace engine::tokenizer
