#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace devnode {

// Writes the whole text to a file created with `mode` (so a key is never readable
// by others, not even briefly); returns an error text or "".
std::string writeWholeFile(const std::filesystem::path& path, const std::string& text, mode_t mode);

}  // namespace devnode
