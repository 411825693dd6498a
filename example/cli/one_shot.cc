#include "example/cli/one_shot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "example/cli/console_store.h"
#include "example/cli/json.h"
#include "example/cli/line_reader.h"
#include "example/cli/monitor.h"
#include "example/cli/output.h"
#include "util/posix_error.h"
#include "util/utf8.h"

namespace cli {

namespace {

// The error line on standard error. Scripts and logs read it, so it
// carries no colour sequences, which would show as garbage there, whatever
// standard output gets.
void ReportToStderr(std::string_view where, std::string_view message) {
  std::string line = "quillon: ";
  if (!where.empty()) {
    line.append(where);
    line.append(": ");
  }
  line.append(message);
  line.push_back('\n');
  WriteErr(line);
}

// A script that cannot be read: its own line on standard output, as the
// commands print their failures.
std::string ScriptFailure(const std::string& message, bool json) {
  if (json) {
    WriteOut(JsonText("error", message));
    return message;
  }
  return Failure("Error reading script: " + message);
}

// An opened -f file; standard input for "-".
struct Script {
  std::string name;  // as given, for the messages
  int fd = -1;
  bool owned = false;  // opened here, closed here
};

// The opened scripts, closed when the run ends however it ends.
struct Scripts {
  std::vector<Script> list;
  ~Scripts() {
    for (const Script& s : list) {
      if (s.owned) ::close(s.fd);
    }
  }
};

class OneShotRun {
 public:
  OneShotRun(ConsoleStore& store, const Options& options)
      : store_(store), json_(options.json), bail_(options.bail) {}

  // Runs one line from where; false when the run must end (exit, quit, or
  // a failure under --bail).
  bool Line(std::string_view raw, const std::string& where) {
    const std::string_view line = db::TrimWhiteSpace(raw);
    if (line.empty()) return true;
    const LineOutcome outcome = RunLine(store_, line, json_);
    if (!outcome.error.empty()) return Failed(where, outcome.error);
    return !outcome.leave;
  }

  // Runs every line of script; false when the run must end.
  bool File(const Script& script) {
    const std::string shown = script.name == "-" ? "<stdin>" : script.name;
    LineReader reader(script.fd);
    std::string_view raw;
    int number = 0;
    while (reader.ReadLine(&raw)) {
      if (!Line(raw, shown + ":" + std::to_string(++number))) return false;
    }
    const std::string where = shown + ":" + std::to_string(number + 1);
    if (reader.StoppedAtLongLine()) {
      return Failed(
          where, ScriptFailure(shown + ": line " + std::to_string(number + 1) + " is longer than " +
                                   std::to_string(LineReader::kMaxLineBytes) + " bytes",
                               json_));
    }
    if (reader.ReadError() != 0) {
      return Failed(
          where, ScriptFailure(db::PosixError("read", shown, reader.ReadError()).message(), json_));
    }
    return true;
  }

  bool failed() const { return failed_; }

 private:
  bool Failed(const std::string& where, const std::string& message) {
    failed_ = true;
    ReportToStderr(where, message);
    return !bail_;
  }

  ConsoleStore& store_;
  const bool json_;
  const bool bail_;
  bool failed_ = false;
};

}  // namespace

int RunOneShot(const Options& options) {
  SetColourEnabled(options.colour && !options.json);
  // Every script is opened before anything runs, so that a misspelt name
  // does not leave the lines before it carried out and the rest not.
  Scripts scripts;
  for (const ScriptSource& source : options.script) {
    if (source.kind != ScriptSource::Kind::kFile) continue;
    Script script{source.text, STDIN_FILENO, false};
    if (source.text != "-") {
      do {
        script.fd = ::open(source.text.c_str(), O_RDONLY | O_CLOEXEC);
      } while (script.fd < 0 && errno == EINTR);
      if (script.fd < 0) {
        const std::string message = db::PosixError("open", source.text, errno).message();
        ReportToStderr("", ScriptFailure(message, options.json));
        return 1;
      }
      script.owned = true;
    }
    scripts.list.push_back(script);
  }

  std::string error;
  const OpenedStore opened = OpenConsoleStore(options, &error);
  if (opened.store == nullptr) {
    ReportToStderr("", error);
    return 1;
  }

  OneShotRun run(*opened.store, options);
  std::size_t next_script = 0;
  int command_number = 0;
  for (const ScriptSource& source : options.script) {
    const bool go_on = source.kind == ScriptSource::Kind::kLine
                           ? run.Line(source.text, "-c " + std::to_string(++command_number))
                           : run.File(scripts.list[next_script++]);
    if (!go_on) break;
  }
  // As in the console, a failed close loses nothing that ending the
  // process would not.
  (void)opened.store->Close();
  return run.failed() ? 1 : 0;
}

}  // namespace cli
