#pragma once
// A tool the model may call during a generation.
//
// Threads: call() runs on the generating thread, and a model may call several
// tools of one session from different threads at once; implementations must
// be safe for that.

#include <memory>
#include <string>

#include "common/result.hpp"
#include "model/generated_content.hpp"
#include "model/generation_schema.hpp"

namespace model {

// The error a tool's call ends with. The session passes it on untouched as the
// underlying error of a ToolCallError; catchers recognise their own kinds by
// type (dynamic_cast).
class ToolFailure {
 public:
  virtual ~ToolFailure() = default;
  virtual std::string description() const = 0;
};

using ToolOutcome = common::Result<std::string, std::shared_ptr<const ToolFailure>>;

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual const GenerationSchema& parameters() const = 0;
  // Whether the schema is shown to the model in the instructions (platform default: yes).
  virtual bool includesSchemaInInstructions() const { return true; }
  // The tool's output text, or the failure that ends the generation.
  virtual ToolOutcome call(const GeneratedContent& arguments) = 0;
};

}  // namespace model
