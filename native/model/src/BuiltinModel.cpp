/*
 * Wraps a script as a model that reports the script's availability and context size, and keeps the
 * base class's generate().
 */
#include "model/BuiltinModel.hpp"

#include <cstdlib>

namespace model {
namespace {

class BuiltinModel final : public SystemLanguageModel {
 public:
  explicit BuiltinModel(ModelScript script) : script_(std::move(script)) {}

  Availability availability() const override { return script_.availability; }
  std::optional<std::int64_t> reportedContextSize() const override { return script_.contextSize; }

 private:
  const ModelScript script_;
};

}  // namespace

std::shared_ptr<SystemLanguageModel> makeBuiltinModel(ModelScript script) {
  return std::make_shared<BuiltinModel>(std::move(script));
}

Result<std::shared_ptr<SystemLanguageModel>, std::string> loadBuiltinModelFromEnvironment() {
  const char* path = std::getenv("MIRELO_MODEL_SCRIPT");
  // Unset and empty mean the same: a default script, which reports the model as available and
  // gives no context size, so contextSize() falls back to 4096.
  if (path == nullptr || *path == '\0') return makeBuiltinModel(ModelScript{});
  auto script = readModelScript(path);
  if (!script) return unexpected(std::move(script).error());
  return makeBuiltinModel(std::move(*script));
}

}  // namespace model
