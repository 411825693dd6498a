/*
 * Gathers ForEachToken's views into a vector without copying text, so value's bytes must outlive
 * it.
 */
#include "db/tokenize.h"

namespace db {

std::vector<std::string_view> tokenize(std::string_view value) {
  std::vector<std::string_view> tokens;
  ForEachToken(value, [&tokens](std::string_view token) { tokens.push_back(token); });
  return tokens;
}

}  // namespace db
