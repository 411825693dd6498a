#include "example/cli/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace cli {
namespace {

// Every line the reader yields for input (stored in a regular file, so that
// each read returns as much as the buffer takes), and whether the reader
// then keeps reporting the end.
std::vector<std::string> ReadAllLines(const std::string& input, bool* long_line = nullptr) {
  const std::string path = db::test::NewTempDir() + "/input";
  db::test::WriteFile(path, input);
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  LineReader reader(fd);
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.ReadLine(&line)) lines.emplace_back(line);
  EXPECT_FALSE(reader.ReadLine(&line)) << "the end must stay the end";
  EXPECT_EQ(reader.ReadError(), 0);
  if (long_line != nullptr) *long_line = reader.StoppedAtLongLine();
  ::close(fd);
  return lines;
}

TEST(LineReaderTest, SplitsAtLineFeedsAndDropsCarriageReturns) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"last", {"last"}},
      {"a\nlast\r", {"a", "last"}},
      {"\r", {""}},
      {"\n\n", {"", ""}},
      {"x\ry\n", {"x\ry"}},  // only a carriage return before the line feed goes
      {"x\r\r\n", {"x\r"}},  // and only one
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAllLines(c.input), c.lines) << c.input;
}

TEST(LineReaderTest, LineOfMaxBytesPassesOneMoreEndsTheInput) {
  const std::string max(65535, 'x');
  const std::string over(65536, 'y');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    bool too_long;  // what StoppedAtLongLine says at the end
  };
  const Case cases[] = {
      {"65535 bytes", "a\n" + max + "\nb\n", {"a", max, "b"}, false},
      {"65536 bytes", "a\n" + over + "\nb\n", {"a"}, true},
      {"carriage return counts",
       "a\n" + max.substr(1) + "\r\nb\n",
       {"a", max.substr(1), "b"},
       false},
      {"carriage return makes it too long", "a\n" + max + "\r\nb\n", {"a"}, true},
      {"last line of 65535 bytes", "a\n" + max, {"a", max}, false},
      {"last line of 65536 bytes", "a\n" + over, {"a"}, true},
      {"last line of 65535 bytes with carriage return",
       "a\n" + max.substr(1) + "\r",
       {"a", max.substr(1)},
       false},
      {"far too long", std::string(200000, 'z') + "\nb\n", {}, true},
  };
  for (const Case& c : cases) {
    bool long_line = false;
    const std::vector<std::string> lines = ReadAllLines(c.input, &long_line);
    EXPECT_EQ(lines.size(), c.lines.size()) << c.name;
    EXPECT_TRUE(lines == c.lines) << c.name;
    EXPECT_EQ(long_line, c.too_long) << c.name;
  }
}

TEST(LineReaderTest, LinesSpanningBufferRefills) {
  // Three lines of 40000 bytes: the second starts in the first read and
  // ends in the next one.
  const std::vector<std::string> want = {std::string(40000, 'a'), std::string(40000, 'b'),
                                         std::string(40000, 'c')};
  const std::vector<std::string> lines = ReadAllLines(want[0] + "\n" + want[1] + "\r\n" + want[2]);
  EXPECT_TRUE(lines == want);
}

TEST(LineReaderTest, ReadErrorIsTheEnd) {
  LineReader reader(-1);
  std::string_view line;
  EXPECT_FALSE(reader.ReadLine(&line));
  EXPECT_EQ(reader.ReadError(), EBADF);
  EXPECT_FALSE(reader.StoppedAtLongLine());
}

}  // namespace
}  // namespace cli
