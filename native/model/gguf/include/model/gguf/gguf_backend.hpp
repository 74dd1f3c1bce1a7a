#pragma once
// The engine behind the model layer: a GGUF model file served as the
// platform's on-device model, with one engine thread that runs the decode
// steps of every active session in one batched forward pass.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "model/system_language_model.hpp"

namespace model::gguf {

struct BackendSettings {
  std::string path;                         // the model file
  std::optional<std::int64_t> contextSize;  // absent: the trained length, at most 4096
  unsigned threads = 0;                     // 0: the cores this process may use, at most 8
};

// Maps the file, checks its header, weights, vocabulary and chat format, and
// starts the engine thread. The error is one line naming the setting and the
// problem (the caller prints it and exits with status 2).
common::Result<std::shared_ptr<SystemLanguageModel>, std::string> loadBackend(const BackendSettings& settings);

// The model this process serves, chosen by the environment: MIRELO_MODEL (a
// GGUF file, with MIRELO_CONTEXT_SIZE and MIRELO_THREADS) or else the built-in
// model of MIRELO_MODEL_SCRIPT. Setting both model variables is an error.
common::Result<std::shared_ptr<SystemLanguageModel>, std::string> loadModelFromEnvironment();

}  // namespace model::gguf
