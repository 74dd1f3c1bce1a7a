#include "ids.hpp"

#include <algorithm>
#include <cctype>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace model {

std::string newUUID() {
  // One generator per thread: it is not safe to share and costly to seed.
  thread_local boost::uuids::random_generator generate;
  std::string text = boost::uuids::to_string(generate());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace model
