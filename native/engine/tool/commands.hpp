#pragma once
// The subcommands of mirelo-gguf. Each returns the process exit status and
// prints its JSON to stdout; failures are one line on stderr, status 2.

#include <span>
#include <string>
#include <string_view>

#include "engine/gguf/file.hpp"

namespace engine::tool {

using Args = std::span<const std::string_view>;

int runInfo(Args args);
int runEval(Args args);
int runBench(Args args);
int runTokenize(Args args);

// The chat format the file's template belongs to, for `info`; null until the
// chat-format library provides it.
std::string chatFormatName(const gguf::File& file);

}  // namespace engine::tool
