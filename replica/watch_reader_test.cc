/*
 * Feeds hand-built watch lines to ReadWatchLine and compares the pieces, outcome and error text
 * that come back. Small helpers write the JSON as the gateway does, with base64 keys and values
 * and revisions as strings, and collect each piece handed on. One test covers splitting, deletes
 * and early stopping; the other covers lines without events and lines that must be refused.
 */
#include "replica/watch_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replica/base64.h"

namespace db::replica {
namespace {

// The prev_kv added to each event has a mod_revision of "x", which would fail the line if it were
// read, so lines built from this also check that prev_kv is skipped. An empty value leaves the
// member out.
std::string Event(const std::string& key, const std::string& value, int revision,
                  bool isDelete = false) {
  std::string kv = R"({"key":")" + Base64Encode(key) +
                   R"(","create_revision":"2","mod_revision":")" + std::to_string(revision) +
                   R"(","version":"1")";
  if (!value.empty()) kv += R"(,"value":")" + Base64Encode(value) + R"(")";
  kv += "}";
  return std::string("{") + (isDelete ? R"("type":"DELETE",)" : "") + R"("kv":)" + kv +
         R"(,"prev_kv":{"key":"AA==","mod_revision":"x"}})";
}

std::string Line(const std::vector<std::string>& events) {
  std::string line =
      R"({"result":{"header":{"cluster_id":"1","revision":"9","raft_term":"2"},"events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) line += (i ? "," : "") + events[i];
  return line + "]}}";
}

struct Read {
  LineOutcome outcome;
  std::vector<WatchMessage> messages;
  std::string error;
};

// The default stopAfter of -1 matches no message count, so the callback keeps answering true; 1
// refuses right after the first message, which is still recorded.
Read ReadLine(const std::string& line, std::size_t perPiece, int stopAfter = -1) {
  Read read;
  read.outcome = ReadWatchLine(
      line, perPiece,
      [&](WatchMessage&& m) {
        read.messages.push_back(std::move(m));
        return static_cast<int>(read.messages.size()) != stopAfter;
      },
      &read.error);
  return read;
}

// Five events at two per piece come as 2, 2 and 1: the third and the fifth event each push out the
// full piece before them.
TEST(WatchReaderTest, LongMessagesAreHandedOnInPiecesMarkedAsFragments) {
  const Read read =
      ReadLine(Line({Event("db/a", "1", 5), Event("db/b", "2", 5), Event("db/c", "", 6),
                     Event("db/a", "", 7, /*isDelete=*/true), Event("db/d", "x=\"4\"", 7)}),
               2);
  ASSERT_EQ(read.outcome, LineOutcome::kRead) << read.error;
  ASSERT_EQ(read.messages.size(), 3u);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 3; ++i) {
    const WatchMessage& m = read.messages[i];
    EXPECT_EQ(m.Fragment, i < 2) << i;
    EXPECT_EQ(m.HeaderRevision, 9u);
    EXPECT_EQ(m.Events.size(), i < 2 ? 2u : 1u);
    for (const WatchEvent& e : m.Events) keys.push_back(e.Key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"db/a", "db/b", "db/c", "db/a", "db/d"}));
  // Piece 1 holds the third and fourth events, the put of db/c without a value and the delete of
  // db/a.
  const WatchEvent& deleted = read.messages[1].Events[1];
  EXPECT_TRUE(deleted.Delete);
  EXPECT_EQ(deleted.Revision, 7u);
  EXPECT_EQ(read.messages[1].Events[0].Value, "");
  EXPECT_EQ(read.messages[2].Events[0].Value, "x=\"4\"");
  EXPECT_FALSE(read.messages[0].Events[0].Delete);

  // Exactly a piece's worth is one message, not a fragment and an empty one.
  const Read whole = ReadLine(Line({Event("db/a", "1", 5), Event("db/b", "2", 5)}), 2);
  ASSERT_EQ(whole.messages.size(), 1u);
  EXPECT_EQ(whole.messages[0].Events.size(), 2u);
  EXPECT_FALSE(whole.messages[0].Fragment);

  // The first piece goes out when db/b begins; the refusal ends the parse there, so db/b and db/c
  // are not delivered.
  const Read stopped =
      ReadLine(Line({Event("db/a", "1", 5), Event("db/b", "2", 6), Event("db/c", "3", 7)}), 1,
               /*stopAfter=*/1);
  EXPECT_EQ(stopped.outcome, LineOutcome::kStopped);
  EXPECT_EQ(stopped.messages.size(), 1u);
}

TEST(WatchReaderTest, ReadsTheStreamsOtherMessagesAndRefusesWhatIsNotOne) {
  struct Case {
    const char* line;
    LineOutcome outcome;
    const char* error;  // when failed
  };
  // The checks after the loop pick rows 0 and 1 by index, so those two must stay first.
  const Case cases[] = {
      {R"({"result":{"header":{"revision":"3"},"created":true}})", LineOutcome::kRead, ""},
      {R"({"result":{"header":{"revision":"12"},"canceled":true,"compact_revision":"10",)"
       R"("cancel_reason":"mvcc: required revision has been compacted"}})",
       LineOutcome::kRead, ""},
      {R"({"error":{"grpc_code":14,"http_code":503,"message":"etcdserver: no leader"}})",
       LineOutcome::kFailed, "etcdserver: no leader"},
      {R"({"result":{"events":[{"kv":{"key":"not base64!","mod_revision":"4"}}]}})",
       LineOutcome::kFailed, "field key is not base64"},
      {R"({"result":{"header":{"revision":"four"}}})", LineOutcome::kFailed,
       "field revision is not a number"},
      {R"({"other":1})", LineOutcome::kFailed, "unreadable watch message"},
  };
  for (const Case& c : cases) {
    const Read read = ReadLine(c.line, 4096);
    EXPECT_EQ(read.outcome, c.outcome) << c.line;
    // A line that reads well leaves error untouched, hence the empty text in those rows.
    EXPECT_EQ(read.error, c.error) << c.line;
  }
  const Read created = ReadLine(cases[0].line, 4096);
  ASSERT_EQ(created.messages.size(), 1u);
  EXPECT_TRUE(created.messages[0].Created);
  EXPECT_EQ(created.messages[0].HeaderRevision, 3u);
  const Read canceled = ReadLine(cases[1].line, 4096);
  ASSERT_EQ(canceled.messages.size(), 1u);
  EXPECT_TRUE(canceled.messages[0].Canceled);
  EXPECT_EQ(canceled.messages[0].CompactRevision, 10u);

  // By the cut, result has already been seen, so only the parser's own error makes this line fail.
  // What follows the prefix is the library's wording, so just the prefix is compared.
  const Read broken = ReadLine(R"({"result":{"header":)", 4096);
  EXPECT_EQ(broken.outcome, LineOutcome::kFailed);
  EXPECT_EQ(broken.error.rfind("unreadable watch message: ", 0), 0u) << broken.error;
}

}  // namespace
}  // namespace db::replica
