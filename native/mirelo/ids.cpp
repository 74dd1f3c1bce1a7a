#include "ids.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace mirelo {

std::string newUUIDLower() {
  // random_generator_pure reads the OS entropy source on every call and keeps
  // no state, so it is safe on any thread.
  boost::uuids::random_generator_pure generate;
  return boost::uuids::to_string(generate());
}

std::string newUUIDUpper() {
  std::string text = newUUIDLower();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string newReplyId() { return "chatcmpl-" + newUUIDLower(); }

std::int64_t createdNow() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
}

}  // namespace mirelo
