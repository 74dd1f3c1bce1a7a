#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devnode {

// An injected misbehaviour of one LocalAPI path ("status", "cert", "cert/h.example").
struct FaultRule {
  std::string path;
  unsigned status = 0;  // 0: answer normally after the delay
  std::string body;
  int count = 1;  // -1: until cleared
  std::chrono::milliseconds hang{0};
};

class FaultTable {
 public:
  void add(FaultRule rule);
  void clear() { rules_.clear(); }
  // The rule that applies to this call, used up by one.
  std::optional<FaultRule> take(std::string_view path);

 private:
  std::vector<FaultRule> rules_;
};

}  // namespace devnode
