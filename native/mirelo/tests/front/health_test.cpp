// The availability report and the model list for every state of the model.

#include <gtest/gtest.h>

#include "model/testing/fake_model.hpp"
#include "health.hpp"
#include "json_writer.hpp"

namespace mirelo::testing {
namespace {

using model::testing::FakeModel;
using Reason = model::UnavailableReason;

// Compares the availability report and the model list for a fake model in each state. Both are
// built as JSON values from the same model and then written out, so the comparison covers member
// order and spacing as well as content. The list has its one entry even when the model is
// unavailable; what disappears is context_length.
TEST(Health, ReportsEveryModelState) {
  const struct {
    const char* name;
    // The text given to unavailable() reaches the report just for Reason::other, where it appears
    // in parentheses; the named reasons have sentences of their own.
    FakeModel model;
    const char* report;
    const char* list;
  } cases[] = {
      {"available, no reported size", FakeModel::available(), R"({"available":true,"contextSize":4096})",
       R"({"object":"list","data":[{"id":"apple-on-device","object":"model","owned_by":"apple","context_length":4096}]})"},
      {"available, reported size", FakeModel::available(8192), R"({"available":true,"contextSize":8192})",
       R"({"object":"list","data":[{"id":"apple-on-device","object":"model","owned_by":"apple","context_length":8192}]})"},
      {"not eligible", FakeModel::unavailable(Reason::deviceNotEligible, "deviceNotEligible"),
       R"({"available":false,"reason":"This Mac can't run Apple Intelligence."})",
       R"({"object":"list","data":[{"id":"apple-on-device","object":"model","owned_by":"apple"}]})"},
      {"turned off", FakeModel::unavailable(Reason::appleIntelligenceNotEnabled, "appleIntelligenceNotEnabled"),
       "{\"available\":false,\"reason\":\"Apple Intelligence is turned off. Turn it on in System Settings \u2192 "
       "Apple Intelligence & Siri.\"}",
       R"({"object":"list","data":[{"id":"apple-on-device","object":"model","owned_by":"apple"}]})"},
      {"downloading", FakeModel::unavailable(Reason::modelNotReady, "modelNotReady"),
       R"({"available":false,"reason":"Apple's on-device model is still downloading. Try again later."})",
       R"({"object":"list","data":[{"id":"apple-on-device","object":"model","owned_by":"apple"}]})"},
      {"unknown reason", FakeModel::unavailable(Reason::other, "batteryTooLow"),
       R"({"available":false,"reason":"Apple's on-device model is unavailable (batteryTooLow)."})",
       R"({"object":"list","data":[{"id":"apple-on-device","object":"model","owned_by":"apple"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeJSON(availabilityJSON(c.model)), c.report);
    EXPECT_EQ(writeJSON(modelListJSON(c.model)), c.list);
  }
}

}  // namespace
}  // namespace mirelo::testing
