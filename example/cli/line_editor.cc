#include "example/cli/line_editor.h"

#include <fcntl.h>
#include <pwd.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "db/utf8.h"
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

// The candidates of the completion in progress, handed out one by one by
// Generate; readline's completion interface is a pair of C callbacks.
std::vector<std::string>* completion_words = nullptr;

char* Generate(const char* /*text*/, int state) {
  static std::size_t next = 0;
  if (state == 0) next = 0;
  if (completion_words == nullptr || next >= completion_words->size()) return nullptr;
  // readline frees each match with free().
  return ::strdup((*completion_words)[next++].c_str());
}

char** Complete(const char* text, int start, int /*end*/) {
  rl_attempted_completion_over = 1;  // never fall back to file names
  std::vector<std::string> words =
      CompletionCandidates(std::string_view(rl_line_buffer, static_cast<std::size_t>(start)), text);
  completion_words = &words;
  char** matches = rl_completion_matches(text, Generate);
  completion_words = nullptr;
  return matches;
}

// Creates the history file (readline appends only to an existing one),
// readable by its owner alone since it holds whatever was typed.
void TouchHistoryFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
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
  rl_readline_name = "quillon";  // for $if quillon in ~/.inputrc
  rl_attempted_completion_function = Complete;
  // Commands match in any letter case, so their completion does too; this
  // also lets "co" list both count and CommitIndex.
  rl_variable_bind("completion-ignore-case", "on");
  if (echo_to_stderr) rl_outstream = stderr;
  using_history();
  stifle_history(kHistoryLines);
  if (!history_path_.empty()) {
    TouchHistoryFile(history_path_);
    read_history(history_path_.c_str());
    history_truncate_file(history_path_.c_str(), kHistoryLines);
  }
}

LineEditor::~LineEditor() {
  std::free(line_);
  rl_attempted_completion_function = nullptr;
  clear_history();
}

void LineEditor::Remember(std::string_view line) {
  if (db::TrimWhiteSpace(line).empty()) return;
  if (history_length > 0) {
    const HIST_ENTRY* last = history_get(history_base + history_length - 1);
    if (last != nullptr && line == last->line) return;
  }
  const std::string copy(line);
  add_history(copy.c_str());
  if (!history_path_.empty()) append_history(1, history_path_.c_str());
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
