#include "example/cli/line_editor.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

#include "util/utf8.h"
#include "example/cli/line_reader.h"
#include "example/cli/output.h"

namespace cli {

namespace {

constexpr std::string_view kCommandWords[] = {"add", "count", "seed", "help", "exit", "quit"};
constexpr std::string_view kQueryWords[] = {"key",  "value", "CommitIndex",
                                            "like", "LIMIT", "OFFSET"};

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(text[i]);
    const unsigned char b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// Copies text into memory that the line editor frees with free().
char* Duplicate(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// The matches in the form the line editor takes: the text to put in place
// of the word, then each match, then a null pointer. One match replaces the
// word whole, so "lim" becomes "LIMIT". Several replace it with the longest
// prefix they share in any letter case, the word's own letters kept and the
// rest taken from the first match. A single match is also listed once, as
// the editor's own matching function does.
char** MatchArray(std::string_view word, const std::vector<std::string>& words) {
  if (words.empty()) return nullptr;
  std::size_t common = words[0].size();
  for (const std::string& w : words) {
    std::size_t i = 0;
    while (i < common && i < w.size() &&
           std::tolower(static_cast<unsigned char>(w[i])) ==
               std::tolower(static_cast<unsigned char>(words[0][i]))) {
      ++i;
    }
    common = i;
  }
  std::string replacement = words[0];
  if (words.size() > 1) {
    replacement = std::string(word) + words[0].substr(word.size(), common - word.size());
  }
  char** matches = static_cast<char**>(std::calloc(words.size() + 2, sizeof(char*)));
  if (matches == nullptr) return nullptr;
  matches[0] = Duplicate(replacement);
  for (std::size_t i = 0; i < words.size(); ++i) matches[i + 1] = Duplicate(words[i]);
  return matches;
}

// The bytes that the first chars characters of line take. The line editor
// counts positions in characters of the locale's multibyte encoding; a byte
// that does not decode counts as one character.
std::size_t BytesOfCharacters(std::string_view line, int chars) {
  std::mbstate_t state{};
  std::size_t pos = 0;
  for (int i = 0; i < chars && pos < line.size(); ++i) {
    std::size_t n = std::mbrlen(line.data() + pos, line.size() - pos, &state);
    if (n == 0 || n > line.size() - pos) {
      n = 1;
      state = std::mbstate_t{};
    }
    pos += n;
  }
  return pos;
}

char** Complete(const char* text, int start, int /*end*/) {
  rl_attempted_completion_over = 1;  // never fall back to file names
  const std::string_view line(rl_line_buffer);
  const std::string_view word(text);
  return MatchArray(word,
                    CompletionCandidates(line.substr(0, BytesOfCharacters(line, start)), word));
}

// Writes text at the file's offset (its end when opened to append); gives
// up at the first failure.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The history file holds one entry a line, oldest first, as plain text
// (the line editor's own history files escape blanks and carry a header).
// Reading it creates it, readable by its owner alone since it holds whatever
// was typed; a file of more than kHistoryLines entries is cut to its last
// ones (a read-only one is only read). The history is a convenience: a file that cannot be read or
// written leaves it in memory only.
std::vector<std::string> LoadHistoryFile(const std::string& path) {
  std::vector<std::string> lines;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const bool writable = fd >= 0;
  if (!writable) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t newline = text.find('\n', pos);
    if (newline == std::string::npos) newline = text.size();
    if (newline > pos) lines.emplace_back(text, pos, newline - pos);
    pos = newline + 1;
  }
  if (lines.size() > static_cast<std::size_t>(LineEditor::kHistoryLines)) {
    lines.erase(lines.begin(), lines.end() - LineEditor::kHistoryLines);
    std::string kept;
    for (const std::string& line : lines) kept.append(line).push_back('\n');
    if (writable && ::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0) WriteAll(fd, kept);
  }
  ::close(fd);
  return lines;
}

void AppendToHistoryFile(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string entry(line);
  entry.push_back('\n');
  WriteAll(fd, entry);
  ::close(fd);
}

}  // namespace

std::vector<std::string> CompletionCandidates(std::string_view before, std::string_view word) {
  std::vector<std::string> out;
  const bool first_word = db::TrimWhiteSpace(before).empty();
  if (first_word) {
    for (std::string_view w : kCommandWords) {
      if (StartsWithIgnoringCase(w, word)) out.emplace_back(w);
    }
  }
  for (std::string_view w : kQueryWords) {
    if (StartsWithIgnoringCase(w, word)) out.emplace_back(w);
  }
  return out;
}

std::string HistoryPath() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return "";
  if (home.back() != '/') home.push_back('/');
  return home + ".quillon_history";
}

std::string EditorPrompt(bool colour) {
  if (!colour) return "quillon> ";
  std::string prompt = "\001";
  prompt.append(kBlue);
  prompt.append("\002quillon\001");
  prompt.append(kReset);
  prompt.append("\002> ");
  return prompt;
}

LineEditor::LineEditor(std::string prompt, std::string history_path, bool echo_to_stderr)
    : prompt_(std::move(prompt)), history_path_(std::move(history_path)) {
  // Keys arrive in the terminal's character set, which the editor decodes
  // by the locale: take it from the environment, as a terminal program does.
  std::setlocale(LC_CTYPE, "");
  rl_readline_name = "quillon";  // for lines starting "quillon:" in ~/.editrc
  rl_attempted_completion_function = Complete;
  // Set before the editor starts, which the first history call does.
  if (echo_to_stderr) rl_outstream = stderr;
  using_history();
  stifle_history(kHistoryLines);
  if (!history_path_.empty()) {
    const std::vector<std::string> entries = LoadHistoryFile(history_path_);
    for (const std::string& entry : entries) add_history(entry.c_str());
    if (!entries.empty()) last_entry_ = entries.back();
  }
}

LineEditor::~LineEditor() {
  std::free(line_);
  rl_attempted_completion_function = nullptr;
  clear_history();
}

void LineEditor::Remember(std::string_view line) {
  if (db::TrimWhiteSpace(line).empty() || line == last_entry_) return;
  last_entry_ = line;
  add_history(last_entry_.c_str());
  if (!history_path_.empty()) AppendToHistoryFile(history_path_, line);
}

bool LineEditor::ReadLine(std::string_view* line) {
  if (done_) return false;
  std::free(line_);
  line_ = readline(prompt_.c_str());
  if (line_ == nullptr) {
    done_ = true;
    return false;
  }
  std::string_view read(line_);
  // The same limit as for piped input, where a line must fit the buffer.
  if (read.size() > LineReader::kMaxLineBytes) {
    done_ = true;
    return false;
  }
  if (!read.empty() && read.back() == '\r') read.remove_suffix(1);
  Remember(read);
  *line = read;
  return true;
}

}  // namespace cli
