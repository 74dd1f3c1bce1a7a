#pragma once
// The built-in model: a deterministic stand-in for the platform's on-device
// model, driven by a model script (see README.md), so that clients and tests
// can rely on what it says.

#include <memory>
#include <string>

#include "common/result.hpp"
#include "model/model_script.hpp"
#include "model/system_language_model.hpp"

namespace model {

// The model that a script describes. Thread-safe: the script is read-only.
std::shared_ptr<SystemLanguageModel> makeBuiltinModel(ModelScript script);

// The model for this process: the script named by MIRELO_MODEL_SCRIPT, read
// once, or an available model without a reported context size when the
// variable is unset or empty. The error is a one-line text naming the file and
// the problem; the caller prints it and exits with status 2.
common::Result<std::shared_ptr<SystemLanguageModel>, std::string> loadBuiltinModelFromEnvironment();

}  // namespace model
