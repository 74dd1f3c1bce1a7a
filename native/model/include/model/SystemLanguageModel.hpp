#pragma once
// The on-device language model as the server sees it: availability, context
// size, and (in the other headers of this folder) sessions, transcripts,
// schemas and errors. The server talks only to these types; the built-in
// model is the one backend on this platform.
//
// Threads: availability() and contextSize() may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

class SystemLanguageModel {
 public:
  virtual ~SystemLanguageModel() = default;
  virtual Availability availability() const = 0;
  // The context window the platform reports, if it reports one.
  virtual std::optional<std::int64_t> reportedContextSize() const = 0;
  // The reported size, else kDefaultContextSize.
  std::int64_t contextSize() const { return reportedContextSize().value_or(kDefaultContextSize); }
};

}  // namespace model
