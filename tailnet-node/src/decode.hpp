#pragma once
// LocalAPI answers decoded into the node layer's records. Only the fields the
// sidecar reads are kept; null and absent fields read as empty, a field of the
// wrong JSON type is an error (it means we misunderstand the daemon).

#include <tailnet_node/node.hpp>
#include <tailnet_node/result.hpp>

#include <string>
#include <string_view>

namespace tailnet_node::detail {

Result<Status> decodeStatus(std::string_view body);
Result<LoginProfile> decodeLoginProfile(std::string_view body);
Result<WhoIs> decodeWhoIs(std::string_view body);
// One line of the IPN bus, without its line feed.
Result<Notification> decodeNotification(std::string_view line);

// The message of an error answer: plain text, or the "Error" member of a JSON
// object, trimmed of surrounding white space.
std::string errorBodyText(std::string_view body);

}  // namespace tailnet_node::detail
