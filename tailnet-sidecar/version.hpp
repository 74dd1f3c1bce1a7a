#pragma once
// The program's version and the build's record of the modules linked into it.

#include <tailnet_node/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

inline constexpr std::string_view kProgramVersion = "2.0.0-beta.3";

struct ModuleRef {
  std::string path;
  std::string version;
};

struct Module {
  std::string path;
  std::string version;
  std::optional<ModuleRef> replace;
};

struct BuildInfo {
  std::string nodeModulePath;  // which dependency is the embedded node library
  std::vector<Module> deps;    // in link order
};

// The record the build wrote into the program; nullptr when it left none.
const BuildInfo* linkedModules();

// The node library's version from a record (a replacement's version wins).
tailnet_node::Result<std::string> moduleVersion(const BuildInfo* info);

// moduleVersion of this program's own record.
tailnet_node::Result<std::string> tailscaleModuleVersion();

// "ovra-sidecar 2.0.0-beta.3 (PATH VERSION)\n"
std::string versionLine(const BuildInfo& info, std::string_view nodeVersion);

}  // namespace sidecar
