#pragma once
// What e2e_bench prints once everything ran: the table, the goals with met or missed, the notes
// and the failures of the runs themselves.
#include <map>
#include <string>
#include <vector>

#include "bench/e2e/column.h"
#include "bench/e2e/goals.h"

namespace velto::bench {

// The transport benchmark's figures that the goals compare with, from the file VELTO_BENCH_FIGURES
// names ("<name> <value>" lines: "quic-download-1" MB/s, "quic-go-cpu-upload-1" and
// "quic-go-cpu-download-1" CPU seconds per GiB); empty when it ran not before this one.
using TransportFigures = std::map<std::string, double>;
TransportFigures ReadTransportFigures();

// The first column is the direct one.
void PrintTable(const std::vector<Column>& columns);
// Prints the goals of these columns.
void PrintGoals(Goals& goals, const std::vector<Column>& columns,
                const TransportFigures& transport);
void PrintNotes(const std::vector<Column>& columns);
// Everything that went wrong in the runs themselves, as opposed to a missed goal.
std::vector<std::string> Problems(const std::vector<Column>& columns);

}  // namespace velto::bench
