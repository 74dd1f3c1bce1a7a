// Model-layer errors reach clients through the same mapping as every other
// failure: kinds kept where the answer depends on them.

#include <gtest/gtest.h>

#include <memory>

#include "error_mapping.hpp"
#include "model/testing/fake_model.hpp"
#include "model_failure.hpp"

namespace mirelo::testing {
namespace {

// Follows errors of the model layer through both conversions, toFailure and then apiError, and
// checks the status and type that result. LookupDown supplies the cause inside a tool error, so
// that its description can travel along.
class LookupDown final : public model::ToolFailure {
 public:
  std::string description() const override { return "lookup service down"; }
};

TEST(ModelFailure, MapsThroughTheOneErrorMapping) {
  using Kind = model::GenerationError::Kind;
  const auto toolError = model::ToolCallError{"lookup", std::make_shared<LookupDown>()};
  const struct {
    const char* name;
    model::ModelError error;
    int status;
    std::string type;
  } cases[] = {
      {"context window", model::GenerationError{Kind::exceededContextWindowSize, "x"}, 400, "context_length_exceeded"},
      {"guardrail", model::GenerationError{Kind::guardrailViolation, "x"}, 400, "content_filter"},
      {"tool error", toolError, 500, "server_error"},
      {"schema error",
       model::GenerationSchemaError{model::GenerationSchemaError::Kind::duplicateProperty, "duplicate property a"},
       500, "server_error"},
      {"content error", model::GeneratedContentError{"not JSON"}, 500, "server_error"},
  };
  const auto model = model::testing::FakeModel::available(2048);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure failure = toFailure(c.error);
    const APIError answer = apiError(failure, model);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.type, c.type);
    // The 400 answers have messages of their own. The 500 answers are a prefix plus the model
    // layer's description, so the expected text is computed from the same error.
    if (c.status == 500) {
      EXPECT_EQ(answer.message, "Apple's on-device model failed: " + model::localizedDescription(c.error));
    }
  }
  // The status and type do not show which tool failed, so the Failure is examined directly. The
  // null check is an ASSERT because the next line dereferences the pointer.
  const Failure tool = toFailure(toolError);
  ASSERT_NE(tool.as<ToolCallFailure>(), nullptr);
  EXPECT_EQ(tool.as<ToolCallFailure>()->toolName, "lookup");
}

}  // namespace
}  // namespace mirelo::testing
