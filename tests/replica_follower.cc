// A replica in a process of its own, for tests that kill one: opens a
// replica on argv[1] following the endpoints in argv[2] (comma-separated)
// under the prefix argv[3], catches up, prints "ready" and the revision, and
// then follows etcd until it is killed.
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "replica/replica.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: replica_follower DIR ENDPOINTS PREFIX\n");
    return 2;
  }
  db::ReplicaOptions options;
  std::stringstream endpoints(argv[2]);
  for (std::string url; std::getline(endpoints, url, ',');) options.Endpoints.push_back(url);
  options.Prefix = argv[3];
  auto opened = db::NewReplica(argv[1], options);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.status().message().c_str());
    return 1;
  }
  auto revision = (*opened)->CatchUp();
  if (!revision.ok()) {
    std::fprintf(stderr, "%s\n", revision.status().message().c_str());
    return 1;
  }
  std::printf("ready %llu\n", static_cast<unsigned long long>(*revision));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
