// mirelo-gguf: inspect, run and measure GGUF models with the engine.
#include <iostream>
#include <string_view>
#include <vector>

#include "engine/tokenizer/tokenize_command.hpp"
#include "tool/cli.hpp"
#include "tool/commands.hpp"

// Picks the subcommand by the first argument and passes its exit status on. The subcommands see
// only what follows their own name.
int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    return engine::tool::usage("usage: mirelo-gguf info|tokenize|eval|bench FILE [options]");
  }
  const std::string_view command = args.front();
  // A view into args, which lives until main returns; it is empty when the command stands alone.
  const engine::tool::Args rest(args.data() + 1, args.size() - 1);
  if (command == "info") return engine::tool::runInfo(rest);
  if (command == "eval") return engine::tool::runEval(rest);
  if (command == "bench") return engine::tool::runBench(rest);
  if (command == "tokenize") return engine::tokenizer::runTokenizeCommand(rest, std::cout, std::cerr);
  return engine::tool::usage("unknown command '" + std::string(command) + "' (info, tokenize, eval, bench)");
}
