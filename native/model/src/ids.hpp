#pragma once
#include <string>

namespace model {
// A new random UUID in its 36-character text form, upper case.
std::string newUUID();
}  // namespace model
