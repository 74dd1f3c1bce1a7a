// `tokenize` belongs to the tokenizer library; until it is linked in, the
// command says so.
#include "tool/cli.hpp"

namespace engine::tool {

int runTokenize(Args) { return usage("tokenize: not built"); }

}  // namespace engine::tool
