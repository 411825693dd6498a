/*
 * Checks replicas from the encoding helpers up to a three-member etcd cluster. The first tests
 * need no server, while those on the cluster fixture build a cluster per test and are skipped when
 * etcd is not installed. There a write goes into etcd through a replica, a plain client or
 * etcdctl, and reaches each replica only through its watch or a resynchronising read. Tests
 * therefore call CatchUp or WaitFor, or poll the applied revision, before they compare rows. The
 * later tests kill cluster members or a follower process and compact history, to force retries,
 * resynchronisation and reads without etcd.
 */
#include "replica/replica.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "replica/base64.h"
#include "replica/etcd_client.h"
#include "tests/etcd_cluster.h"
#include "tests/test_util.h"

namespace db {
namespace {

using test::EtcdCluster;
using namespace std::chrono_literals;

TEST(Base64Test, RoundTripsAndRejectsWhatIsNotBase64) {
  // One, two and three bytes give two, one and no padding signs. The binary case passes its length
  // because its first byte is NUL, which would otherwise end the string at once.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\0\xff\x10", 3), "AP8Q"},
      {"p/a", "cC9h"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(replica::Base64Encode(bytes), text);
    EXPECT_EQ(replica::Base64Decode(text), bytes) << text;
  }
  // In turn: a length that is not a multiple of four, too much padding, data after padding, a
  // character outside the alphabet, and padding at the start.
  for (std::string bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9"}) {
    EXPECT_EQ(replica::Base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(PrefixRangeEndTest, IsTheFirstKeyPastThePrefix) {
  // The last byte is raised by one: '/' is 0x2F and '0' is 0x30.
  EXPECT_EQ(replica::PrefixRangeEnd("app/"), "app0");
  // 0xFF cannot be raised, so it is dropped and the byte before it is raised instead.
  EXPECT_EQ(replica::PrefixRangeEnd("a\xff"), "b");
  // The expected string is built by count, since a plain "\0" literal would convert to an empty
  // string.
  EXPECT_EQ(replica::PrefixRangeEnd("\xff\xff"), std::string(1, '\0'));
  EXPECT_EQ(replica::PrefixRangeEnd(""), std::string(1, '\0'));
}

// Writes the replica refuses before anything reaches etcd: the endpoint
// below has no server, so an attempt to send would fail differently.
TEST(ReplicaRefusalTest, WritesThatCannotBeSentAreRefusedAtOnce) {
  ReplicaOptions options;
  options.Endpoints = {"http://127.0.0.1:9"};
  options.Prefix = "refused/";
  options.RequestTimeout = 200ms;
  auto opened = NewReplica(test::NewTempDir(), options);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Replica& r = **opened;
  // The value alone fills the whole request limit, and the etcd key "refused/k" adds 9 bytes:
  // 1572864 + 9 = 1572873. The limit in the message is 1572864 less the 512 bytes of overhead,
  // 1572352.
  const std::string big(replica::kEtcdMaxRequestBytes, 'v');
  struct Case {
    std::string key;
    std::string value;
    std::string error;
  } cases[] = {
      {"", "v", "replica set: empty key"},
      {std::string(65536, 'k'), "v", "key too large"},
      {"k", big,
       "etcd put refused/k: key and value of 1572873 bytes exceed etcd's request limit of "
       "1572352 bytes"},
  };
  for (const Case& c : cases) {
    auto s = r.Set(c.key, c.value);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().message(), c.error);
    // The code separates a refusal from a failed send, which would come back as another error
    // after the retries.
    EXPECT_EQ(s.status().code(), StatusCode::kInvalidArgument);
  }
  auto unreachable = r.Set("k", "v");
  ASSERT_FALSE(unreachable.ok());
  // Only the start is compared, because the message goes on with the last transport error, whose
  // text varies.
  EXPECT_EQ(unreachable.status().message().rfind(
                "etcd put refused/k: no etcd endpoint answered within 200 ms", 0),
            0u)
      << unreachable.status().message();
  // The fields are given in declaration order: endpoints, prefix, request timeout, wait timeout,
  // engine options. Both option errors are found before the local engine is opened.
  EXPECT_EQ(NewReplica(test::NewTempDir(), ReplicaOptions{{"http://127.0.0.1:9"}, "", 1s, 1s, {}})
                .status()
                .message(),
            "replica: the etcd prefix must not be empty");
  EXPECT_EQ(NewReplica(test::NewTempDir(), ReplicaOptions{{}, "p/", 1s, 1s, {}}).status().message(),
            "replica: no etcd endpoint");
}

// The statements whose rows replicas must agree on.
const char* const kStatements[] = {
    R"(key like "*")",
    R"(key like "w:*" LIMIT 7 OFFSET 3)",
    R"(value like "*7*")",
    R"(CommitIndex >= 20)",
};

class ReplicaClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies can
    // use cluster_ without checking it.
    if (!EtcdCluster::Available()) GTEST_SKIP() << "etcd and etcdctl are not installed";
    cluster_ = std::make_unique<EtcdCluster>(3);
    ASSERT_TRUE(cluster_->Ok()) << cluster_->Error();
  }

  ReplicaOptions Options() const {
    ReplicaOptions options;
    options.Endpoints = cluster_->Endpoints();
    options.Prefix = "db/";
    options.WaitTimeout = 20s;
    return options;
  }

  std::unique_ptr<Replica> Open(const std::string& dir) {
    auto opened = NewReplica(dir, Options());
    // A fatal assertion cannot be used in a function that returns a value, so a failure gives null
    // and the caller has to assert on the pointer.
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  static std::vector<QueryResult> Rows(Replica& r, const char* sql) {
    auto rows = r.Query(sql);
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    return rows.ok() ? *rows : std::vector<QueryResult>{};
  }

  static void ExpectSameRows(Replica& a, Replica& b) {
    // Comparing vectors also compares the order of the rows, which the statement with LIMIT and
    // OFFSET depends on.
    for (const char* sql : kStatements) EXPECT_EQ(Rows(a, sql), Rows(b, sql)) << sql;
  }

  std::unique_ptr<EtcdCluster> cluster_;
};

TEST_F(ReplicaClusterTest, WritesThroughEitherReplicaOrEtcdctlAppearInBoth) {
  auto a = Open(test::NewTempDir());
  auto b = Open(test::NewTempDir());
  ASSERT_TRUE(a && b);
  auto r1 = a->Set("user:1", "name=Ann");
  auto r2 = b->Set("user:2", "name=Bob");
  auto r3 = a->Set("user:1", "name=Ann;role=admin");
  auto r4 = b->Delete("user:2");
  ASSERT_TRUE(r1.ok() && r2.ok() && r3.ok() && r4.ok()) << r1.status().message();
  // Both revisions come from etcd's single sequence, so writes made one after the other through
  // different replicas still compare.
  EXPECT_LT(*r1, *r2);
  ASSERT_TRUE(cluster_->EtcdctlPut("db/tool:1", "from etcdctl"));
  for (Replica* r : {a.get(), b.get()}) {
    // The etcdctl put bypassed both replicas and nobody has waited for it; the barrier written now
    // has a later revision, so waiting for it covers that put.
    ASSERT_TRUE(r->CatchUp().ok());
    auto rows = Rows(*r, R"(key like "*")");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Key, "tool:1");
    EXPECT_EQ(rows[0].Value, "from etcdctl");
    EXPECT_GT(rows[0].CommitIndex, *r4);
    // The row carries the revision of the second Set, since each put replaces the commit index
    // together with the value.
    EXPECT_EQ(rows[1], (QueryResult{"user:1", "name=Ann;role=admin", *r3}));
    auto user = r->Get("user:1");
    ASSERT_TRUE(user.ok() && user->has_value());
    EXPECT_EQ((*user)->Entry.CommitIndex, *r3);
    EXPECT_EQ(r->Get("user:2")->has_value(), false);
  }
  ExpectSameRows(*a, *b);
  // A delete of a key etcd does not hold still waits for the replica.
  auto missing = a->Delete("user:404");
  ASSERT_TRUE(missing.ok()) << missing.status().message();
  EXPECT_GE(a->LastAppliedRevision(), *missing);
}

// A replica that starts behind is sent many revisions in one message; its
// events are applied in pieces of 4096, and a piece may end inside a
// transaction's revision. Every revision the replica reports as applied is
// there whole.
TEST_F(ReplicaClusterTest, LongWatchMessagesAreAppliedWholeRevisionByRevision) {
  replica::EtcdClient client(cluster_->Endpoints(), 5000ms);
  // 60 transactions of 100 puts make 6000 events, more than one piece of 4096, while 100 puts stay
  // under etcd's default of 128 per transaction. When all arrive in one message, the first piece
  // holds 40 whole transactions and 96 puts of the next.
  constexpr int kTxns = 60, kPuts = 100;
  std::vector<uint64_t> revisions;
  for (int t = 0; t < kTxns; ++t) {
    std::vector<replica::KeyValue> kvs;
    for (int i = 0; i < kPuts; ++i) {
      kvs.push_back(
          {"db/t" + std::to_string(t) + ":" + std::to_string(i), std::string(100, 'v'), 0});
    }
    auto revision = client.PutAll(kvs);
    ASSERT_TRUE(revision.ok()) << revision.status().message();
    revisions.push_back(*revision);
  }
  const uint64_t last = revisions.back();
  int fragments = 0, events = 0;
  std::atomic<bool> stop{false};
  (void)client.Watch(
      "db/", replica::PrefixRangeEnd("db/"), 1,
      [&](replica::WatchMessage&& m) {
        fragments += m.Fragment ? 1 : 0;
        events += static_cast<int>(m.Events.size());
        // The first message only reports the watch as created and has no events, so that is tested
        // before back(). A fragment must not end the watch even when it reaches the last revision,
        // because more events of that revision may follow.
        return m.Events.empty() || m.Fragment || m.Events.back().Revision < last;
      },
      stop);
  EXPECT_GT(fragments, 0) << "the message was handed on whole";
  EXPECT_EQ(events, kTxns * kPuts);

  auto r = Open(test::NewTempDir());
  ASSERT_TRUE(r);
  // While it applies: the keys up to the revision it says it has applied.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (uint64_t applied = 0; applied < last;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << r->LastWatchError();
    applied = r->LastAppliedRevision();
    // The applied revision is read before counting, and the filter leaves out what the watcher
    // adds in between. No key is written twice, so the count for a given revision cannot shrink
    // later.
    auto count = r->Count("CommitIndex <= " + std::to_string(applied));
    ASSERT_TRUE(count.ok()) << count.status().message();
    // The distance to upper_bound is the number of transactions at or below the applied revision.
    // If a piece ends 96 puts into the 41st, the replica may report only the revision before it,
    // giving 4000 keys; reporting the 41st early would show 4096 where 4100 are expected.
    const auto whole = std::upper_bound(revisions.begin(), revisions.end(), applied);
    ASSERT_EQ(*count, kPuts * (whole - revisions.begin())) << "at revision " << applied;
  }
  EXPECT_EQ(r->KeyCount(), kTxns * kPuts);
}

TEST_F(ReplicaClusterTest, LeaderKilledDuringWritesLosesNoAcknowledgedWrite) {
  auto a = Open(test::NewTempDir());
  auto b = Open(test::NewTempDir());
  ASSERT_TRUE(a && b);
  constexpr int kPerWriter = 150;
  // Each writer inserts only into its own set, and the sets are read after the threads are joined,
  // so they need no lock.
  std::vector<std::set<int>> acknowledged(2);
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // w is captured by value because the loop variable changes while the threads run.
    writers.emplace_back([&, w] {
      Replica& r = w == 0 ? *a : *b;
      for (int i = 0; i < kPerWriter; ++i) {
        // Writer 0 uses 0 to 149 and writer 1 uses 150 to 299, so no key has two writers.
        const int n = w * kPerWriter + i;
        if (r.Set("w:" + std::to_string(n), "v" + std::to_string(n * 7)).ok()) {
          acknowledged[w].insert(n);
        }
        // Failed writes count too; otherwise the wait for 75 attempts below might not end.
        ++written;
      }
    });
  }
  while (written.load() < kPerWriter / 2) std::this_thread::sleep_for(1ms);
  const int leader = cluster_->Leader();
  ASSERT_GE(leader, 0);
  cluster_->Kill(leader);
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(a->CatchUp().ok());
  ASSERT_TRUE(b->CatchUp().ok());
  std::size_t total = acknowledged[0].size() + acknowledged[1].size();
  EXPECT_GT(total, std::size_t{kPerWriter});  // the cluster went on writing without its leader
  for (Replica* r : {a.get(), b.get()}) {
    for (const std::set<int>& keys : acknowledged) {
      for (int n : keys) {
        auto rows = Rows(*r, ("key = \"w:" + std::to_string(n) + "\"").c_str());
        ASSERT_EQ(rows.size(), 1u) << n;
        EXPECT_EQ(rows[0].Value, "v" + std::to_string(n * 7));
      }
    }
    // Unacknowledged writes may have landed too, but no key twice.
    auto all = Rows(*r, R"(key like "w:*")");
    std::set<std::string> distinct;
    for (const QueryResult& row : all) distinct.insert(row.Key);
    EXPECT_EQ(distinct.size(), all.size());
    // There may be more rows than acknowledgements, since a put that timed out for its caller can
    // still have been committed.
    EXPECT_GE(all.size(), total);
  }
  ExpectSameRows(*a, *b);
}

// Starts the follower program on dir and waits for its "ready" line.
pid_t StartFollower(const std::string& dir, const std::vector<std::string>& endpoints) {
  std::string joined;
  for (const std::string& e : endpoints) joined += (joined.empty() ? "" : ",") + e;
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  // The child turns its standard output into the pipe before it becomes the follower. If execl
  // fails it leaves through _exit, which skips the exit handlers and buffered output inherited
  // from the test process.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(QUILLON_REPLICA_FOLLOWER, QUILLON_REPLICA_FOLLOWER, dir.c_str(), joined.c_str(), "db/",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[64] = {};
  // The parent has closed its own write end, so a child that dies before printing gives end of
  // file here instead of blocking forever. One byte of the zeroed buffer stays free as the
  // terminator.
  const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  if (n <= 0 || std::string(buf).rfind("ready", 0) != 0) return -1;
  return pid;
}

TEST_F(ReplicaClusterTest, ReplicaKilledAndCompactedPastResynchronises) {
  auto a = Open(test::NewTempDir());
  ASSERT_TRUE(a);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(a->Set("w:" + std::to_string(i), "v" + std::to_string(i)).ok());
  const std::string dir = test::NewTempDir();
  pid_t follower = StartFollower(dir, cluster_->Endpoints());
  // This must stop the test before the kill below: with a pid of -1, kill would signal every
  // process the user may signal.
  ASSERT_GT(follower, 0);
  ::kill(follower, SIGKILL);
  ::waitpid(follower, nullptr, 0);
  // Meanwhile: new keys, changed keys, deleted keys, then history compacted.
  for (int i = 15; i < 40; ++i)
    ASSERT_TRUE(a->Set("w:" + std::to_string(i), "new" + std::to_string(i)).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a->Delete("w:" + std::to_string(i)).ok());
  auto last = a->CatchUp();
  ASSERT_TRUE(last.ok());
  replica::EtcdClient client(cluster_->Endpoints(), 5000ms);
  // The follower had seen at most the first 20 writes, so the revision it would resume from lies
  // before this one and etcd can no longer replay it.
  ASSERT_TRUE(client.Compact(*last).ok());

  auto b = Open(dir);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->CatchUp().ok()) << b->LastWatchError();
  // The mark is written only into a log built by resynchronisation, so finding it proves which
  // path was taken.
  EXPECT_NE(test::ReadFile(dir + "/values.data").find("replica-resync-mark"), std::string::npos)
      << "the replica replayed instead of resynchronising";
  // Keys 0 to 39 were written and 0 to 4 deleted, which leaves 35. The deleted ones vanish because
  // the new log holds only what the range read returned.
  EXPECT_EQ(*b->Count(R"(key like "w:*")"), 35);
  ExpectSameRows(*a, *b);
  // It follows on from the resynchronised revision.
  auto after = a->Set("w:after", "x");
  ASSERT_TRUE(after.ok());
  ASSERT_TRUE(b->WaitFor(*after).ok());
  ExpectSameRows(*a, *b);
}

// A fresh replica whose history is compacted away reads the prefix in
// pages: a small first one, then pages sized by the bytes per key so far.
TEST_F(ReplicaClusterTest, ResyncReadsThePrefixInPagesThatGrow) {
  replica::EtcdClient client(cluster_->Endpoints(), 5000ms);
  std::vector<uint64_t> revisions;
  for (int t = 0; t < 3; ++t) {
    std::vector<replica::KeyValue> kvs;
    for (int i = 0; i < 100; ++i) {
      const std::string n = std::to_string(t * 100 + i);
      // Padding to three digits, 7 becoming "007", makes key order equal to number order, which
      // the row checks below rely on.
      kvs.push_back({"db/k:" + std::string(3 - n.size(), '0') + n, "v" + n, 0});
    }
    auto revision = client.PutAll(kvs);
    ASSERT_TRUE(revision.ok()) << revision.status().message();
    revisions.push_back(*revision);
  }
  // "dbz/" begins with "db" but sorts after the range end "db0", so it shows whether a read runs
  // past the prefix.
  ASSERT_TRUE(client.Put("dbz/outside", "not this prefix").ok());
  // A fresh replica watches from revision 1, which this compaction removes, so it has to
  // resynchronise.
  ASSERT_TRUE(client.Compact(revisions.back()).ok());

  const std::string dir = test::NewTempDir();
  auto r = Open(dir);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->CatchUp().ok()) << r->LastWatchError();
  EXPECT_NE(test::ReadFile(dir + "/values.data").find("replica-resync-mark"), std::string::npos);
  auto rows = Rows(*r, R"(key like "*")");
  // The first page asks for 100 keys. At roughly 10 bytes per key the 8 MiB target would allow
  // over 800,000, so the next page is capped at 50,000 and takes the rest.
  ASSERT_EQ(rows.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(rows[i].Value, "v" + std::to_string(i));
    // Each key keeps the revision of its own transaction, not that of the range read: key 250
    // belongs to the third.
    EXPECT_EQ(rows[i].CommitIndex, revisions[i / 100]) << rows[i].Key;
  }
}

TEST_F(ReplicaClusterTest, ReplicaWithoutEtcdAnswersReadsAndReportsItsLag) {
  const std::string dir = test::NewTempDir();
  ReplicaOptions options = Options();
  options.RequestTimeout = 500ms;
  auto opened = NewReplica(dir, options);
  ASSERT_TRUE(opened.ok());
  Replica& r = **opened;
  auto written = r.Set("user:1", "name=Ann");
  ASSERT_TRUE(written.ok());
  for (int i = 0; i < 3; ++i) cluster_->Kill(i);
  auto failed = r.Set("user:2", "name=Bob");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), StatusCode::kIOError);
  // The failed write left nothing behind locally, because Set never writes to the engine itself.
  EXPECT_EQ(Rows(r, R"(key like "user:*")").size(), 1u);
  EXPECT_EQ(r.LastAppliedRevision(), *written);
  EXPECT_FALSE(r.Connected());
  EXPECT_FALSE(r.LastWatchError().empty());
  // The failed Set spent its 500 ms retrying while no watch message could arrive; 400 ms leaves
  // some slack.
  EXPECT_GE(r.SinceLastEvent(), 400ms);
  // Opened again with etcd still gone, it answers from its own log.
  ASSERT_TRUE(r.Close().ok());
  auto again = NewReplica(dir, options);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Rows(**again, R"(key = "user:1")").at(0).CommitIndex, *written);
  // The applied revision is taken from the engine's last commit index when the replica is
  // constructed, so it is right before any contact with etcd.
  EXPECT_EQ((*again)->LastAppliedRevision(), *written);
}

}  // namespace
}  // namespace db
