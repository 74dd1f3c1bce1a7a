#pragma once

#include "dev_node.hpp"
#include "router.hpp"

namespace devnode {

// The page behind the login URL: opening it signs the node in.
class LoginPage final : public Router {
 public:
  explicit LoginPage(DevNode& node) : node_(node) {}
  Outcome route(const Request& req) override;

 private:
  DevNode& node_;
};

}  // namespace devnode
