/*
 * Turns one JSON watch line into WatchMessage pieces while the parser walks it. The parser's
 * callbacks keep a stack of the open containers and the latest member name; together these decide
 * which field a value belongs to, or that it is dropped. Finished events gather in one pending
 * message, which goes to the callback when another event begins after it is full, and a last time
 * once the parse is over. Failures and a refusal by the callback are kept as flags, from which the
 * outcome is worked out at the end.
 */
#include "replica/watch_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "replica/base64.h"

namespace db::replica {
namespace {

using json = nlohmann::json;

// The containers of a watch line that carry something; kOther is any other
// (ignored with all it holds).
enum class Node { kRoot, kResult, kError, kHeader, kEvents, kEvent, kKv, kOther };

// Token handlers for json::sax_parse.
class WatchLineHandler {
 public:
  WatchLineHandler(std::size_t eventsPerPiece, const std::function<bool(WatchMessage&&)>& onMessage)
      : eventsPerPiece_(eventsPerPiece), onMessage_(onMessage) {}

  bool null() { return true; }
  bool boolean(bool value) {
    if (top() == Node::kResult) {
      if (key_ == "created") message_.Created = value;
      if (key_ == "canceled") message_.Canceled = value;
      if (key_ == "fragment") etcdFragment_ = value;
    }
    return true;
  }
  // The parser calls this for numbers written with a minus sign; they count as 0 instead of
  // wrapping to a huge unsigned value.
  bool number_integer(json::number_integer_t value) {
    return number(static_cast<uint64_t>(value < 0 ? 0 : value));
  }
  bool number_unsigned(json::number_unsigned_t value) { return number(value); }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }

  // The gateway writes 64-bit integers as JSON strings, so "revision":"9" arrives here and goes on
  // to number() once parsed.
  bool string(json::string_t& value) {
    switch (top()) {
      case Node::kHeader:
      case Node::kResult:
      case Node::kKv:
        if (key_ == "revision" || key_ == "compact_revision" || key_ == "mod_revision") {
          std::optional<uint64_t> n = ParseU64(value);
          if (!n) return fail("field " + key_ + " is not a number");
          return number(*n);
        }
        if (top() == Node::kKv && (key_ == "key" || key_ == "value")) {
          std::optional<std::string> bytes = Base64Decode(value);
          if (!bytes) return fail("field " + key_ + " is not base64");
          (key_ == "key" ? event_.Key : event_.Value) = std::move(*bytes);
        }
        return true;
      case Node::kEvent:
        if (key_ == "type") event_.Delete = value == "DELETE";
        return true;
      case Node::kError:
        if (key_ == "message") etcdError_ = value;
        return true;
      default:
        return true;
    }
  }

  // key_ still names the member this object is the value of; elements of the events array have no
  // name, so that case ignores key_. Whatever is inside a kOther container is kOther too, which
  // keeps a "key" within prev_kv from overwriting the event's own.
  bool start_object(std::size_t) {
    Node node = Node::kOther;
    switch (top()) {
      case Node::kOther:
        break;
      case Node::kRoot:
        // top() gives kRoot both before the outermost object and inside it; only the empty path
        // tells them apart.
        if (path_.empty()) {
          node = Node::kRoot;
        } else if (key_ == "result") {
          node = Node::kResult;
          sawResult_ = true;
        } else if (key_ == "error") {
          node = Node::kError;
          sawError_ = true;
        }
        break;
      case Node::kResult:
        if (key_ == "header") node = Node::kHeader;
        break;
      case Node::kEvents:
        // A full piece is handed on once another event follows it, so that
        // the last piece, which waits for the end of the line, holds one.
        if (message_.Events.size() >= eventsPerPiece_ && !hand(/*fragment=*/true)) return false;
        node = Node::kEvent;
        // Members left out of the JSON must read as defaults, not as leftovers of the event
        // before.
        event_ = WatchEvent{};
        break;
      case Node::kEvent:
        if (key_ == "kv") node = Node::kKv;
        break;
      default:
        break;
    }
    path_.push_back(node);
    return true;
  }
  bool end_object() {
    const Node node = top();
    path_.pop_back();
    if (node != Node::kEvent) return true;
    // Done at the end because type may come after kv, when Value is already filled in.
    if (event_.Delete) event_.Value.clear();
    message_.Events.push_back(std::move(event_));
    return true;
  }
  bool start_array(std::size_t) {
    path_.push_back(top() == Node::kResult && key_ == "events" ? Node::kEvents : Node::kOther);
    return true;
  }
  bool end_array() {
    path_.pop_back();
    return true;
  }
  bool key(json::string_t& name) {
    key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(std::string("unreadable watch message: ") + e.what());
  }

  // After the whole line: hands on the last piece.
  LineOutcome finish(std::string* error) {
    // Nothing more goes out after a failure or a stop, but pieces handed on earlier in the line
    // are not taken back, so kFailed can follow delivered events.
    if (!failed_ && !stopped_) {
      if (sawError_) {
        failed_ = true;
        error_ = etcdError_.empty() ? "watch error" : etcdError_;
      } else if (!sawResult_) {
        failed_ = true;
        error_ = "unreadable watch message";
      } else {
        (void)hand(etcdFragment_);
      }
    }
    if (failed_) {
      *error = error_;
      return LineOutcome::kFailed;
    }
    return stopped_ ? LineOutcome::kStopped : LineOutcome::kRead;
  }

 private:
  Node top() const { return path_.empty() ? Node::kRoot : path_.back(); }

  bool number(uint64_t value) {
    const Node node = top();
    if (node == Node::kHeader && key_ == "revision") message_.HeaderRevision = value;
    if (node == Node::kResult && key_ == "compact_revision") message_.CompactRevision = value;
    if (node == Node::kKv && key_ == "mod_revision") event_.Revision = value;
    return true;
  }

  // Gives the callback the pending events with a copy of the line's other fields as read so far: a
  // field that comes after the events reaches only the last piece.
  bool hand(bool fragment) {
    WatchMessage piece;
    piece.HeaderRevision = message_.HeaderRevision;
    piece.Created = message_.Created;
    piece.Canceled = message_.Canceled;
    piece.CompactRevision = message_.CompactRevision;
    piece.Fragment = fragment;
    piece.Events = std::move(message_.Events);
    message_.Events.clear();
    message_.Events.reserve(std::min<std::size_t>(eventsPerPiece_, 4096));
    if (!onMessage_(std::move(piece))) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  // Keeps the first reason, and returns false so that a token handler can end the parse with it.
  bool fail(std::string why) {
    if (!failed_) error_ = std::move(why);
    failed_ = true;
    return false;
  }

  // The whole text must be digits that fit 64 bits: "12" gives 12, while "", "-1", "12a" and
  // "18446744073709551616" give nullopt.
  static std::optional<uint64_t> ParseU64(std::string_view text) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  }

  const std::size_t eventsPerPiece_;
  const std::function<bool(WatchMessage&&)>& onMessage_;
  std::vector<Node> path_;
  std::string key_;
  WatchMessage message_;  // the fields read so far and the events not yet handed on
  WatchEvent event_;      // the event being read
  // etcd's own flag, passed on with the last piece only; earlier pieces are fragments whatever it
  // says.
  bool etcdFragment_ = false;
  bool sawError_ = false;
  bool sawResult_ = false;
  bool stopped_ = false;
  bool failed_ = false;
  std::string etcdError_;
  std::string error_;
};

}  // namespace

LineOutcome ReadWatchLine(std::string_view line, std::size_t eventsPerPiece,
                          const std::function<bool(WatchMessage&&)>& onMessage,
                          std::string* error) {
  // With 0 the size test would already hold at the first event and hand on an empty piece.
  WatchLineHandler handler(eventsPerPiece == 0 ? 1 : eventsPerPiece, onMessage);
  (void)json::sax_parse(line.begin(), line.end(), &handler);
  return handler.finish(error);
}

}  // namespace db::replica
