// Base64 (the standard alphabet, with padding), the form in which etcd's
// JSON gateway carries keys and values.
#ifndef QUILLON_REPLICA_BASE64_H_
#define QUILLON_REPLICA_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace db::replica {

std::string Base64Encode(std::string_view bytes);

// The bytes text encodes; std::nullopt when it is not base64 (a character
// outside the alphabet, a length that is not a multiple of four, padding
// anywhere but at the end).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace db::replica

#endif  // QUILLON_REPLICA_BASE64_H_
