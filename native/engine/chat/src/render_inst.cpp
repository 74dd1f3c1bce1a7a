// [INST] layouts. Llama 2:
//   <s>[INST] <<SYS>>\n{system}\n<</SYS>>\n\n{user} [/INST] {assistant} </s><s>[INST] {user} [/INST]
// Mistral (no system turn: the system text opens the first user message):
//   <s>[INST] {user} [/INST]{assistant}</s>[INST] {user} [/INST]
// The assistant's turn opens right after the last [/INST], so the transcript
// must end with the user.

#include "layouts.hpp"

namespace engine::chat::detail {

Result<Prompt> renderInst(const Transcript& transcript, bool llama2) {
  const Transcript t = withToolsAsText(transcript);
  const auto& ms = t.messages;
  std::size_t from = 0;
  std::string system;
  if (!ms.empty() && ms.front().role == Role::System) {
    system = ms.front().content;
    from = 1;
  }
  if (ms.size() == from || ms.back().role == Role::Assistant)
    return badTranscript("this chat format needs the transcript to end with a user message");

  Prompt p;
  if (!llama2) p.marker("<s>");
  bool first = true;
  for (std::size_t i = from; i < ms.size(); ++i) {
    const Message& m = ms[i];
    if (m.role == Role::Assistant) {
      if (llama2) {
        p.append(" ");
        p.append(strip(m.content));
        p.append(" ");
      } else {
        p.append(m.content);
      }
      p.marker("</s>");
      continue;
    }
    // Users, and system texts after the first, as user turns.
    std::string text = m.content;
    if (first && !system.empty())
      text = llama2 ? "<<SYS>>\n" + system + "\n<</SYS>>\n\n" + text : system + "\n\n" + text;
    first = false;
    if (llama2) {
      p.marker("<s>");
      p.append("[INST] ");
      p.append(strip(text));
    } else {
      p.append("[INST] ");
      p.append(text);
    }
    p.append(" [/INST]");
  }
  return p;
}

}  // namespace engine::chat::detail
