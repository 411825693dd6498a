// Reads the console's lines at a terminal, with line editing, a history
// kept in a file, and Tab completion of command and query words (libedit's
// readline interface). Hands lines out under the same rules as LineReader:
// a line of more than LineReader::kMaxLineBytes bytes ends the input, and a
// carriage return at its end is dropped (after counting towards that limit).
//
// History: every line that is not blank and differs from the line before it
// is added, and appended to the history file at once, so that a console
// that is killed keeps what was typed. The file is plain text, one entry a
// line; it is read when the editor starts and cut to its last kHistoryLines
// lines.
//
// The editor sets the process's LC_CTYPE from the environment, so that it
// decodes typed characters in the terminal's encoding. Its readline
// interface keeps its state in globals: at most one LineEditor may exist at
// a time, used from one thread.
#ifndef QUILLON_EXAMPLE_CLI_LINE_EDITOR_H_
#define QUILLON_EXAMPLE_CLI_LINE_EDITOR_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

class LineEditor {
 public:
  static constexpr int kHistoryLines = 1000;

  // prompt is shown before each line; non-printing sequences in it must be
  // wrapped in \001 and \002 (EditorPrompt). An empty history_path keeps the
  // history in memory only. With echo_to_stderr the prompt and the edited
  // line are drawn on standard error, leaving standard output to the
  // console's results.
  LineEditor(std::string prompt, std::string history_path, bool echo_to_stderr);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Sets *line to the next line and returns true; returns false at the end
  // of input (Ctrl-D on an empty line) and at an over-long line, and then on
  // every later call. *line stays valid until the next call.
  bool ReadLine(std::string_view* line);

 private:
  void Remember(std::string_view line);

  const std::string prompt_;
  const std::string history_path_;
  std::string last_entry_;  // the history's newest entry, not added twice
  char* line_ = nullptr;    // the editor's, freed with free()
  bool done_ = false;
};

// The history file: ~/.quillon_history, home being $HOME, or the user's
// home directory in the password database when HOME is unset or empty;
// empty when neither is known.
std::string HistoryPath();

// The prompt "quillon> ", the word quillon in blue when colour is on, each
// escape sequence wrapped in \001 and \002 so that the editor does not
// count it as screen width.
std::string EditorPrompt(bool colour);

// The words Tab may complete word to, in this order: the command words
// (add, count, seed, help, exit, quit) when the word is the line's first
// (before holds only white space), followed by the query words (key, value,
// CommitIndex, like, LIMIT, OFFSET), since a line may begin with a query as
// well; the query words alone elsewhere. A word is offered when word is a
// prefix of it, in any letter case.
std::vector<std::string> CompletionCandidates(std::string_view before, std::string_view word);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_LINE_EDITOR_H_
