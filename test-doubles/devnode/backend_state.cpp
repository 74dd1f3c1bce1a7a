/*
 * Translates backend states between enum, number and name. The conversions share one table indexed
 * by the enum's value, so its order must follow the enum's numbers.
 */
#include "backend_state.hpp"

#include <array>

namespace devnode {

namespace {
constexpr std::array<std::string_view, 7> names = {
    "NoState", "InUseOtherUser", "NeedsLogin", "NeedsMachineAuth", "Stopped", "Starting", "Running",
};
}  // namespace

std::string_view stateName(BackendState state) { return names.at(static_cast<std::size_t>(state)); }

std::optional<BackendState> parseStateName(std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<BackendState>(i);
  }
  return std::nullopt;
}

// Accepts 0 to 6: 6 gives Running, while 7 and -1 give nullopt.
std::optional<BackendState> stateFromNumber(long long number) {
  if (number < 0 || number >= static_cast<long long>(names.size())) return std::nullopt;
  return static_cast<BackendState>(number);
}

}  // namespace devnode
