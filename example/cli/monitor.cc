/*
 * Runs the interactive console: it opens a store, fills an empty one with sample records where
 * allowed, then reads and carries out lines until exit or the end of input. RunMonitor drives
 * this, with OpenConsoleStore choosing between a local engine and a replica, Input choosing how
 * lines are read, and RunLine passing each line to a text or JSON handler by its first word.
 * Handlers return their error as a string, so a failed command does not end the loop.
 * OpenConsoleStore must come before any text is built, because it sets the colour switch that the
 * text functions depend on.
 */
#include "example/cli/monitor.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "example/cli/duration.h"
#include "example/cli/json.h"
#include "example/cli/json_mode.h"
#include "example/cli/line_editor.h"
#include "example/cli/line_reader.h"
#include "example/cli/output.h"
#include "example/cli/replica_store.h"
#include "example/cli/table.h"
#include "example/cli/text.h"
#include "util/utf8.h"

namespace cli {

namespace {

// The name in large slanted letters, each line padded to the same width.
constexpr std::string_view kArt[] = {
    R"(   ____             _     __    __                )",
    R"(  / __ \  __  __   (_)   / /   / /   ____    ____ )",
    R"( / / / / / / / /  / /   / /   / /   / __ \  / __ \)",
    R"(/ /_/ / / /_/ /  / /   / /   / /   / /_/ / / / / /)",
    R"(\___\_\ \__,_/  /_/   /_/   /_/   \____/  /_/ /_/ )",
};

// This prompt is written straight to the output, so its colour sequences need no non-printing
// marks, and it carries the empty line in front itself.
std::string TextPrompt() {
  std::string prompt = "\n";
  prompt.append(Colour(kBlue));
  prompt.append("quillon");
  prompt.append(Colour(kReset));
  prompt.append("> ");
  return prompt;
}

// Where the command loop's lines come from: a LineEditor at a terminal, a
// LineReader otherwise.
class Input {
 public:
  // Sets exactly one of the two pointers, and the other methods test editor_ to tell which. The
  // choice depends on standard input alone, so piped input goes to the plain reader even when the
  // output is a terminal.
  explicit Input(const Options& options) {
    if (::isatty(STDIN_FILENO)) {
      // The empty line in front of each prompt is written by the loop, so
      // that the line editor draws a prompt of one line.
      editor_ = std::make_unique<LineEditor>(options.json ? "" : EditorPrompt(options.colour),
                                             HistoryPath(), /*echo_to_stderr=*/options.json);
    } else {
      reader_ = std::make_unique<LineReader>(STDIN_FILENO);
    }
  }

  // The text to write before each line is read.
  std::string Prompt(const Options& options) const {
    // With JSON there is no prompt at all, so nothing but objects reaches the output. With the
    // editor only the empty line is returned, because the editor draws the prompt itself.
    if (options.json) return "";
    return editor_ ? "\n" : TextPrompt();
  }

  bool ReadLine(std::string_view* line) {
    return editor_ ? editor_->ReadLine(line) : reader_->ReadLine(line);
  }

 private:
  std::unique_ptr<LineEditor> editor_;
  std::unique_ptr<LineReader> reader_;
};

}  // namespace

std::string WelcomeText() {
  std::string text(Colour(kCyan));
  text.push_back('\n');
  for (std::string_view line : kArt) {
    text.append(line);
    text.push_back('\n');
  }
  // The art lines share one width, so the first gives the length of the blank row below them.
  text.append(kArt[0].size(), ' ');
  text.push_back('\n');
  // Cyan is still on, so the welcome line shows in bold cyan; its reset
  // ends both.
  text.append(Colour(kBold));
  text.append("Welcome to Quillon CLI Monitor.");
  text.append(Colour(kReset));
  text.append("\nType 'help' for commands.\n");
  return text;
}

std::string HelpText() {
  // Only the word is coloured; the indent and the rest stay plain. The spaces at the start of rest
  // align the descriptions: "add <key> <value>" has 17 characters and 8 spaces after it, "exit /
  // quit" has 11 and 14, so both descriptions start 25 characters after the word does.
  auto coloured = [](std::string_view indent, std::string_view colour, std::string_view word,
                     std::string_view rest) {
    std::string line(indent);
    line.append(Colour(colour));
    line.append(word);
    line.append(Colour(kReset));
    line.append(rest);
    line.push_back('\n');
    return line;
  };
  std::string text = "\n";
  text.append(coloured("", kYellow, "Commands:", ""));
  text.append(coloured("  ", kGreen, "help", "                     Show this help"));
  text.append(coloured("  ", kGreen, "seed", "                     Insert 1000 random records"));
  text.append(coloured("  ", kGreen, "add <key> <value>", "        Add a new record"));
  text.append(coloured("  ", kGreen, "count <query>", "            Count records matching query"));
  text.append(coloured("  ", kGreen, "<query>", "                  Execute a Quillon query"));
  text.append(coloured("  ", kGreen, "exit / quit", "              Exit the CLI"));
  text.append("\n");
  text.append(coloured("", kYellow, "Query Examples:", ""));
  text.append("  key like \"user:*\"                    Find all users\n");
  text.append("  key = \"user:10\"                      Find specific user\n");
  text.append("  value like \"*admin*\"                 Find full-text matches (admin role)\n");
  text.append("  value like \"*ERROR*\"                 Find error logs\n");
  text.append("  key like \"product:*\" LIMIT 5         List 5 products\n");
  text.append("  key like \"log:*\" OFFSET 10 LIMIT 5   Pagination example\n");
  text.append("  \n");
  text.append(coloured("", kYellow, "Count Examples:", ""));
  text.append("  count key like \"user:*\"              Count total users\n");
  text.append("  count value like \"*admin*\"           Count admins\n");
  return text;
}

// Lower case makes commands match however they are typed, so EXIT leaves too. Just this copy
// changes; handlers get the line or its parts as typed.
std::string CommandWord(std::string_view first_word) { return LowerCase(first_word); }

void printWelcome() { WriteOut(WelcomeText()); }

void printHelp() { WriteOut(HelpText()); }

AddOutcome AddRecord(ConsoleStore& store, const std::vector<std::string_view>& parts) {
  AddOutcome outcome;
  // parts[0] is the command itself, so a key and at least one word of value make three.
  if (parts.size() < 3) {
    outcome.usage_error = true;
    return outcome;
  }
  const std::string_view key = parts[1];
  std::string value(parts[2]);
  // Joins the remaining words with single spaces, so a value typed with several blanks between
  // words is stored with one: "add k a   b" stores "a b".
  for (std::size_t i = 3; i < parts.size(); ++i) {
    value.push_back(' ');
    value.append(parts[i]);
  }
  // The clock starts after the value has been put together, so the time covers the store's work
  // alone.
  const auto start = std::chrono::steady_clock::now();
  const db::Result<uint64_t> added = store.Add(key, value);
  outcome.elapsed = std::chrono::steady_clock::now() - start;
  if (added.ok()) {
    outcome.commit_index = *added;
  } else {
    outcome.status = added.status();
  }
  return outcome;
}

std::string handleAdd(ConsoleStore& store, const std::vector<std::string_view>& parts) {
  const AddOutcome added = AddRecord(store, parts);
  // A usage error has to be tested first: in that case the store was never called and status says
  // nothing about it.
  if (added.usage_error) return Failure("Usage: add <key> <value>");
  if (!added.status.ok()) return Failure("Error adding data: " + added.status.message());
  WriteOut(ColourLine(kGreen, "Query OK, 1 row affected (" + FormatDuration(added.elapsed) + ")"));
  return "";
}

SeedOutcome SeedRecords(ConsoleStore& store) {
  const auto start = std::chrono::steady_clock::now();
  SeedOutcome outcome = store.Seed();
  // Set after Seed returns, because assigning its result fills the whole outcome, elapsed
  // included.
  outcome.elapsed = std::chrono::steady_clock::now() - start;
  return outcome;
}

std::string seedData(ConsoleStore& store) {
  WriteOut("Seeding " + std::to_string(kSeedCount) + " records...\n");
  const SeedOutcome seeded = SeedRecords(store);
  std::string error;
  // Many failed records give one message, with their number and the first error, instead of a line
  // for each.
  if (seeded.failures > 0) {
    error = Failure("Error seeding data: " + std::to_string(seeded.failures) + " of " +
                    std::to_string(kSeedCount) + " records failed: " + seeded.first_error);
  }
  WriteOut("Seeded " + std::to_string(kSeedCount) + " records in " +
           FormatDuration(seeded.elapsed) + "\n");
  return error;
}

// On failure the returned store is null and *error holds the message; on success *error is not
// touched. A replica that opened but lags behind etcd counts as success, with behind set.
OpenedStore OpenConsoleStore(const Options& options, std::string* error) {
  const bool json = options.json;
  SetColourEnabled(options.colour && !json);
  // Looks at standard output, not standard input, since this concerns what is written; either one
  // can be redirected without the other.
  SetEscapeControls(::isatty(STDOUT_FILENO) == 1);
  OpenedStore opened;
  db::Status status;
  if (!options.etcd_endpoints.empty()) {
    std::string behind;
    db::Result<std::unique_ptr<ConsoleStore>> replica = OpenReplicaStore(options, &behind);
    if (replica.ok()) {
      opened.store = std::move(*replica);
      // A non-empty text here means the replica is usable but has not caught up, so the user gets
      // a warning and the console goes on.
      if (!behind.empty()) {
        opened.behind = true;
        const std::string warning = "Not caught up with etcd (" + behind +
                                    "); answering from the local data, which may be behind.";
        WriteOut(json ? JsonText("warning", warning) : ColourLine(kYellow, "[!] " + warning));
      }
      return opened;
    }
    status = replica.status();
  } else {
    db::Result<std::unique_ptr<db::Engine>> engine =
        json ? OpenEngineForJson(options.data_dir, EngineOptionsFor(options))
             : db::NewEngine(options.data_dir, EngineOptionsFor(options));
    if (engine.ok()) {
      opened.store = NewEngineStore(std::move(*engine));
      return opened;
    }
    status = engine.status();
  }
  // Both kinds of store arrive here when opening failed. JSON carries the bare message, while the
  // text form puts a lead in front.
  if (json) {
    *error = status.message();
    WriteOut(JsonText("error", *error));
  } else {
    *error = Failure("Error initializing DB: " + status.message());
  }
  return opened;
}

// The line must hold at least one word, because parts[0] is read without a check; RunMonitor skips
// blank lines before calling.
LineOutcome RunLine(ConsoleStore& store, std::string_view line, bool json) {
  LineOutcome outcome;
  const std::vector<std::string_view> parts = db::SplitWhiteSpace(line);
  const std::string command = CommandWord(parts[0]);
  // Only the first word is compared, so "exit now" leaves as well.
  if (command == "exit" || command == "quit") {
    outcome.leave = true;
  } else if (command == "help") {
    json ? JsonHelp() : printHelp();
  } else if (command == "seed") {
    outcome.error = json ? JsonSeed(store) : seedData(store);
  } else if (command == "add") {
    outcome.error = json ? JsonAdd(store, parts) : handleAdd(store, parts);
  } else if (command == "count") {
    outcome.error = json ? JsonCount(store, line) : handleCount(store, line);
  } else {
    // Whatever is not a command is taken as a query. It gets the whole line, not the parts,
    // because splitting would lose the spacing inside quoted text.
    outcome.error = json ? JsonQuery(store, line) : handleQuery(store, line);
  }
  return outcome;
}

// Gives 1 only when no store could be opened. Once the loop has started, failed commands and a
// read error still end in status 0.
int RunMonitor(const Options& options) {
  const bool json = options.json;
  std::string error;
  const OpenedStore opened = OpenConsoleStore(options, &error);
  if (opened.store == nullptr) return 1;
  ConsoleStore& store = *opened.store;

  if (!json) printWelcome();
  // The order of these tests matters. A damaged log with at least one readable key counts as
  // loaded, and the damage test comes before seeding so that samples are never added on top of
  // unread records.
  if (store.KeyCount() >= 1) {
    if (!json) WriteOut(ColourLine(kGreen, "[+] Database loaded. Ready for queries."));
  } else if (store.ReplayStoppedAtDamage()) {
    // The records past the damage are hidden, not gone; sample records
    // would make the database look whole and leave them for no one to miss.
    const std::string hint =
        "Database log is damaged and no record could be read; not seeding. "
        "Run: quillon --repair --data-dir " +
        options.data_dir;
    WriteOut(json ? JsonText("warning", hint) : ColourLine(kYellow, "[!] " + hint));
  } else if (!options.seed || opened.behind) {
    // A replica that could not reach etcd cannot tell an empty prefix from
    // one it has not read yet, and its writes would fail one by one.
    if (!json) {
      WriteOut(
          ColourLine(kYellow, "[!] Database appears empty. Type 'seed' for 1000 sample records."));
    }
  } else if (json) {
    // The returned error is not used: failed seeding does not keep the console from starting.
    JsonSeed(store);
  } else {
    WriteOut(ColourLine(kYellow, "[!] Database appears empty. Seeding 1000 records..."));
    seedData(store);
  }

  Input input(options);
  // Built once, because neither the options nor the kind of input changes during the loop.
  const std::string prompt = input.Prompt(options);
  for (;;) {
    WriteOut(prompt);
    std::string_view raw;
    if (!input.ReadLine(&raw)) break;  // end of input, a read error or an over-long line
    // line is a view into raw, which a LineReader keeps valid only until its next ReadLine, so
    // neither may be kept beyond this round.
    const std::string_view line = db::TrimWhiteSpace(raw);
    if (line.empty()) continue;
    if (RunLine(store, line, json).leave) {
      // The farewell answers exit or quit; the end of input leaves the loop above without it.
      if (!json) WriteOut(ColourLine(kGreen, "Bye!"));
      break;
    }
  }
  // The log is never synced, so a failed close loses nothing more than
  // ending the process would; the status stays 0.
  (void)store.Close();
  return 0;
}

}  // namespace cli
