/*
 * Runs a local etcd cluster as child processes on loopback ports and lets a test kill, restart and
 * query its members. The constructor settles every member's name, directory and URLs, starts the
 * processes, then waits for each to answer. Health and leadership are read with JSON requests over
 * HTTP, while puts go through the etcdctl program. A member's pid is the shared state: it is
 * positive while the member counts as running, and Kill resets it so that later calls pass the
 * member over.
 */
#include "tests/etcd_cluster.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/test_util.h"

namespace db::test {
namespace {

// A loopback port nothing listens on now; the kernel does not hand it out
// again at once, so etcd can take it a moment later.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a port at bind, and getsockname reads back which one it chose.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// libcurl may call this several times for one answer, so it appends. Returning anything but size *
// n would make libcurl abort the transfer.
std::size_t Append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// POSTs body to url; the answer's body, or empty when there was none.
std::string Post(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  std::string out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  // A transfer that fails midway, for instance at the one second timeout, can leave part of a body
  // in out. An HTTP error status is not a failure here, so its body is returned.
  if (curl_easy_perform(curl) != CURLE_OK) out.clear();
  curl_easy_cleanup(curl);
  return out;
}

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string rest = path;
  // For "/bin:/usr/bin" the first pass tests characters 0 to 3 and moves start to 5; the second
  // finds no colon, takes end as 13 and moves start to 14, past the size, which ends the loop.
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    if (::access((rest.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool EtcdCluster::Available() { return OnPath("etcd") && OnPath("etcdctl"); }

// On failure error_ is set and the constructor returns early; members already started keep their
// pids, so the destructor still kills them.
EtcdCluster::EtcdCluster(int members, std::vector<std::string> extraFlags)
    : extraFlags_(std::move(extraFlags)) {
  root_ = NewTempDir();
  std::filesystem::create_directories(root_);
  members_.resize(members);
  for (int i = 0; i < members; ++i) {
    Member& m = members_[i];
    m.name = "m" + std::to_string(i);
    m.dir = root_ + "/" + m.name;
    m.client_url = "http://127.0.0.1:" + std::to_string(FreePort());
    m.peer_url = "http://127.0.0.1:" + std::to_string(FreePort());
    if (!initial_cluster_.empty()) initial_cluster_ += ",";
    initial_cluster_ += m.name + "=" + m.peer_url;
  }
  // All members are started before any is waited for, because a leader needs a majority: in a
  // cluster of three, the first member alone would never become healthy.
  for (int i = 0; i < members; ++i) {
    if (!start(i)) {
      error_ = "cannot start etcd member " + members_[i].name;
      return;
    }
  }
  for (int i = 0; i < members; ++i) {
    if (!WaitHealthy(i, 20000)) {
      error_ =
          "etcd member " + members_[i].name + " is not healthy; see " + members_[i].dir + ".log";
      return;
    }
  }
}

EtcdCluster::~EtcdCluster() {
  for (int i = 0; i < static_cast<int>(members_.size()); ++i) Kill(i);
}

std::vector<std::string> EtcdCluster::Endpoints() const {
  std::vector<std::string> urls;
  for (const Member& m : members_) urls.push_back(m.client_url);
  return urls;
}

// True means only that the fork succeeded. A failed exec ends the child with 127 and shows up
// later as a member that never gets healthy.
bool EtcdCluster::start(int member) {
  Member& m = members_[member];
  const std::string log = m.dir + ".log";
  // Short heartbeats and elections, so that a killed leader is replaced
  // within about a second.
  std::vector<std::string> args = {"etcd",
                                   "--name",
                                   m.name,
                                   "--data-dir",
                                   m.dir,
                                   "--listen-client-urls",
                                   m.client_url,
                                   "--advertise-client-urls",
                                   m.client_url,
                                   "--listen-peer-urls",
                                   m.peer_url,
                                   "--initial-advertise-peer-urls",
                                   m.peer_url,
                                   "--initial-cluster",
                                   initial_cluster_,
                                   "--initial-cluster-state",
                                   "new",
                                   "--initial-cluster-token",
                                   root_,
                                   "--heartbeat-interval",
                                   "50",
                                   "--election-timeout",
                                   "500",
                                   "--logger",
                                   "zap",
                                   "--log-level",
                                   "warn"};
  args.insert(args.end(), extraFlags_.begin(), extraFlags_.end());
  // The pointers refer into the strings of args, which must stay unchanged until the exec.
  // Building the array before the fork spares the child that allocation.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A member dies with the thread that started it, so that a test or tool
    // that is killed leaves no etcd running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // pid reveals this.
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execvp("etcd", argv.data());
    ::_exit(127);
  }
  m.pid = pid;
  return true;
}

// Waiting for the child reaps it and ensures that it has released its ports and data directory
// before a restart. A second Kill does nothing.
void EtcdCluster::Kill(int member) {
  Member& m = members_[member];
  if (m.pid <= 0) return;
  ::kill(m.pid, SIGKILL);
  ::waitpid(m.pid, nullptr, 0);
  m.pid = -1;
}

bool EtcdCluster::Restart(int member) {
  Kill(member);
  return start(member) && WaitHealthy(member, 20000);
}

bool EtcdCluster::WaitHealthy(int member, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // A linearizable read answers only once the member has a leader.
    std::string answer = Post(members_[member].client_url + "/v3/kv/range", R"({"key":"AA=="})");
    // With exceptions off, an empty or malformed answer parses to a discarded value, which is no
    // object, so the loop simply tries again.
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_object() && parsed.contains("header")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Asks running members in turn which id leads, then looks for the running member with that id. If
// a survivor still names a killed leader, nothing matches and the next member is asked; -1 means
// no match was found.
int EtcdCluster::Leader() const {
  for (const Member& m : members_) {
    if (m.pid <= 0) continue;
    auto status =
        nlohmann::json::parse(Post(m.client_url + "/v3/maintenance/status", "{}"), nullptr, false);
    if (!status.is_object() || !status.contains("leader")) continue;
    const std::string leader = status["leader"].get<std::string>();
    for (int i = 0; i < static_cast<int>(members_.size()); ++i) {
      if (members_[i].pid <= 0) continue;
      auto other = nlohmann::json::parse(
          Post(members_[i].client_url + "/v3/maintenance/status", "{}"), nullptr, false);
      if (other.is_object() && other.contains("header") &&
          other["header"].value("member_id", "") == leader) {
        return i;
      }
    }
  }
  return -1;
}

// Only running members are offered as endpoints, so a put can be made while others are down.
bool EtcdCluster::EtcdctlPut(const std::string& key, const std::string& value) const {
  std::string endpoints;
  for (const Member& m : members_) {
    if (m.pid <= 0) continue;
    if (!endpoints.empty()) endpoints += ",";
    endpoints += m.client_url;
  }
  std::vector<std::string> args = {"etcdctl", "--endpoints=" + endpoints, "put", key, value};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setenv("ETCDCTL_API", "3", 1);
    // Only standard output is dropped; etcdctl's error messages still reach the caller's standard
    // error.
    int fd = ::open("/dev/null", O_WRONLY);
    if (fd >= 0) ::dup2(fd, 1);
    ::execvp("etcdctl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as failure, as does the 127 of a failed exec.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace db::test
