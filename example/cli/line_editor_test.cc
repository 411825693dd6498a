/*
 * Checks completion, the prompt string, the choice of history path and the treatment of the
 * history file, without reading a line from a terminal. The completion and prompt tests compare
 * returned values and touch no outside state. The path test changes HOME for the whole process, so
 * it runs in a fixture that puts the old value back. The file tests write a history file or leave
 * it out, construct a LineEditor on the path and destroy it at once, then inspect what is on disk.
 */
#include "example/cli/line_editor.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace cli {
namespace {

using Words = std::vector<std::string>;

TEST(CompletionTest, CommandWordsFirstThenQueryWords) {
  struct Case {
    std::string before;
    std::string word;
    Words want;
  };
  // The order within want matters, because the vectors are compared element by element: "co" must
  // give count, a command word, before CommitIndex, a query word. Matching ignores case but the
  // candidate keeps its own spelling, so "COU" gives count and "l" gives LIMIT. Blanks alone in
  // before still leave the word first on its line.
  const Case cases[] = {
      {"", "cou", {"count"}},
      {"  \t", "cou", {"count"}},
      {"", "COU", {"count"}},
      {"", "e", {"exit"}},
      {"", "co", {"count", "CommitIndex"}},
      {"", "k", {"key"}},
      {"",
       "",
       {"add", "count", "seed", "help", "exit", "quit", "key", "value", "CommitIndex", "like",
        "LIMIT", "OFFSET"}},
      // After the first word only query words come.
      {"count ", "", {"key", "value", "CommitIndex", "like", "LIMIT", "OFFSET"}},
      {"count ", "co", {"CommitIndex"}},
      {"key ", "l", {"like", "LIMIT"}},
      {"key like \"a\" ", "off", {"OFFSET"}},
      {"key like \"a\" ", "commiti", {"CommitIndex"}},
      {"x ", "exi", {}},
      {"", "countx", {}},
      {"", "z", {}},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the message shows both inputs with a bar where the completed
    // word starts.
    EXPECT_EQ(CompletionCandidates(c.before, c.word), c.want) << "[" << c.before << "|" << c.word;
  }
}

TEST(EditorPromptTest, EscapesAreMarkedAsNonPrinting) {
  // The bytes \001 and \002 enclose each colour sequence, the convention by which GNU Readline
  // prompts mark text that takes no room on screen. Unmarked, the sequences would count towards
  // the cursor column.
  EXPECT_EQ(EditorPrompt(true), "\001\033[34m\002quillon\001\033[0m\002> ");
  EXPECT_EQ(EditorPrompt(false), "quillon> ");
}

// Sets HOME for one test and restores it afterwards.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may not outlive the setenv
    // calls in the test.
    if (const char* home = std::getenv("HOME")) saved_ = home;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Stays empty when HOME was not set at all, which differs from HOME set to an empty string;
  // TearDown then unsets the variable instead of giving it a value.
  std::optional<std::string> saved_;
};

TEST_F(HomeTest, HistoryPathFromHomeElseThePasswordDatabase) {
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(HistoryPath(), "/home/ann/.quillon_history");
  ::setenv("HOME", "/home/ann/", 1);
  // A slash at the end of HOME must not be doubled in the path.
  EXPECT_EQ(HistoryPath(), "/home/ann/.quillon_history");

  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied because getpwuid returns a pointer to storage that a later password lookup, such as one
  // made by HistoryPath, may overwrite.
  std::string home = pw->pw_dir;
  if (home.back() != '/') home.push_back('/');
  ::unsetenv("HOME");
  EXPECT_EQ(HistoryPath(), home + ".quillon_history");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(HistoryPath(), home + ".quillon_history") << "an empty HOME counts as unset";
}

// Requires mkdir to succeed, so the path from NewTempDir must not exist yet. The check is an
// EXPECT because a fatal gtest assertion cannot be used in a function that returns a value.
std::string FreshDirectory() {
  const std::string dir = db::test::NewTempDir();
  EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  return dir;
}

// The history file is plain text, one entry a line, so that the file a
// console was killed with, or one an older build wrote, reads back as it is.
TEST(HistoryFileTest, StartingCutsTheFileToItsNewestEntries) {
  const std::string path = FreshDirectory() + "/history";
  std::string lines;
  // Writes five entries more than the limit, numbered from 0, so entries 0 to 4 are the ones that
  // must go.
  for (int i = 0; i < LineEditor::kHistoryLines + 5; ++i) {
    lines += "key like \"user:" + std::to_string(i) + "*\"\n";
    if (i == 2) lines += "\n";  // a blank line is no entry
  }
  db::test::WriteFile(path, lines);
  { LineEditor editor("", path, /*echo_to_stderr=*/false); }

  std::string expected;
  // The newest kHistoryLines entries start at number 5. The blank line came after entry 2, so it
  // lies in the part that is cut off.
  for (int i = 5; i < LineEditor::kHistoryLines + 5; ++i) {
    expected += "key like \"user:" + std::to_string(i) + "*\"\n";
  }
  EXPECT_EQ(db::test::ReadFile(path), expected);

  // A file within the limit is left exactly as it is.
  db::test::WriteFile(path, "count key like \"a*\"\nexit");
  { LineEditor editor("", path, /*echo_to_stderr=*/false); }
  // The missing line feed after exit must still be missing, which shows that the file was not
  // written anew entry by entry.
  EXPECT_EQ(db::test::ReadFile(path), "count key like \"a*\"\nexit");
}

TEST(HistoryFileTest, StartingCreatesAMissingFileReadableByItsOwnerOnly) {
  const std::string path = FreshDirectory() + "/history";
  // A umask of 022 would let a file be created readable by everyone, so mode 0600 below has to
  // come from the editor itself. A stricter mask, such as 077, would hide a wrong mode. The mask
  // belongs to the whole process and is put back right after.
  const mode_t old_mask = ::umask(022);
  { LineEditor editor("", path, /*echo_to_stderr=*/false); }
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << "no history file";
  // The mask 0777 removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace cli
