// Whole-text wildcard matching: "*" stands for any run of characters, "?" for
// exactly one, every other character for itself. Text and pattern are decoded
// as UTF-8 first (util/utf8.h), so "?" takes one whole code point.
//
// The match is a greedy scan with a single backtrack point (the star taken
// last). Trying a literal match before a star means a "*" in the pattern that
// faces a "*" in the text matches it one-to-one and records no backtrack
// point; so "*a" does not match "*", although a full glob matcher would say it
// does. The scan's worst case is O(len(str) x len(pattern)). No recursion,
// thread-safe.
#ifndef QUILLON_DB_WILDCARD_H_
#define QUILLON_DB_WILDCARD_H_

#include <string_view>

namespace db {

// The answer of the greedy scan. A pattern with "*" and without "?" takes
// time linear in the text: against a text without "*" the scan answers as
// ordinary glob matching does, which a search for each literal run in turn
// decides (linear in the pattern too); against a text with "*" each star's
// backtracking is replaced by one pass of longest-common-prefix lengths over
// the text (plus the rest of the pattern per star taken). Patterns with "?"
// or without "*" run the scan itself.
bool WildcardMatch(std::string_view str, std::string_view pattern);

// The greedy scan on its own, for any input. WildcardMatch gives the same
// answer everywhere; tests and the fuzz target hold the two against each
// other.
bool GreedyWildcardMatch(std::string_view str, std::string_view pattern);

}  // namespace db

#endif  // QUILLON_DB_WILDCARD_H_
