#pragma once
// A session: the model, the tools it may call and the transcript it continues.
//
// Threads: the calls are synchronous; each blocks the calling thread (any
// thread) until the generation ends. One call at a time per session. Tools may
// be called during a generation, possibly from other threads.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "model/generated_content.hpp"
#include "model/generation_options.hpp"
#include "model/generation_schema.hpp"
#include "model/model_error.hpp"
#include "model/system_language_model.hpp"
#include "model/tool.hpp"
#include "model/transcript.hpp"

namespace model {

// Asked as a reply grows; true ends the generation early (its client has gone).
using StopRequested = std::function<bool()>;

class LanguageModelSession {
 public:
  LanguageModelSession(std::shared_ptr<const SystemLanguageModel> model, std::vector<std::shared_ptr<Tool>> tools,
                       Transcript transcript);

  // A plain text reply. A reply that stopRequested ends fails with
  // GenerationError::Kind::other and does not join the history.
  common::Result<std::string, ModelError> respond(const std::string& prompt, const GenerationOptions& options = {},
                                                  const StopRequested& stopRequested = {});

  // A structured reply that fits the schema; stopRequested as above.
  common::Result<GeneratedContent, ModelError> respond(const std::string& prompt, const GenerationSchema& schema,
                                                       bool includeSchemaInPrompt, const GenerationOptions& options = {},
                                                       const StopRequested& stopRequested = {});

  // A plain text reply delivered as growing snapshots, each the whole reply so
  // far. Ends successfully after the last snapshot, or early when the handler
  // returns SnapshotAction::stop.
  common::Result<void, ModelError> streamResponse(const std::string& prompt, const GenerationOptions& options,
                                          const SnapshotHandler& onSnapshot);

  // The history so far: the initial transcript plus every completed exchange.
  const Transcript& transcript() const { return transcript_; }
  const std::vector<std::shared_ptr<Tool>>& tools() const { return tools_; }
  const std::shared_ptr<const SystemLanguageModel>& model() const { return model_; }

 private:
  common::Result<GenerationOutput, ModelError> run(const std::string& prompt, const GenerationOptions& options,
                                           const GenerationSchema* schema, bool includeSchemaInPrompt,
                                           const SnapshotHandler& onSnapshot);
  common::Result<GenerationOutput, ModelError> runWhole(const std::string& prompt, const GenerationOptions& options,
                                                        const GenerationSchema* schema, bool includeSchemaInPrompt,
                                                        const StopRequested& stopRequested);

  std::shared_ptr<const SystemLanguageModel> model_;
  std::vector<std::shared_ptr<Tool>> tools_;
  Transcript transcript_;
};

}  // namespace model
