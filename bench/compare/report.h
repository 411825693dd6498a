// The comparison's one table, made from the figures each store's child
// processes wrote, and the cross-store checks of the rows they returned.
#ifndef QUILLON_BENCH_COMPARE_REPORT_H_
#define QUILLON_BENCH_COMPARE_REPORT_H_

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/compare/workloads.h"
#include "db/status.h"

namespace db::bench {

// One store's figures by name ("w1_ms" -> "1234.5"), as the phases wrote them.
using Figures = std::map<std::string, std::string>;

// Reads "name value" lines from path into *figures (later lines win).
Status ReadFigures(const std::string& path, Figures* figures);

// Prints the table to out: one row per workload with each store's figure,
// then each figure's ratio to the best (smallest) of its row.
void PrintTable(const WorkloadConfig& config, const std::vector<std::string>& stores,
                const std::map<std::string, Figures>& figures, std::FILE* out);

// Whether every store returned the same rows: the same counts and value
// bytes for W5 and W6, the same first answer for W4, and every W3 key
// found with the same value bytes (compared among the runs that made all
// point_reads reads). Mismatches are described in the error.
Status CheckAgreement(const std::vector<std::string>& stores,
                      const std::map<std::string, Figures>& figures, std::size_t point_reads);

}  // namespace db::bench

#endif  // QUILLON_BENCH_COMPARE_REPORT_H_
