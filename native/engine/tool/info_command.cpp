/*
 * Prints a JSON description of a model file: its dimensions, tensor types, vocabulary, chat format
 * and memory need. The model is fully loaded first, so a file whose tensors don't fit its metadata
 * fails here as it would in eval. The --context option changes only the cache size and the total
 * reported under memory.
 */
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>

#include "engine/chat/format_from_gguf.hpp"
#include "engine/transformer/model.hpp"
#include "tool/cli.hpp"

namespace engine::tool {

int runInfo(Args args) {
  auto parsed = parseArgs(args, {"--context"}, {});
  if (!parsed) return usage(parsed.error().message);
  if (parsed->positional.size() != 1) return usage("usage: mirelo-gguf info FILE [--context N]");
  const std::string path(parsed->positional[0]);
  auto file = gguf::File::open(path);
  if (!file) return fail(path, file.error());
  auto model = transformer::Model::load(*file, transformer::ModelOptions{});
  if (!model) return fail(path, model.error());
  const auto& m = **model;
  const auto& hp = m.hparams();
  // Both the default and the upper bound come from the model, so this option can be checked only
  // after loading.
  auto context = parsed->number("--context", hp.context, 1, hp.context);
  if (!context) return usage(context.error().message);

  uint64_t parameters = 0;
  std::map<std::string, int> types;
  for (const auto& t : (*file)->tensors()) {
    parameters += t.elements;
    // Counts tensors per type, not their bytes or elements.
    ++types[std::string(gguf::typeTraits(t.type).name)];
  }
  nlohmann::json out;
  out["file"] = path;
  out["gguf_version"] = (*file)->version();
  out["architecture"] = std::string(transformer::architectureName(hp.arch));
  out["parameters"] = parameters;
  out["layers"] = hp.layers;
  out["context_length"] = hp.context;
  out["embedding_length"] = hp.hidden;
  out["heads"] = hp.heads;
  out["kv_heads"] = hp.kvHeads;
  out["head_dim"] = hp.headDim;
  out["feed_forward_length"] = hp.ffn;
  out["rope_base"] = hp.ropeBase;
  out["vocab_size"] = m.vocabSize();
  const auto* kind = (*file)->find("tokenizer.ggml.model");
  // Null when the key is missing or does not hold a string.
  out["vocab_kind"] = kind && kind->asString() ? nlohmann::json(std::string(*kind->asString())) : nlohmann::json();
  // The same rule as in Model::bind, which uses the embedding matrix for output when the file has
  // no separate one.
  out["tied_output"] = (*file)->tensor("output.weight") == nullptr;
  out["tensor_types"] = types;
  // A template of no family we render is worth knowing about, not fatal:
  // the file is still inspectable, so the problem goes beside a null format.
  auto format = chat::formatFromGguf(**file);
  out["chat_format"] = format ? nlohmann::json(std::string(format->name())) : nlohmann::json();
  // A file without a template is an ordinary case and gets the null format alone.
  if (!format && format.error().code != chat::ErrorCode::NoTemplate) out["chat_format_problem"] = format.error().message;
  const auto mem = m.memory();
  // The cache grows linearly with the context: 262144 bytes per position over 4096 positions come
  // to 1 GiB.
  const size_t kv = mem.kvBytesPerPosition * *context;
  out["memory"] = {{"weights_bytes", mem.weightBytes},
                   {"kv_cache_bytes", kv},
                   {"kv_cache_context", *context},
                   {"scratch_bytes", mem.scratchBytes},
                   {"total_bytes", mem.weightBytes + kv + mem.scratchBytes}};
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace engine::tool
