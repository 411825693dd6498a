// Reads any bytes as a line of etcd's watch stream, handed on in pieces of
// one event and of many; both must read the same events in the same order,
// and every piece but the last is marked as a fragment and holds no more
// events than a piece may.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "replica/watch_reader.h"

namespace {

using db::replica::LineOutcome;
using db::replica::WatchEvent;
using db::replica::WatchMessage;

struct Pieces {
  LineOutcome outcome;
  std::vector<WatchEvent> events;
  std::string error;
};

Pieces Read(std::string_view line, std::size_t perPiece) {
  Pieces read;
  std::vector<WatchMessage> messages;
  read.outcome = db::replica::ReadWatchLine(
      line, perPiece,
      [&](WatchMessage&& m) {
        messages.push_back(std::move(m));
        return true;
      },
      &read.error);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const WatchMessage& m = messages[i];
    if (m.Events.size() > perPiece) std::abort();
    if (i + 1 < messages.size() && (!m.Fragment || m.Events.size() != perPiece)) std::abort();
    for (const WatchEvent& e : m.Events) read.events.push_back(e);
  }
  if (read.outcome == LineOutcome::kStopped) std::abort();  // never asked to stop
  if ((read.outcome == LineOutcome::kFailed) == read.error.empty()) std::abort();
  return read;
}

bool Same(const WatchEvent& a, const WatchEvent& b) {
  return a.Delete == b.Delete && a.Key == b.Key && a.Value == b.Value && a.Revision == b.Revision;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const Pieces one = Read(line, 1);
  const Pieces many = Read(line, 4096);
  if (one.outcome != many.outcome) std::abort();
  if (one.outcome == LineOutcome::kRead) {
    if (one.events.size() != many.events.size()) std::abort();
    for (std::size_t i = 0; i < one.events.size(); ++i) {
      if (!Same(one.events[i], many.events[i])) std::abort();
    }
  }
  return 0;
}
