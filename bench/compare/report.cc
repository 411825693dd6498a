/*
 * Turns the figures that each store's runs wrote as text into a printed comparison, and checks
 * that the stores gave the same answers. ReadFigures fills one name-to-text map per store;
 * PrintTable and CheckAgreement then read those maps and share no other state. PrintTable walks
 * kRows, turns each row into one Cell per store, and uses those cells for both the absolute table
 * and the ratio table. CheckAgreement compares the raw figures and returns its findings as a
 * Status. Both expect at least one store and a map entry for every store name, since they use
 * stores[0] and figures.at.
 */
#include "bench/compare/report.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace db::bench {
namespace {

// A kMiB figure arrives in bytes and is divided down in CellOf; a kMillis figure is printed in the
// unit it arrives in.
enum class Unit { kMillis, kMiB };

struct Row {
  const char* id;
  const char* what;
  const char* figure;     // the figure shown
  const char* fallback;   // shown when the store lacks figure (W3g: W3)
  // CellOf tests this only for null; the count it reads is named after the figure it really used.
  const char* done;       // operations run, for rows that may stop early
  Unit unit;
};

// The table's rows, in order. Every figure is "smaller is better".
const Row kRows[] = {
    {"W1", "fill, one record per write", "w1_ms", nullptr, nullptr, Unit::kMillis},
    {"W1b", "fill, batched (reference)", "w1b_ms", nullptr, nullptr, Unit::kMillis},
    {"W2", "reopen until a read answers", "w2_ms", nullptr, nullptr, Unit::kMillis},
    {"W2m", "peak RSS, fresh open + 1 read", "w2_rss_bytes", nullptr, nullptr, Unit::kMiB},
    {"W3", "point reads", "w3_ms", nullptr, "w3_done", Unit::kMillis},
    {"W3g", "point reads, Quillon via Get", "w3g_ms", "w3_ms", "w3g_done", Unit::kMillis},
    {"W4", "first 10 under user:, repeated", "w4_ms", nullptr, "w4_done", Unit::kMillis},
    {"W5", "all under user:, values read", "w5_ms", nullptr, nullptr, Unit::kMillis},
    {"W5q", "all under user:, Quillon via Query", "w5q_ms", "w5_ms", nullptr, Unit::kMillis},
    {"W6", "values containing admin", "w6_ms", nullptr, nullptr, Unit::kMillis},
    {"W6c", "values containing admin, counted", "w6c_ms", "w6_ms", nullptr, Unit::kMillis},
    {"W7", "disk after fill", "w7_fill_bytes", nullptr, nullptr, Unit::kMiB},
    {"W7r", "disk after reopen + reads", "w7_reopen_bytes", nullptr, nullptr, Unit::kMiB},
    {"W7c", "disk after full compaction", "w7c_bytes", nullptr, nullptr, Unit::kMiB},
};

// Keeps a missing figure apart from a measured 0: the first prints as "n/a", the second takes part
// in the ratios.
std::optional<double> Number(const Figures& f, const char* name) {
  if (name == nullptr) return std::nullopt;
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::strtod(it->second.c_str(), nullptr);
}

// The "-" for a missing figure also matters to CheckAgreement, where it differs from any real
// value but equals another store's "-".
std::string Text(const Figures& f, const char* name) {
  auto it = f.find(name);
  return it == f.end() ? "-" : it->second;
}

struct Cell {
  std::optional<double> value;  // in the row's unit
  bool scaled = false;          // stopped early and scaled to the full count
};

// Takes the row's own figure first and the fallback only when that is absent. A value from an
// early stop is just marked here; nothing in this function multiplies it up to the full count.
Cell CellOf(const Row& row, const Figures& f, std::size_t full_count) {
  Cell cell;
  const char* used = row.figure;
  cell.value = Number(f, row.figure);
  if (!cell.value && row.fallback != nullptr) {
    used = row.fallback;
    cell.value = Number(f, row.fallback);
  }
  // For example, 3145728 bytes become 3.
  if (cell.value && row.unit == Unit::kMiB) *cell.value /= 1024.0 * 1024.0;
  // Swaps the three characters of "_ms" for "_done": "w3g_ms" gives "w3g_done", but a peer that
  // fell back to "w3_ms" is judged by "w3_done". A row with a done entry therefore needs figure
  // names that end in "_ms".
  if (row.done != nullptr) {
    // A fallback figure is judged by its own count.
    const std::string done_name = std::string(used).substr(0, std::string(used).size() - 3) + "_done";
    // A run that reached exactly full_count is complete and gets no mark.
    if (auto done = Number(f, done_name.c_str()); done && *done < static_cast<double>(full_count)) {
      cell.scaled = true;
    }
  }
  return cell;
}

// Keeps about three significant digits so that columns stay narrow: 123.4 gives "123", 12.34 gives
// "12.3" and 1.234 gives "1.23". The branch is chosen before rounding, so 9.999 prints as "10.00".
std::string Format(double v) {
  char buf[32];
  if (v >= 100) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else if (v >= 10) {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  }
  return buf;
}

// The 0 for rows without a done entry is never compared, because CellOf skips its early-stop test
// for them.
std::size_t FullCount(const Row& row, const WorkloadConfig& c) {
  if (row.done == nullptr) return 0;
  return std::string(row.id) == "W4" ? c.prefix_queries : c.point_reads;
}

// Adds the configured counts to the label: with 5000 point reads W3 becomes "5000 point reads,
// ms", and with 200 prefix queries W4 ends in "repeated 200x, ms".
std::string Describe(const Row& row, const WorkloadConfig& c) {
  std::string what = row.what;
  if (std::string(row.id) == "W3" || std::string(row.id) == "W3g") {
    what = std::to_string(c.point_reads) + " " + what;
  } else if (std::string(row.id) == "W4") {
    what.append(" ").append(std::to_string(c.prefix_queries)).append("x");
  }
  return what + (row.unit == Unit::kMillis ? ", ms" : ", MiB");
}

}  // namespace

// Adds to *figures without clearing it, so several files can be gathered into one map. Lines with
// fewer than two words are skipped, and words after the second are ignored.
Status ReadFigures(const std::string& path, Figures* figures) {
  std::ifstream in(path);
  if (!in) return Status::Error("read " + path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, value;
    if (words >> name >> value) (*figures)[name] = value;
  }
  return Status::OK();
}

void PrintTable(const WorkloadConfig& c, const std::vector<std::string>& stores,
                const std::map<std::string, Figures>& figures, std::FILE* out) {
  const int label_width = 46;
  const int col = 12;
  auto header = [&](const char* title) {
    std::fprintf(out, "%-*s", label_width, title);
    for (const std::string& s : stores) std::fprintf(out, "%*s", col, s.c_str());
    std::fprintf(out, "\n");
  };
  // cells[r] belongs to kRows[r], and its entries follow the order of stores, which keeps the
  // values under the names that header prints.
  std::vector<std::vector<Cell>> cells;
  for (const Row& row : kRows) {
    std::vector<Cell> line;
    for (const std::string& s : stores) line.push_back(CellOf(row, figures.at(s), FullCount(row, c)));
    cells.push_back(line);
  }

  std::fprintf(out, "\n%zu records; one child process per store and phase\n\n", c.records);
  header("workload");
  bool any_scaled = false;
  for (std::size_t r = 0; r < std::size(kRows); ++r) {
    // The id field and its space take 6 characters, so the description gets 40 of the 46 and the
    // figures line up with the header. Longer text is not cut; it pushes the row to the right.
    std::fprintf(out, "%-5s %-*s", kRows[r].id, label_width - 6, Describe(kRows[r], c).c_str());
    for (const Cell& cell : cells[r]) {
      std::string text = cell.value ? Format(*cell.value) : "n/a";
      if (cell.scaled) {
        text += "*";
        any_scaled = true;
      }
      std::fprintf(out, "%*s", col, text.c_str());
    }
    std::fprintf(out, "\n");
  }

  std::fprintf(out, "\n");
  header("ratio to the best of the row (1.00 = best)");
  for (std::size_t r = 0; r < std::size(kRows); ++r) {
    // Missing values take no part in the minimum: 20, 50 and "n/a" give best 20 and print 1.00,
    // 2.50 and "n/a".
    double best = 0;
    bool have = false;
    for (const Cell& cell : cells[r]) {
      if (cell.value && (!have || *cell.value < best)) best = *cell.value;
      have = have || cell.value.has_value();
    }
    std::fprintf(out, "%-5s %-*s", kRows[r].id, label_width - 6, kRows[r].what);
    for (const Cell& cell : cells[r]) {
      std::string text = "n/a";
      if (cell.value && best > 0) text = Format(*cell.value / best);
      // Division by a best of 0 is avoided: stores that also have 0 share "1.00", and the others
      // show "inf".
      if (cell.value && best == 0) text = *cell.value == 0 ? "1.00" : "inf";
      std::fprintf(out, "%*s", col, text.c_str());
    }
    std::fprintf(out, "\n");
  }

  std::fprintf(out, "\n");
  if (any_scaled) {
    std::fprintf(out, "* stopped after %.0f s and scaled to the full count; operations run:",
                 c.max_seconds);
    for (const std::string& s : stores) {
      const Figures& f = figures.at(s);
      for (const char* name : {"w3_done", "w3g_done", "w4_done"}) {
        auto done = Number(f, name);
        // Must match the choice in FullCount, or the stores listed here would not fit the stars in
        // the table.
        const std::size_t full = std::string(name) == "w4_done" ? c.prefix_queries : c.point_reads;
        if (done && *done < static_cast<double>(full)) {
          std::fprintf(out, " %s %s %.0f;", s.c_str(), std::string(name).substr(0, 3).c_str(),
                       *done);
        }
      }
    }
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "W3g: peers have one point read; their W3 figure is repeated there.\n");
  std::fprintf(out, "W5: Quillon via Scan. W5q: peers have one range scan; their W5 figure is "
               "repeated there.\n");
  std::fprintf(out, "W6c: Quillon's Count of the W6 statement, run after W6; the peers' W6 "
               "figure is repeated there.\n");
  std::fprintf(out, "W2m: process size before opening (the driver and its libraries):");
  for (const std::string& s : stores) {
    auto base = Number(figures.at(s), "w2_base_rss_bytes");
    if (base) std::fprintf(out, " %s %.1f MiB;", s.c_str(), *base / (1024.0 * 1024.0));
  }
  // One store's values can stand for all because CheckAgreement compares these three figures; this
  // function does not compare them itself.
  const Figures& first = figures.at(stores[0]);
  std::fprintf(out, "\nRows returned, checked to be the same for every store: W5 %s keys, "
               "W6 %s values, W4 first answer hash %s\n",
               Text(first, "w5_count").c_str(), Text(first, "w6_count").c_str(),
               Text(first, "w4_hash").c_str());
}

// Collects every mismatch before returning, so one error lists them all; an empty problems string
// means agreement.
Status CheckAgreement(const std::vector<std::string>& stores,
                      const std::map<std::string, Figures>& figures, std::size_t point_reads) {
  std::string problems;
  // Compares text, not numbers. A figure missing from one store is reported as a difference, while
  // one missing from all stores passes.
  auto same = [&](const char* name) {
    const std::string first = Text(figures.at(stores[0]), name);
    bool differ = false;
    for (const std::string& s : stores) differ = differ || Text(figures.at(s), name) != first;
    if (!differ) return;
    problems += std::string("\n  ") + name + " differs:";
    for (const std::string& s : stores) {
      problems.append(" ").append(s).append("=").append(Text(figures.at(s), name));
    }
  };
  for (const char* name : {"w5_count", "w5_bytes", "w6_count", "w6_bytes", "w4_hash"}) same(name);

  for (const std::string& s : stores) {
    const Figures& f = figures.at(s);
    // A store's second scan path gives the rows of its first.
    for (const char* name : {"_count", "_bytes"}) {
      const std::string second = std::string("w5q") + name;
      const std::string first = std::string("w5") + name;
      // Applies only to stores that recorded the second path; the others have no w5q figures to
      // compare.
      if (f.count(second) != 0 && Text(f, second.c_str()) != Text(f, first.c_str())) {
        problems += "\n  " + s + " " + second + " " + Text(f, second.c_str()) + ", " + first +
                    " " + Text(f, first.c_str());
      }
    }
    if (f.count("w6c_count") != 0 && Text(f, "w6c_count") != Text(f, "w6_count")) {
      problems += "\n  " + s + " w6c_count " + Text(f, "w6c_count") + ", w6_count " +
                  Text(f, "w6_count");
    }
    for (const char* run : {"w3", "w3g"}) {
      const std::string p(run);
      auto done = Number(f, (p + "_done").c_str());
      auto found = Number(f, (p + "_found").c_str());
      // Every key looked up is expected to exist, so found must equal the reads made, even in a
      // run that stopped early.
      if (done && found && *done != *found) {
        problems += "\n  " + s + " " + p + ": found " + Text(f, (p + "_found").c_str()) +
                    " of " + Text(f, (p + "_done").c_str()) + " existing keys";
      }
    }
    auto rows = Number(f, "w4_rows");
    auto done = Number(f, "w4_done");
    // Each answer must hold exactly 10 rows, so 200 answers need 2000; with fewer matching keys in
    // the data this would report an error.
    if (rows && done && *rows != *done * 10) {
      problems += "\n  " + s + " w4: " + Text(f, "w4_rows") + " rows for " +
                  Text(f, "w4_done") + " answers of 10";
    }
  }
  // Value bytes of W3 must agree among the runs that made every read.
  std::string first_bytes;
  const std::string all_reads = std::to_string(point_reads);
  for (const std::string& s : stores) {
    const Figures& f = figures.at(s);
    if (f.count("w6c_count") != 0 && Text(f, "w6c_count") != Text(f, "w6_count")) {
      problems += "\n  " + s + " w6c_count " + Text(f, "w6c_count") + ", w6_count " +
                  Text(f, "w6_count");
    }
    for (const char* run : {"w3", "w3g"}) {
      const std::string p(run);
      auto done = Number(f, (p + "_done").c_str());
      // A run that stopped early read fewer values, so its byte total cannot be compared.
      if (!done || *done != static_cast<double>(point_reads)) continue;
      const std::string bytes = Text(f, (p + "_bytes").c_str());
      // The first complete run, w3 or w3g of whichever store comes first, sets the total that
      // later ones must match.
      if (first_bytes.empty()) first_bytes = bytes;
      if (bytes != first_bytes) {
        problems += "\n  " + s + " " + p + " value bytes " + bytes + ", others " + first_bytes;
      }
    }
  }
  if (problems.empty()) return Status::OK();
  return Status::Error("stores disagree:" + problems);
}

}  // namespace db::bench
