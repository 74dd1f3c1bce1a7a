#pragma once
// Model-layer errors as the server's Failure: generation errors keep their
// kind (the error mapping tells three of them apart), a tool's own error
// becomes a ToolCallFailure, the rest are known by their description.

#include "failure.hpp"
#include "model/model_error.hpp"

namespace mirelo {

Failure toFailure(const model::ModelError& error);

}  // namespace mirelo
