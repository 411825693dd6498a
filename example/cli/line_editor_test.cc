#include "example/cli/line_editor.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace cli {
namespace {

using Words = std::vector<std::string>;

TEST(CompletionTest, CommandWordsFirstThenQueryWords) {
  struct Case {
    std::string before;
    std::string word;
    Words want;
  };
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
    EXPECT_EQ(CompletionCandidates(c.before, c.word), c.want) << "[" << c.before << "|" << c.word;
  }
}

TEST(EditorPromptTest, EscapesAreMarkedAsNonPrinting) {
  EXPECT_EQ(EditorPrompt(true), "\001\033[34m\002quillon\001\033[0m\002> ");
  EXPECT_EQ(EditorPrompt(false), "quillon> ");
}

// Sets HOME for one test and restores it afterwards.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  std::optional<std::string> saved_;
};

TEST_F(HomeTest, HistoryPathFromHomeElseThePasswordDatabase) {
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(HistoryPath(), "/home/ann/.quillon_history");
  ::setenv("HOME", "/home/ann/", 1);
  EXPECT_EQ(HistoryPath(), "/home/ann/.quillon_history");

  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::string home = pw->pw_dir;
  if (home.back() != '/') home.push_back('/');
  ::unsetenv("HOME");
  EXPECT_EQ(HistoryPath(), home + ".quillon_history");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(HistoryPath(), home + ".quillon_history") << "an empty HOME counts as unset";
}

}  // namespace
}  // namespace cli
