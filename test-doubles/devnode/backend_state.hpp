#pragma once

#include <optional>
#include <string_view>

namespace devnode {

// The daemon's backend states; the numbers are what the bus carries.
enum class BackendState {
  NoState = 0,
  InUseOtherUser = 1,
  NeedsLogin = 2,
  NeedsMachineAuth = 3,
  Stopped = 4,
  Starting = 5,
  Running = 6,
};

std::string_view stateName(BackendState state);
std::optional<BackendState> parseStateName(std::string_view name);
std::optional<BackendState> stateFromNumber(long long number);

}  // namespace devnode
