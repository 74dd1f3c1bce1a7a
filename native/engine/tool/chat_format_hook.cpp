// The chat-format library recognises a file's template; until it is linked
// in, `info` reports no format.
#include "tool/commands.hpp"

namespace engine::tool {

std::string chatFormatName(const gguf::File&) { return {}; }

}  // namespace engine::tool
