#pragma once
// The command-line flag parser: a flag is "-name" or "--name"; a string flag
// takes its value after "=" or as the next argument; a boolean flag is true on
// its own or takes "=value"; parsing stops at the first argument that is not a
// flag or after a lone "--", and "-h"/"-help" asks for the usage text.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

class FlagSet {
 public:
  enum class Outcome { parsed, help, failed };

  struct ParseResult {
    Outcome outcome = Outcome::parsed;
    std::string complaint;  // one line without its line feed, when failed
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The returned pointers stay valid for the life of the set.
  const std::string* stringFlag(std::string name, std::string defaultValue, std::string help);
  const bool* boolFlag(std::string name, bool defaultValue, std::string help);

  ParseResult parse(std::span<const std::string> args);

  // "Usage of PROGRAM:" and the flags sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string help;
    std::string defaultText;
    std::string stringValue;
    bool boolValue = false;
  };

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;  // map nodes keep the value pointers stable
};

}  // namespace sidecar
