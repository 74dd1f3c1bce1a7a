#include <tailnet_node/node.hpp>

#include <array>
#include <string>

namespace tailnet_node {

std::string_view stateName(State s) {
  static constexpr std::array<std::string_view, 7> names{
      "NoState", "InUseOtherUser", "NeedsLogin", "NeedsMachineAuth", "Stopped", "Starting", "Running"};
  // Decimal texts for the numbers a future daemon might add; built once and
  // never changed, so the views stay valid and threads can share them.
  static const std::array<std::string, 256> decimal = [] {
    std::array<std::string, 256> t;
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = std::to_string(i);
    return t;
  }();
  const int n = static_cast<int>(s);
  if (n >= 0 && n < static_cast<int>(names.size())) return names[static_cast<std::size_t>(n)];
  if (n >= 0 && n < static_cast<int>(decimal.size())) return decimal[static_cast<std::size_t>(n)];
  return n < 0 ? std::string_view("negative state") : std::string_view("state out of range");
}

}  // namespace tailnet_node
