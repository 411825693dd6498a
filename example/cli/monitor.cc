#include "example/cli/monitor.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "db/utf8.h"
#include "example/cli/duration.h"
#include "example/cli/line_reader.h"
#include "example/cli/output.h"
#include "example/cli/sample_data.h"
#include "example/cli/table.h"
#include "example/cli/text.h"

namespace cli {

namespace {

constexpr int kSeedCount = 1000;

// The name in large slanted letters, each line padded to the same width.
constexpr std::string_view kArt[] = {
    R"(   ____             _     __    __                )",
    R"(  / __ \  __  __   (_)   / /   / /   ____    ____ )",
    R"( / / / / / / / /  / /   / /   / /   / __ \  / __ \)",
    R"(/ /_/ / / /_/ /  / /   / /   / /   / /_/ / / / / /)",
    R"(\___\_\ \__,_/  /_/   /_/   /_/   \____/  /_/ /_/ )",
};

std::string Prompt() {
  std::string prompt = "\n";
  prompt.append(kBlue);
  prompt.append("quillon");
  prompt.append(kReset);
  prompt.append("> ");
  return prompt;
}

}  // namespace

std::string WelcomeText() {
  std::string text(kCyan);
  text.push_back('\n');
  for (std::string_view line : kArt) {
    text.append(line);
    text.push_back('\n');
  }
  text.append(kArt[0].size(), ' ');
  text.push_back('\n');
  // Cyan is still on, so the welcome line shows in bold cyan; its reset
  // ends both.
  text.append(kBold);
  text.append("Welcome to Quillon CLI Monitor.");
  text.append(kReset);
  text.append("\nType 'help' for commands.\n");
  return text;
}

std::string HelpText() {
  auto coloured = [](std::string_view indent, std::string_view colour, std::string_view word,
                     std::string_view rest) {
    std::string line(indent);
    line.append(colour);
    line.append(word);
    line.append(kReset);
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

void handleAdd(db::Engine& engine, const std::vector<std::string_view>& parts) {
  if (parts.size() < 3) {
    WriteOut(ColourLine(kRed, "Usage: add <key> <value>"));
    return;
  }
  const std::string_view key = parts[1];
  std::string value(parts[2]);
  for (std::size_t i = 3; i < parts.size(); ++i) {
    value.push_back(' ');
    value.append(parts[i]);
  }
  const uint64_t commit_index =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  const auto start = std::chrono::steady_clock::now();
  const db::Status s = engine.Set(key, value, commit_index);
  const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start;
  if (!s.ok()) {
    WriteOut(ColourLine(kRed, "Error adding data: " + s.message()));
  } else {
    WriteOut(ColourLine(kGreen, "Query OK, 1 row affected (" + FormatDuration(elapsed) + ")"));
  }
}

void seedData(db::Engine& engine) {
  WriteOut("Seeding " + std::to_string(kSeedCount) + " records...\n");
  SampleData samples;
  int failures = 0;
  std::string first_error;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSeedCount; ++i) {
    const SampleRecord record = samples.Record(i);
    const db::Status s = engine.Set(record.key, record.value, static_cast<uint64_t>(i) + 1);
    // A failed write does not stop the seeding; the failures are reported
    // once, after the loop, so that one bad disk gives one line.
    if (!s.ok() && failures++ == 0) first_error = s.message();
  }
  const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start;
  if (failures > 0) {
    WriteOut(ColourLine(kRed, "Error seeding data: " + std::to_string(failures) + " of " +
                                  std::to_string(kSeedCount) + " records failed: " + first_error));
  }
  WriteOut("Seeded " + std::to_string(kSeedCount) + " records in " + FormatDuration(elapsed) +
           "\n");
}

int RunMonitor() {
  db::Result<std::unique_ptr<db::Engine>> opened = db::NewEngine("cli_data");
  if (!opened.ok()) {
    WriteOut(ColourLine(kRed, "Error initializing DB: " + opened.status().message()));
    return 1;
  }
  db::Engine& engine = **opened;

  printWelcome();
  if (engine.KeyCount() >= 1) {
    WriteOut(ColourLine(kGreen, "[+] Database loaded. Ready for queries."));
  } else {
    WriteOut(ColourLine(kYellow, "[!] Database appears empty. Seeding 1000 records..."));
    seedData(engine);
  }

  LineReader reader(STDIN_FILENO);
  const std::string prompt = Prompt();
  for (;;) {
    WriteOut(prompt);
    std::string_view raw;
    if (!reader.ReadLine(&raw)) break;  // end of input, a read error or an over-long line
    const std::string_view line = db::TrimWhiteSpace(raw);
    if (line.empty()) continue;
    const std::vector<std::string_view> parts = db::SplitWhiteSpace(line);
    const std::string command = CommandWord(parts[0]);
    if (command == "exit" || command == "quit") {
      WriteOut(ColourLine(kGreen, "Bye!"));
      break;
    } else if (command == "help") {
      printHelp();
    } else if (command == "seed") {
      seedData(engine);
    } else if (command == "add") {
      handleAdd(engine, parts);
    } else if (command == "count") {
      handleCount(engine, line);
    } else {
      handleQuery(engine, line);
    }
  }
  // The log is never synced, so a failed close loses nothing more than
  // ending the process would; the status stays 0.
  (void)engine.Close();
  return 0;
}

}  // namespace cli
