#pragma once

#include "dev_node.hpp"
#include "local_api.hpp"
#include "router.hpp"

namespace devnode {

// The test and developer controls under /control/ on the second socket.
class ControlApi final : public Router {
 public:
  explicit ControlApi(DevNode& node) : node_(node) {}
  Outcome route(const Request& req) override;

 private:
  Reply dispatch(const Request& req, const Json& body);
  Reply info();
  Reply state(const Json& body);
  Reply https(const Json& body);
  Reply rotateCert(const Json& body);
  Reply send(const Json& body);
  Reply fail(const Json& body);
  Reply addPeer(const Json& body);
  Reply removePeer(const Request& req);
  Reply exit(const Json& body);

  DevNode& node_;
};

}  // namespace devnode
