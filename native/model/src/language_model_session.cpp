/*
 * Sends prompts to a model and keeps the conversation as a transcript that each later call passes
 * along. The respond and streamResponse calls all end in run, which asks the model and, on
 * success, appends the prompt and then the reply. The respond calls go through runWhole, which
 * lets the caller stop the model and then takes those entries back out. A call whose generation
 * fails leaves the transcript as it was.
 */
#include "model/language_model_session.hpp"

#include "ids.hpp"

namespace model {

// Ignores the request and the handler and fails each time, so no snapshot is delivered and run
// adds nothing to the transcript.
common::Result<GenerationOutput, ModelError> SystemLanguageModel::generate(const GenerationRequest&,
                                                                   const SnapshotHandler&) const {
  return ModelError{GenerationError{GenerationError::Kind::other, "This model cannot generate replies."}};
}

LanguageModelSession::LanguageModelSession(std::shared_ptr<const SystemLanguageModel> model,
                                           std::vector<std::shared_ptr<Tool>> tools, Transcript transcript)
    : model_(std::move(model)), tools_(std::move(tools)), transcript_(std::move(transcript)) {}

// A null schema asks for free text. The model pointer is used without a check, so the session must
// have been built with a model.
common::Result<GenerationOutput, ModelError> LanguageModelSession::run(const std::string& prompt,
                                                               const GenerationOptions& options,
                                                               const GenerationSchema* schema,
                                                               bool includeSchemaInPrompt,
                                                               const SnapshotHandler& onSnapshot) {
  // Built before the prompt joins the transcript, so the model gets the earlier history and the
  // new prompt apart, not the prompt twice.
  const GenerationRequest request{tools_, transcript_, prompt, options, schema, includeSchemaInPrompt};
  auto output = model_->generate(request, onSnapshot);
  if (!output) return output;
  // The exchange joins the history, as a later call of this session continues it.
  Transcript::Prompt asked{newUUID(), {{newUUID(), prompt}}, options, std::nullopt};
  if (schema != nullptr) asked.responseFormat = *schema;
  transcript_.entries.emplace_back(std::move(asked));
  // Structured content wins over text and enters the history in its JSON form. The two branches
  // yield one temporary string, which the reference keeps alive to the end of the function.
  const std::string& said = output->content ? output->content->jsonString() : output->text;
  transcript_.entries.emplace_back(Transcript::Response{newUUID(), {}, {{newUUID(), said}}});
  return output;
}

// The stop request is looked at only when the model delivers a snapshot, so a model that sends
// none runs to its end.
common::Result<GenerationOutput, ModelError> LanguageModelSession::runWhole(const std::string& prompt,
                                                                    const GenerationOptions& options,
                                                                    const GenerationSchema* schema,
                                                                    bool includeSchemaInPrompt,
                                                                    const StopRequested& stopRequested) {
  bool stopped = false;
  // Remembers where this exchange would begin. With 4 entries before and 6 after a stopped run,
  // the erase below starts at position 4 and removes the two new ones.
  const std::size_t history = transcript_.entries.size();
  auto output = run(prompt, options, schema, includeSchemaInPrompt, [&](const std::string&) {
    // Once a stop is seen it stays: stopRequested is not called again, and each later snapshot
    // answers stop. An empty stopRequested means the call cannot be stopped.
    stopped = stopped || (stopRequested && stopRequested());
    return stopped ? SnapshotAction::stop : SnapshotAction::proceed;
  });
  // After a stop, the error below replaces even an error from the model itself; run has then added
  // nothing, and the erase covers an empty range.
  if (!stopped) return output;
  // A stopped model returns a part of its reply, which must not join the history as if whole.
  transcript_.entries.erase(transcript_.entries.begin() + static_cast<std::ptrdiff_t>(history), transcript_.entries.end());
  return ModelError{GenerationError{GenerationError::Kind::other, "The generation was stopped before its end."}};
}

common::Result<std::string, ModelError> LanguageModelSession::respond(const std::string& prompt,
                                                              const GenerationOptions& options,
                                                              const StopRequested& stopRequested) {
  auto output = runWhole(prompt, options, nullptr, false, stopRequested);
  // The error is moved over by hand because the two Result types hold different values.
  if (!output) return common::unexpected(std::move(output).error());
  return std::move(output->text);
}

common::Result<GeneratedContent, ModelError> LanguageModelSession::respond(const std::string& prompt,
                                                                   const GenerationSchema& schema,
                                                                   bool includeSchemaInPrompt,
                                                                   const GenerationOptions& options,
                                                                   const StopRequested& stopRequested) {
  auto output = runWhole(prompt, options, &schema, includeSchemaInPrompt, stopRequested);
  if (!output) return common::unexpected(std::move(output).error());
  // A model may succeed with text alone although a schema was given; the caller needs content, so
  // that becomes an error here.
  if (!output->content) {
    return ModelError{GenerationError{GenerationError::Kind::other, "The model gave no structured reply."}};
  }
  return std::move(*output->content);
}

// The handler goes straight to the model, and its answers steer the generation. The final output
// is not returned, since the caller has had the snapshots, but run still records it in the
// transcript.
common::Result<void, ModelError> LanguageModelSession::streamResponse(const std::string& prompt,
                                                              const GenerationOptions& options,
                                                              const SnapshotHandler& onSnapshot) {
  auto output = run(prompt, options, nullptr, false, onSnapshot);
  if (!output) return common::unexpected(std::move(output).error());
  return {};
}

}  // namespace model
