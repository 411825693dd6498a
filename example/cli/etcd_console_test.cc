// The built console as a replica (--etcd), run as separate processes on
// data directories of their own against a real etcd cluster on loopback.
#include <regex>
#include <string>
#include <vector>

#include "example/cli/console_run_test_util.h"
#include "gtest/gtest.h"
#include "tests/etcd_cluster.h"
#include "tests/test_util.h"

namespace cli {
namespace {

using db::test::EtcdCluster;
using test::ConsoleRun;
using test::NewWorkDir;
using test::RunConsole;

// The numbers after "commit_index": in JSON output, in order.
std::vector<uint64_t> CommitIndexes(const std::string& out) {
  static const std::regex index("\"commit_index\":([0-9]+)");
  std::vector<uint64_t> found;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), index); it != std::sregex_iterator();
       ++it) {
    found.push_back(std::stoull((*it)[1].str()));
  }
  return found;
}

class EtcdConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EtcdCluster::Available()) GTEST_SKIP() << "etcd and etcdctl are not installed";
    cluster_ = std::make_unique<EtcdCluster>(3);
    ASSERT_TRUE(cluster_->Ok()) << cluster_->Error();
  }

  // The console on its own data directory in work, following the cluster
  // under prefix (the default one when empty), with extra arguments.
  ConsoleRun Run(const std::string& work, const std::string& prefix, std::vector<std::string> args,
                 const std::string& input = "") const {
    std::string urls;
    for (const std::string& url : cluster_->Endpoints()) urls += (urls.empty() ? "" : ",") + url;
    args.insert(args.begin(), {"--etcd", urls});
    if (!prefix.empty()) args.insert(args.begin(), {"--etcd-prefix", prefix});
    return RunConsole(work, args, input);
  }

  std::unique_ptr<EtcdCluster> cluster_;
};

TEST_F(EtcdConsoleTest, AddWritesThroughEtcdWithItsRevisionAsCommitIndex) {
  const std::string work = NewWorkDir();
  const ConsoleRun added = Run(work, "t/",
                               {"--json", "-c", "add user:1 name=Ann", "-c", "add user:2 name=Bob",
                                "-c", R"(key like "user:*")"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  // Two adds, then the two rows with the same indexes: etcd revisions, one
  // apart, not the wall-clock nanoseconds of the console without etcd.
  const std::vector<uint64_t> indexes = CommitIndexes(added.out);
  ASSERT_EQ(indexes.size(), 4u) << added.out;
  EXPECT_EQ(indexes[1], indexes[0] + 1);
  EXPECT_LT(indexes[0], 1000000u);
  EXPECT_EQ(added.out.find(R"({"key":"user:1","value":"name=Ann","commit_index":)" +
                           std::to_string(indexes[0]) + "}"),
            added.out.find("{\"key\":"))
      << added.out;
  EXPECT_EQ(indexes[2], indexes[0]);
  EXPECT_EQ(indexes[3], indexes[1]);

  // The text console prints the same "Query OK" line as without etcd.
  const ConsoleRun text = Run(work, "t/", {"--no-color", "-c", "add user:3 name=Cy"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Query OK, 1 row affected (")) << text.out;
}

TEST_F(EtcdConsoleTest, ConsolesOnOneClusterSeeEachOthersWrites) {
  const std::string a = NewWorkDir();
  const std::string b = NewWorkDir();
  // b opens first, so that what it sees later comes from following etcd.
  ASSERT_EQ(Run(b, "shared/", {"--json", "-c", "count key like \"*\""}).out, "{\"count\":0}\n");
  const ConsoleRun added = Run(a, "shared/", {"--json", "-c", "add k v1", "-c", "add k v2"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  // A write made with etcdctl under the prefix is a record as well, and a
  // console under another prefix sees none of them.
  ASSERT_TRUE(cluster_->EtcdctlPut("shared/e", "from etcdctl"));
  ASSERT_TRUE(cluster_->EtcdctlPut("other/k", "elsewhere"));

  const std::vector<uint64_t> indexes = CommitIndexes(added.out);
  ASSERT_EQ(indexes.size(), 2u);
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {R"(key = "k")",
       R"({"key":"k","value":"v2","commit_index":)" + std::to_string(indexes[1]) + "}\n"},
      {R"(count value like "*etcdctl*")", "{\"count\":1}\n"},
      {R"(count key like "*")", "{\"count\":2}\n"},
  };
  for (const Case& c : cases) {
    const ConsoleRun run = Run(b, "shared/", {"--json", "-c", c.line});
    EXPECT_EQ(run.status, 0) << c.line << ": " << run.err;
    EXPECT_EQ(run.out, c.want) << c.line;
  }
  // A data directory holds one prefix; a fresh one under the other prefix
  // gets that prefix's key alone.
  const ConsoleRun other = Run(NewWorkDir(), "other/", {"--json", "-c", R"(key like "*")"});
  EXPECT_TRUE(other.out.starts_with(R"({"key":"k","value":"elsewhere","commit_index":)"))
      << other.out;
  EXPECT_EQ(other.out.find('\n'), other.out.size() - 1) << other.out;
}

TEST_F(EtcdConsoleTest, DefaultPrefixIsQuillonSlash) {
  ASSERT_TRUE(cluster_->EtcdctlPut("quillon/greeting", "hello"));
  const ConsoleRun run = Run(NewWorkDir(), "", {"--json", "-c", R"(key = "greeting")"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with(R"({"key":"greeting","value":"hello","commit_index":)"))
      << run.out;
}

TEST_F(EtcdConsoleTest, InteractiveStartSeedsAnEmptyPrefixThroughEtcd) {
  const std::string a = NewWorkDir();
  const ConsoleRun seeded = Run(a, "s/", {"--json"}, "count key like \"*\"\n");
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  EXPECT_EQ(seeded.out, "{\"seeded\":1000}\n{\"count\":1000}\n");

  // Another console on a new directory catches up with the samples before
  // its key-count line, so it does not seed them again.
  const std::string b = NewWorkDir();
  const ConsoleRun loaded = Run(b, "s/", {"--no-color"}, "count key like \"*\"\nexit\n");
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_NE(loaded.out.find("[+] Database loaded. Ready for queries."), std::string::npos)
      << loaded.out;
  EXPECT_NE(loaded.out.find("| 1000  |"), std::string::npos) << loaded.out;
  EXPECT_EQ(loaded.out.find("Seeding"), std::string::npos) << loaded.out;
}

// No cluster here: an etcd that is not there. The catch-up at the start
// takes the replica's whole request timeout (10 s) to fail.
TEST(EtcdConsoleUnreachableTest, AnswersFromLocalDataAndDoesNotSeed) {
  // Port 1 on loopback: nothing listens there, so every call is refused.
  const ConsoleRun run = RunConsole(NewWorkDir(), {"--etcd", "http://127.0.0.1:1", "--no-color"},
                                    "count key like \"*\"\nexit\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(
      run.out.starts_with("[!] Not caught up with etcd (etcd put quillon/: no etcd "
                          "endpoint answered within "))
      << run.out;
  EXPECT_NE(run.out.find("); answering from the local data, which may be behind.\n"),
            std::string::npos)
      << run.out;
  // Seeding would have sent 1000 writes into the same timeout.
  EXPECT_NE(run.out.find("[!] Database appears empty. Type 'seed' for 1000 sample records."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Seeding"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("| 0     |"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace cli
