/*
 * Looks up the embedded node library's version in the build's module record and formats the
 * version line; an absent record or entry comes back as an error.
 */
#include "version.hpp"

#include "events.hpp"

namespace sidecar {

tailnet_node::Result<std::string> moduleVersion(const BuildInfo* info) {
  if (info == nullptr) return tailnet_node::Error{"binary has no build info"};
  for (const Module& m : info->deps) {
    if (m.path != info->nodeModulePath) continue;
    // The match is on the original path, so the replacement's version counts even if its own path
    // differs.
    if (m.replace) return m.replace->version;
    return m.version;
  }
  return tailnet_node::Error{info->nodeModulePath + " is not among the build dependencies"};
}

tailnet_node::Result<std::string> tailscaleModuleVersion() { return moduleVersion(linkedModules()); }

std::string versionLine(const BuildInfo& info, std::string_view nodeVersion) {
  return format("%s %s (%s %s)\n", kProgramName, kProgramVersion, info.nodeModulePath, nodeVersion);
}

}  // namespace sidecar
