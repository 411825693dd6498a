#include "example/cli/monitor.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "util/utf8.h"
#include "example/cli/duration.h"
#include "example/cli/json.h"
#include "example/cli/json_mode.h"
#include "example/cli/line_editor.h"
#include "example/cli/line_reader.h"
#include "example/cli/output.h"
#include "example/cli/sample_data.h"
#include "example/cli/table.h"
#include "example/cli/text.h"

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

std::string CommandWord(std::string_view first_word) { return LowerCase(first_word); }

void printWelcome() { WriteOut(WelcomeText()); }

void printHelp() { WriteOut(HelpText()); }

AddOutcome AddRecord(db::Engine& engine, const std::vector<std::string_view>& parts) {
  AddOutcome outcome;
  if (parts.size() < 3) {
    outcome.usage_error = true;
    return outcome;
  }
  const std::string_view key = parts[1];
  std::string value(parts[2]);
  for (std::size_t i = 3; i < parts.size(); ++i) {
    value.push_back(' ');
    value.append(parts[i]);
  }
  outcome.commit_index =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  const auto start = std::chrono::steady_clock::now();
  outcome.status = engine.Set(key, value, outcome.commit_index);
  outcome.elapsed = std::chrono::steady_clock::now() - start;
  return outcome;
}

std::string handleAdd(db::Engine& engine, const std::vector<std::string_view>& parts) {
  const AddOutcome added = AddRecord(engine, parts);
  if (added.usage_error) return Failure("Usage: add <key> <value>");
  if (!added.status.ok()) return Failure("Error adding data: " + added.status.message());
  WriteOut(ColourLine(kGreen, "Query OK, 1 row affected (" + FormatDuration(added.elapsed) + ")"));
  return "";
}

SeedOutcome SeedRecords(db::Engine& engine) {
  SeedOutcome outcome;
  SampleData samples;
  const auto start = std::chrono::steady_clock::now();
  // One batch first. A batch that fails writes nothing (the console never
  // syncs per write, so no failed sync leaves it written), and the records
  // are then written one by one, so that the failures are counted per
  // record as they always were.
  db::WriteBatch batch;
  for (int i = 0; i < kSeedCount; ++i) {
    const SampleRecord record = samples.Record(i);
    batch.Set(record.key, record.value, static_cast<uint64_t>(i) + 1);
  }
  if (!engine.Write(batch).ok()) {
    for (int i = 0; i < kSeedCount; ++i) {
      const SampleRecord record = samples.Record(i);
      const db::Status s = engine.Set(record.key, record.value, static_cast<uint64_t>(i) + 1);
      // A failed write does not stop the seeding; the failures are reported
      // once, after the loop, so that one bad disk gives one line.
      if (!s.ok() && outcome.failures++ == 0) outcome.first_error = s.message();
    }
  }
  outcome.elapsed = std::chrono::steady_clock::now() - start;
  return outcome;
}

std::string seedData(db::Engine& engine) {
  WriteOut("Seeding " + std::to_string(kSeedCount) + " records...\n");
  const SeedOutcome seeded = SeedRecords(engine);
  std::string error;
  if (seeded.failures > 0) {
    error = Failure("Error seeding data: " + std::to_string(seeded.failures) + " of " +
                    std::to_string(kSeedCount) + " records failed: " + seeded.first_error);
  }
  WriteOut("Seeded " + std::to_string(kSeedCount) + " records in " +
           FormatDuration(seeded.elapsed) + "\n");
  return error;
}

std::unique_ptr<db::Engine> OpenConsoleEngine(const Options& options, std::string* error) {
  const bool json = options.json;
  SetColourEnabled(options.colour && !json);
  SetEscapeControls(::isatty(STDOUT_FILENO) == 1);
  db::Result<std::unique_ptr<db::Engine>> opened =
      json ? OpenEngineForJson(options.data_dir) : db::NewEngine(options.data_dir);
  if (opened.ok()) return std::move(*opened);
  if (json) {
    *error = opened.status().message();
    WriteOut(JsonText("error", *error));
  } else {
    *error = Failure("Error initializing DB: " + opened.status().message());
  }
  return nullptr;
}

LineOutcome RunLine(db::Engine& engine, std::string_view line, bool json) {
  LineOutcome outcome;
  const std::vector<std::string_view> parts = db::SplitWhiteSpace(line);
  const std::string command = CommandWord(parts[0]);
  if (command == "exit" || command == "quit") {
    outcome.leave = true;
  } else if (command == "help") {
    json ? JsonHelp() : printHelp();
  } else if (command == "seed") {
    outcome.error = json ? JsonSeed(engine) : seedData(engine);
  } else if (command == "add") {
    outcome.error = json ? JsonAdd(engine, parts) : handleAdd(engine, parts);
  } else if (command == "count") {
    outcome.error = json ? JsonCount(engine, line) : handleCount(engine, line);
  } else {
    outcome.error = json ? JsonQuery(engine, line) : handleQuery(engine, line);
  }
  return outcome;
}

int RunMonitor(const Options& options) {
  const bool json = options.json;
  std::string error;
  const std::unique_ptr<db::Engine> opened = OpenConsoleEngine(options, &error);
  if (opened == nullptr) return 1;
  db::Engine& engine = *opened;

  if (!json) printWelcome();
  if (engine.KeyCount() >= 1) {
    if (!json) WriteOut(ColourLine(kGreen, "[+] Database loaded. Ready for queries."));
  } else if (engine.ReplayStoppedAtDamage()) {
    // The records past the damage are hidden, not gone; sample records
    // would make the database look whole and leave them for no one to miss.
    const std::string hint =
        "Database log is damaged and no record could be read; not seeding. "
        "Run: quillon --repair --data-dir " +
        options.data_dir;
    WriteOut(json ? JsonText("warning", hint) : ColourLine(kYellow, "[!] " + hint));
  } else if (!options.seed) {
    if (!json) {
      WriteOut(
          ColourLine(kYellow, "[!] Database appears empty. Type 'seed' for 1000 sample records."));
    }
  } else if (json) {
    JsonSeed(engine);
  } else {
    WriteOut(ColourLine(kYellow, "[!] Database appears empty. Seeding 1000 records..."));
    seedData(engine);
  }

  Input input(options);
  const std::string prompt = input.Prompt(options);
  for (;;) {
    WriteOut(prompt);
    std::string_view raw;
    if (!input.ReadLine(&raw)) break;  // end of input, a read error or an over-long line
    const std::string_view line = db::TrimWhiteSpace(raw);
    if (line.empty()) continue;
    if (RunLine(engine, line, json).leave) {
      if (!json) WriteOut(ColourLine(kGreen, "Bye!"));
      break;
    }
  }
  // The log is never synced, so a failed close loses nothing more than
  // ending the process would; the status stays 0.
  (void)engine.Close();
  return 0;
}

}  // namespace cli
