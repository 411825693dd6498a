// A real etcd cluster for tests: three members on loopback, each a child
// process with its own data directory under a fresh temporary directory,
// on ports the kernel gave out as free. Members can be killed (SIGKILL) and
// started again on their data. The destructor kills every member.
#ifndef QUILLON_TESTS_ETCD_CLUSTER_H_
#define QUILLON_TESTS_ETCD_CLUSTER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace db::test {

class EtcdCluster {
 public:
  // Whether the etcd and etcdctl programs are on PATH.
  static bool Available();

  // Starts `members` members and waits until each answers as healthy; on
  // failure Ok() is false and Error() says why. extraFlags are added to each
  // member's command line (e.g. "--max-txn-ops=1000").
  explicit EtcdCluster(int members = 3, std::vector<std::string> extraFlags = {});
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // Client URLs, in member order.
  std::vector<std::string> Endpoints() const;
  std::string Endpoint(int member) const { return members_[member].client_url; }

  // The member the others follow, or -1 when none answers.
  int Leader() const;
  void Kill(int member);
  // Starts a killed member again on its data directory and waits until the
  // cluster is healthy through it.
  bool Restart(int member);
  bool WaitHealthy(int member, int timeout_ms) const;

  // Runs `etcdctl put key value` against every member's URL; true when it
  // exits with status 0.
  bool EtcdctlPut(const std::string& key, const std::string& value) const;

 private:
  struct Member {
    std::string name;
    std::string dir;
    std::string client_url;
    std::string peer_url;
    pid_t pid = -1;
  };
  bool start(int member);

  std::string root_;
  std::string initial_cluster_;
  std::vector<Member> members_;
  std::vector<std::string> extraFlags_;
  std::string error_;
};

}  // namespace db::test

#endif  // QUILLON_TESTS_ETCD_CLUSTER_H_
