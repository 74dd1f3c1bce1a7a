#pragma once
// Tool calls are never run here: each request tool is offered to the model as
// an InterceptingTool, which writes the call down in the request's collector
// and fails with ToolCallIntercepted, ending the generation. The caller then
// answers the client with the recorded calls.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/generation_schema.hpp"
#include "model/model_error.hpp"
#include "model/tool.hpp"

namespace mirelo {

struct CapturedToolCall {
  std::string id;         // "call_" + a new lower-case UUID
  std::string name;       // the tool the model called
  std::string arguments;  // the model's JSON text, unchanged
};

// One per request, shared by its tools and the code that reads the calls.
// Safe under concurrent record() and calls() from any threads.
class ToolCallCollector {
 public:
  void record(std::string name, std::string arguments);
  // A copy, in the order of recording.
  std::vector<CapturedToolCall> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedToolCall> calls_;
};

// The failure every InterceptingTool call ends with; no message of its own.
class ToolCallIntercepted final : public model::ToolFailure {
 public:
  std::string description() const override { return {}; }
};

class InterceptingTool final : public model::Tool {
 public:
  InterceptingTool(std::string name, std::string description, model::GenerationSchema parameters,
                   std::shared_ptr<ToolCallCollector> collector);

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  const model::GenerationSchema& parameters() const override { return parameters_; }
  // Records the call, then always fails with ToolCallIntercepted.
  model::ToolOutcome call(const model::GeneratedContent& arguments) override;

 private:
  std::string name_;
  std::string description_;
  model::GenerationSchema parameters_;
  std::shared_ptr<ToolCallCollector> collector_;
};

// True exactly when the error is a tool-call error whose underlying error is
// a ToolCallIntercepted.
bool isInterception(const model::ModelError& error);

}  // namespace mirelo
