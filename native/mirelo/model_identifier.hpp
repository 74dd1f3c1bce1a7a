#pragma once
// The one model the server offers, by the name clients send and see.

#include <string_view>

namespace mirelo {

inline constexpr std::string_view kModelIdentifier = "apple-on-device";

}  // namespace mirelo
