#include "db/statement.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "util/utf8.h"
#include "util/wildcard.h"

namespace db {

namespace {

// The statement's own white space class: tab, LF, FF, CR and blank. Vertical
// tab is deliberately missing, although trimming treats it as white space.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// End of the run of bytes satisfying pred that starts at p.
template <typename Pred>
inline const char* SkipRun(const char* p, const char* end, Pred pred) {
  while (p < end && pred(*p)) ++p;
  return p;
}

// Reads a run of digits, clamping at max.
template <typename T>
T ReadDecimal(const char* p, const char* end, T max) {
  T v = 0;
  for (; p < end; ++p) {
    const T d = static_cast<T>(*p - '0');
    if (v > (max - d) / 10) return max;
    v = v * 10 + d;
  }
  return v;
}

// The first byte in [p, end) that is the ASCII letter `lower` (given in
// lower case) in either case, or end. Eight bytes at a time, since most
// statements hold no candidate at all and are read in a few steps.
const char* FindLetter(const char* p, const char* end, char lower) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const uint64_t pattern = kOnes * static_cast<unsigned char>(lower);
  while (end - p >= 8) {
    uint64_t block;
    std::memcpy(&block, p, 8);
    // Bytes equal to the letter in either case become zero, and
    // (x - 1s) & ~x & 80s is non-zero exactly when some byte of x is zero.
    const uint64_t x = (block | (kOnes * 0x20)) ^ pattern;
    if (((x - kOnes) & ~x & kHighs) != 0) break;
    p += 8;
  }
  while (p < end && (*p | 0x20) != lower) ++p;
  return p;
}

// The first byte in [p, end) that can start a field word ('k', 'v' or 'C'),
// or end. Eight bytes at a time, like FindLetter.
const char* FindFieldStart(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero = [](uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  while (end - p >= 8) {
    uint64_t block;
    std::memcpy(&block, p, 8);
    if (has_zero(block ^ (kOnes * 'k')) || has_zero(block ^ (kOnes * 'v')) ||
        has_zero(block ^ (kOnes * 'C'))) {
      break;
    }
    p += 8;
  }
  while (p < end && *p != 'k' && *p != 'v' && *p != 'C') ++p;
  return p;
}

// Matches the clause word `upper` (upper-case ASCII) at p in any letter
// case and returns the position after it, or nullptr. Under Unicode simple
// case folding the only letter of LIMIT or OFFSET with a third form is S,
// whose orbit holds U+017F (the long s, bytes C5 BF).
const char* MatchWord(const char* p, const char* end, const char* upper) {
  for (; *upper != '\0'; ++upper) {
    if (p < end && (*p & ~0x20) == *upper) {
      ++p;
    } else if (*upper == 'S' && end - p >= 2 && p[0] == '\xC5' && p[1] == '\xBF') {
      p += 2;
    } else {
      return nullptr;
    }
  }
  return p;
}

// Finds every clause "\s+WORD\s+\d+" in buf[0, n), leftmost first and
// without overlap, removes them all in place and returns the new length.
// *number becomes the first clause's number when there is one.
//
// The scan looks for the word's first letter right after white space; the
// clause then starts where that run of white space starts (the word never
// starts with white space, so the greedy run is the only way in), though
// never before the end of the previous clause. Each run is walked at most
// twice: backwards from the letter behind it and forwards from a word in
// front of it.
std::size_t RemoveClauses(char* buf, std::size_t n, const char* word, int64_t* number) {
  const char first = static_cast<char>(word[0] | 0x20);
  char* const begin = buf;
  const char* const end = buf + n;
  const char* from = begin;  // where the current search began: no clause starts before it
  const char* scan = begin;  // next byte to look at for the first letter
  char* out = begin;         // end of the text kept so far
  bool found = false;
  for (;;) {
    scan = FindLetter(scan, end, first);
    if (scan == end) break;
    if (scan == from || !IsSpace(scan[-1])) {
      ++scan;
      continue;
    }
    const char* word_end = MatchWord(scan, end, word);
    const char* digits = word_end == nullptr ? nullptr : SkipRun(word_end, end, IsSpace);
    const char* clause_end = digits == nullptr ? nullptr : SkipRun(digits, end, IsDigit);
    if (word_end == nullptr || digits == word_end || clause_end == digits) {
      ++scan;
      continue;
    }
    const char* clause_start = scan - 1;
    while (clause_start > from && IsSpace(clause_start[-1])) --clause_start;
    if (!found) {
      *number = ReadDecimal<int64_t>(digits, clause_end, std::numeric_limits<int64_t>::max());
      found = true;
    }
    // Everything before clause_end has been read already, so moving the kept
    // text down cannot clobber text still to be scanned.
    const std::size_t keep = static_cast<std::size_t>(clause_start - from);
    std::memmove(out, from, keep);
    out += keep;
    from = scan = clause_end;
  }
  if (!found) return n;
  const std::size_t tail = static_cast<std::size_t>(end - from);
  std::memmove(out, from, tail);
  return static_cast<std::size_t>(out - begin) + tail;
}

// Finds the conditions in text, left to right without overlap.
void FindConditions(std::string_view text, std::vector<Condition>* out) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // The first '"' at or after searched_from (end when there is none). Kept
  // across candidates so that many operands without a closing quote cost one
  // pass over the text, not one each.
  const char* searched_from = nullptr;
  const char* quote = end;
  const char* p = begin;
  while ((p = FindFieldStart(p, end)) < end) {
    Field field;
    const char* q;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (*p == 'k' && left >= 3 && std::memcmp(p, "key", 3) == 0) {
      field = Field::kKey;
      q = p + 3;
    } else if (*p == 'v' && left >= 5 && std::memcmp(p, "value", 5) == 0) {
      field = Field::kValue;
      q = p + 5;
    } else if (*p == 'C' && left >= 11 && std::memcmp(p, "CommitIndex", 11) == 0) {
      field = Field::kCommitIndex;
      q = p + 11;
    } else {
      ++p;
      continue;
    }
    q = SkipRun(q, end, IsSpace);
    // Operators in the order the alternation tries them. A two-character
    // operator always wins over its first character: the operand cannot
    // start with '='.
    Op op;
    if (q < end && *q == '=') {
      op = Op::kEq;
      q += 1;
    } else if (end - q >= 4 && std::memcmp(q, "like", 4) == 0) {
      op = Op::kLike;
      q += 4;
    } else if (end - q >= 2 && q[1] == '=' && (q[0] == '>' || q[0] == '<')) {
      op = q[0] == '>' ? Op::kGe : Op::kLe;
      q += 2;
    } else if (q < end && (*q == '>' || *q == '<')) {
      op = *q == '>' ? Op::kGt : Op::kLt;
      q += 1;
    } else {
      ++p;
      continue;
    }
    q = SkipRun(q, end, IsSpace);
    Condition c;
    c.field = field;
    c.op = op;
    if (q < end && *q == '"') {
      if (searched_from == nullptr || searched_from > q + 1 || (quote != end && quote <= q)) {
        searched_from = q + 1;
        const void* hit = std::memchr(q + 1, '"', static_cast<std::size_t>(end - q - 1));
        quote = hit != nullptr ? static_cast<const char*>(hit) : end;
      }
      if (quote == end) {
        ++p;
        continue;
      }
      c.valRaw = std::string_view(q, static_cast<std::size_t>(quote + 1 - q));
      // extractString of a quoted run without inner quotes: what lies
      // between the quotes.
      c.operand = c.valRaw.substr(1, c.valRaw.size() - 2);
      c.num = 0;
      p = quote + 1;
    } else if (q < end && IsDigit(*q)) {
      const char* digits_end = SkipRun(q, end, IsDigit);
      c.valRaw = std::string_view(q, static_cast<std::size_t>(digits_end - q));
      c.operand = c.valRaw;
      c.num = ReadDecimal<uint64_t>(q, digits_end, std::numeric_limits<uint64_t>::max());
      p = digits_end;
    } else {
      ++p;
      continue;
    }
    if (out->empty()) out->reserve(4);
    out->push_back(c);
  }
}

// Matches the clause word `upper` (upper-case ASCII) at p in ASCII letters
// of any case and returns the position after it, or nullptr.
const char* MatchAsciiWord(const char* p, const char* end, const char* upper) {
  for (; *upper != '\0'; ++p, ++upper) {
    if (p == end || (*p & ~0x20) != *upper) return nullptr;
  }
  return p;
}

// The plain point read: text (trimmed already) is `key`, white space, `=`,
// white space, a quoted literal, and then nothing but LIMIT and OFFSET
// clauses, each led by white space and its number ended by white space or
// the end. For such a text the general reading finds one `key =`
// condition on the literal and removes the clauses behind it, so that the
// kept text ends where the condition does. False for every other text,
// which is left to the general reading.
struct PointRead {
  std::size_t quote = 0;  // where the literal's opening quote stands
  std::size_t end = 0;    // one past its closing quote: the kept text's size
  int64_t limit = -1;     // the first clauses' numbers, as Statement has them
  int64_t offset = 0;
};
bool MatchPointRead(std::string_view text, PointRead* out) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  if (text.size() < 6 || std::memcmp(begin, "key", 3) != 0) return false;
  const char* p = SkipRun(begin + 3, end, IsSpace);
  if (p == end || *p != '=') return false;
  p = SkipRun(p + 1, end, IsSpace);
  if (p == end || *p != '"') return false;
  const char* const literal = p + 1;
  const void* hit = std::memchr(literal, '"', static_cast<std::size_t>(end - literal));
  if (hit == nullptr) return false;
  const char* const close = static_cast<const char*>(hit);
  // Clauses are removed before conditions are looked for, and one may sit
  // inside the quotes: a literal where white space meets the first letter
  // of LIMIT or OFFSET is left to the general reading.
  for (const char* q = literal; q + 1 < close; ++q) {
    if (IsSpace(q[0]) && ((q[1] | 0x20) == 'l' || (q[1] | 0x20) == 'o')) return false;
  }
  bool have_limit = false, have_offset = false;
  for (p = close + 1; p < end;) {
    const char* const word = SkipRun(p, end, IsSpace);
    if (word == p) return false;
    const char* after = MatchAsciiWord(word, end, "LIMIT");
    const bool is_limit = after != nullptr;
    if (!is_limit) after = MatchAsciiWord(word, end, "OFFSET");
    if (after == nullptr) return false;
    const char* const digits = SkipRun(after, end, IsSpace);
    const char* const digits_end = SkipRun(digits, end, IsDigit);
    if (digits == after || digits_end == digits) return false;
    bool& have = is_limit ? have_limit : have_offset;
    if (!have) {
      *(is_limit ? &out->limit : &out->offset) =
          ReadDecimal<int64_t>(digits, digits_end, std::numeric_limits<int64_t>::max());
      have = true;
    }
    p = digits_end;
  }
  out->quote = static_cast<std::size_t>(literal - 1 - begin);
  out->end = static_cast<std::size_t>(close + 1 - begin);
  return true;
}

// The text ParseStatement reads: sql without White_Space at both ends.
std::string_view Trimmed(std::string_view sql) {
  // A statement that starts and ends with printable ASCII, the usual case,
  // has no white space to trim.
  auto plain = [](char c) { return c > ' ' && c < 0x7F; };
  if (!sql.empty() && plain(sql.front()) && plain(sql.back())) return sql;
  return TrimWhiteSpace(sql);
}

// Points the views of `matches`, which were taken from old_base, into text.
void Rebase(const char* old_base, const std::string& text, std::vector<Condition>* matches) {
  if (old_base == text.data()) return;
  for (Condition& c : *matches) {
    c.valRaw = std::string_view(text.data() + (c.valRaw.data() - old_base), c.valRaw.size());
    c.operand = std::string_view(text.data() + (c.operand.data() - old_base), c.operand.size());
  }
}

}  // namespace

Statement::Statement(const Statement& other)
    : limit(other.limit), offset(other.offset), matches(other.matches), text(other.text) {
  Rebase(other.text.data(), text, &matches);
}

Statement& Statement::operator=(const Statement& other) {
  if (this != &other) {
    limit = other.limit;
    offset = other.offset;
    matches = other.matches;
    text = other.text;
    Rebase(other.text.data(), text, &matches);
  }
  return *this;
}

Statement::Statement(Statement&& other) noexcept
    : limit(other.limit), offset(other.offset), matches(std::move(other.matches)) {
  // A short text lives inside the string object and moves to a new address;
  // a long one keeps its buffer.
  const char* old_base = other.text.data();
  text = std::move(other.text);
  Rebase(old_base, text, &matches);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    limit = other.limit;
    offset = other.offset;
    matches = std::move(other.matches);
    const char* old_base = other.text.data();
    text = std::move(other.text);
    Rebase(old_base, text, &matches);
  }
  return *this;
}

Statement ParseStatement(std::string_view sql) {
  Statement st;
  ParseStatement(sql, &st);
  return st;
}

void ParseStatement(std::string_view sql, Statement* st) {
  if (!ParsePointRead(sql, st)) ParseStatementGeneral(sql, st);
}

bool ParsePointRead(std::string_view sql, Statement* st) {
  const std::string_view text = Trimmed(sql);
  PointRead form;
  if (!MatchPointRead(text, &form)) return false;
  st->limit = form.limit;
  st->offset = form.offset;
  st->text.assign(text.data(), form.end);
  Condition c;
  c.field = Field::kKey;
  c.op = Op::kEq;
  c.valRaw = std::string_view(st->text).substr(form.quote);
  c.operand = c.valRaw.substr(1, c.valRaw.size() - 2);
  c.num = 0;
  st->matches.clear();
  st->matches.push_back(c);
  return true;
}

void ParseStatementGeneral(std::string_view sql, Statement* out) {
  Statement& st = *out;
  st.limit = -1;
  st.offset = 0;
  st.matches.clear();
  st.text.assign(Trimmed(sql));
  std::size_t n = st.text.size();
  // OFFSET is looked for in what removing the LIMIT clauses left, so the two
  // passes run one after the other over the same buffer.
  n = RemoveClauses(st.text.data(), n, "LIMIT", &st.limit);
  n = RemoveClauses(st.text.data(), n, "OFFSET", &st.offset);
  st.text.resize(n);
  FindConditions(st.text, &st.matches);
}

std::string_view extractString(std::string_view text) {
  text = TrimWhiteSpace(text);
  std::size_t b = 0, e = text.size();
  while (b < e && text[b] == '"') ++b;
  while (e > b && text[e - 1] == '"') --e;
  return text.substr(b, e - b);
}

bool TestKey(const Condition& c, std::string_view key) {
  if (c.field != Field::kKey || c.op != Op::kLike) return true;
  return WildcardMatch(key, c.operand);
}

bool TestValue(const Condition& c, std::string_view value) {
  if (c.field != Field::kValue) return true;
  switch (c.op) {
    case Op::kEq:
      return value == c.operand;
    case Op::kLike:
      return WildcardMatch(value, c.operand);
    default:
      return true;
  }
}

bool TestCommitIndex(const Condition& c, uint64_t commitIndex) {
  if (c.field != Field::kCommitIndex) return true;
  switch (c.op) {
    case Op::kLt:
      return commitIndex < c.num;
    case Op::kLe:
      return commitIndex <= c.num;
    case Op::kEq:
      return commitIndex == c.num;
    case Op::kGe:
      return commitIndex >= c.num;
    case Op::kGt:
      return commitIndex > c.num;
    case Op::kLike:
      return true;
  }
  return true;
}

}  // namespace db
