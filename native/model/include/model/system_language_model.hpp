#pragma once
// The on-device language model as the server sees it: availability, context
// size, and (in the other headers of this folder) sessions, transcripts,
// schemas and errors. The server talks only to these types; the built-in
// model is the one backend on this platform.
//
// Threads: every member may be called from any thread, and generate() from
// several threads at once; it blocks the calling thread until the generation
// ends and delivers snapshots on that same thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "model/generated_content.hpp"
#include "model/generation_options.hpp"
#include "model/generation_schema.hpp"
#include "model/model_error.hpp"
#include "model/tool.hpp"
#include "model/transcript.hpp"

namespace model {

enum class UnavailableReason {
  deviceNotEligible,
  appleIntelligenceNotEnabled,
  modelNotReady,
  other,  // a reason this program does not name; see Availability::reasonText
};

struct Availability {
  bool available = true;
  UnavailableReason reason = UnavailableReason::other;
  // The reason's own textual form ("modelNotReady", or the unknown word).
  std::string reasonText;
};

// Context size used when the platform reports none.
inline constexpr std::int64_t kDefaultContextSize = 4096;

// What a snapshot handler tells the generation.
enum class SnapshotAction { proceed, stop };

// Called with each snapshot (the whole reply so far), on the generating thread;
// the generation waits for it to return.
using SnapshotHandler = std::function<SnapshotAction(const std::string& content)>;

// One generation, as a session hands it to its model.
struct GenerationRequest {
  const std::vector<std::shared_ptr<Tool>>& tools;
  const Transcript& transcript;
  const std::string& prompt;
  const GenerationOptions& options;
  const GenerationSchema* schema = nullptr;  // null: a plain text reply
  bool includeSchemaInPrompt = true;
};

struct GenerationOutput {
  std::string text;                        // the reply text (the last snapshot)
  std::optional<GeneratedContent> content;  // set for a schema-constrained reply
};

class SystemLanguageModel {
 public:
  virtual ~SystemLanguageModel() = default;
  virtual Availability availability() const = 0;
  // The context window the platform reports, if it reports one.
  virtual std::optional<std::int64_t> reportedContextSize() const = 0;
  // The reported size, else kDefaultContextSize.
  std::int64_t contextSize() const { return reportedContextSize().value_or(kDefaultContextSize); }

  // Runs one generation; LanguageModelSession is the intended caller. A model
  // that cannot generate (an availability-only double) keeps this default,
  // which fails.
  virtual common::Result<GenerationOutput, ModelError> generate(const GenerationRequest& request,
                                                        const SnapshotHandler& onSnapshot) const;
};

}  // namespace model
