// Text reports on a model: the summary printed after training and by
// `show` (error figures, confusion matrix, importance table).
#ifndef THORNBECK_CLI_REPORT_H
#define THORNBECK_CLI_REPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "model_file.h"

namespace thornbeck::cli {

// Prints rows under a header, the first column left-aligned and the others
// right-aligned, two spaces apart.
void printTable(std::FILE *out, const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows);

std::string fixed(double value, int decimals);

// Confusion counts nClass x nClass, true class in the row (row-major here:
// entry [trueClass * nClass + predicted]), with each row's error rate.
void printConfusion(std::FILE *out, const std::vector<std::string> &labels,
                    const std::vector<std::int64_t> &counts);

// One line about the forest: kind, trees, variables tried, seed.
void printForestLine(std::FILE *out, const Model &model);
// Final out-of-bag (and test) figures from the stored trajectories.
void printErrorSummary(std::FILE *out, const Model &model, bool withTest = true);
// With permutation importance, p-values and 95% intervals of the overall
// column: the p-values given (a permutation test of `permutations`
// permuted targets), or, without them, from the importances themselves.
void printImportance(std::FILE *out, const Model &model, const std::vector<double> *pValues = nullptr,
                     int permutations = 0);

}  // namespace thornbeck::cli

#endif
