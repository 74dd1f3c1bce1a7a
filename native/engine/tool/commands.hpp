#pragma once
// The subcommands of mirelo-gguf. Each returns the process exit status and
// prints its JSON to stdout; failures are one line on stderr, status 2.
// `tokenize` is the tokenizer library's (engine/tokenizer/tokenize_command.hpp).

#include <span>
#include <string_view>

namespace engine::tool {

using Args = std::span<const std::string_view>;

int runInfo(Args args);
int runEval(Args args);
int runBench(Args args);

}  // namespace engine::tool
