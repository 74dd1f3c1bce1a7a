#include "ChatRoute.hpp"

#include "Health.hpp"
#include "ResponseWriter.hpp"

namespace mirelo {

// Stands in until the chat engine is wired in: refuses while the model is
// unavailable, as the real route will, and says plainly that chat is not
// served yet otherwise.
asio::awaitable<RouteOutcome> handleChatCompletions(RouteContext& context) {
  if (!context.model->availability().available) {
    const JSON report = availabilityJSON(*context.model);
    const auto reason = report.find("reason");
    std::string message = reason != report.end() && reason->is_string() ? reason->get<std::string>() : "unavailable";
    RouteOutcome sent = co_await respondError(context.connection, APIError{503, std::move(message), "model_unavailable"});
    co_return sent;
  }
  co_return APIError{500, "Chat completions are not available in this build yet.", "server_error"};
}

}  // namespace mirelo
