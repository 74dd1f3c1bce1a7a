// Zephyr markers, as TinyLlama's chat model uses them:
//   <|system|>\n{system}</s>\n<|user|>\n{user}</s>\n<|assistant|>\n{assistant}</s>\n<|assistant|>\n
// The role markers are plain text in these vocabularies; </s> is EOS.

#include "layouts.hpp"

namespace engine::chat::detail {

Result<Prompt> renderZephyr(const Transcript& transcript) {
  const Transcript t = withToolsAsText(transcript);
  Prompt p;
  for (const Message& m : t.messages) {
    p.marker(m.role == Role::System ? "<|system|>" : m.role == Role::Assistant ? "<|assistant|>" : "<|user|>");
    p.append("\n");
    p.append(m.content);
    p.marker("</s>");
    p.append("\n");
  }
  p.marker("<|assistant|>");
  p.append("\n");
  return p;
}

}  // namespace engine::chat::detail
