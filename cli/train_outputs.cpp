// The tables `thornbeck train` writes next to the model (proximities,
// out-of-bag and test predictions, local importance, the last permutation)
// and the test-set summary it prints.
#include <cmath>
#include <cstdio>

#include "errors.h"
#include "report.h"
#include "train_parts.h"

namespace thornbeck::cli {
namespace {

// Quotes each name through csvField and ends the line itself, so callers pass the result straight
// to write. With no names the line holds just the first field.
std::string header(const std::string &first, const std::vector<std::string> &names) {
    std::string line = csvField(first);
    for (const std::string &n : names) line += "," + csvField(n);
    return line + "\n";
}

// Class codes count from 1, so code 1 picks labels[0]. Zero, a negative code or one above the
// label count gives NA instead of an out-of-range read.
std::string classOrNA(const std::vector<std::string> &labels, int code) {
    return code >= 1 && code <= static_cast<int>(labels.size()) ? csvField(labels[code - 1]) : "NA";
}

}  // namespace

// Writes one line per row and neighbour pair. Both arrays reserve k slots per row, so k must be
// the value they were filled with.
void writeTopProximities(OutputFile &out, const Results &r, std::int64_t rows, int k) {
    out.write("row,neighbour,proximity\n");
    for (std::int64_t i = 0; i < rows; ++i) {
        std::string lines;
        const std::int64_t first = i * k;
        // Only the filled slots are read. With k = 5, row index 2 starts at slot 10, and a count
        // of 3 reads slots 10 to 12. A count of zero adds no lines. Neighbour numbers are printed
        // as stored, while the row number gets 1 added.
        for (int s = 0; s < r.topCount[static_cast<std::size_t>(i)]; ++s)
            lines += std::to_string(i + 1) + "," + std::to_string(r.topNeighbour[static_cast<std::size_t>(first + s)]) +
                     "," + formatDouble(r.topProximity[static_cast<std::size_t>(first + s)]) + "\n";
        out.write(lines);
    }
}

// The matrix is stored by column with n entries in each, and rows may be smaller than n to print
// just the top part. rowNames needs at least that many entries, and the number of columns comes
// from colNames.
void writeSquare(OutputFile &out, const double *matrix, std::int64_t n, std::int64_t rows,
                 const std::vector<std::string> &rowNames, const std::vector<std::string> &colNames) {
    out.write(header("row", colNames));
    const std::int64_t cols = static_cast<std::int64_t>(colNames.size());
    for (std::int64_t i = 0; i < rows; ++i) {
        std::string line = csvField(rowNames[i]);
        // The stride is n, not rows: with n = 100, i = 2 and j = 3 this reads element 302.
        for (std::int64_t j = 0; j < cols; ++j) line += "," + formatDouble(matrix[i + j * n]);
        out.write(line + "\n");
    }
}

// Numbering starts at 1, so prefix "x" and count 3 give x1, x2, x3. A count of zero gives an empty
// list.
std::vector<std::string> numbered(const std::string &prefix, std::int64_t count) {
    std::vector<std::string> names;
    for (std::int64_t i = 1; i <= count; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

void writeOobPredictions(OutputFile &out, const Prepared &p, const Results &r) {
    const bool regression = p.kind == ForestKind::Regression;
    std::vector<std::string> cols{"observed", "predicted", "oob.trees"};
    if (!regression)
        for (const std::string &c : p.classLabels) cols.push_back("votes." + c);
    out.write(header("row", cols));
    const std::size_t k = p.classLabels.size();
    for (std::int64_t n = 0; n < p.nRealCase; ++n) {
        std::string line = std::to_string(n + 1);
        if (regression) {
            // A case that was in no tree's out-of-bag sample has no prediction to show, so it gets
            // NA beside its count of 0.
            const bool seen = r.oobCount[n] > 0;
            line += "," + formatDouble(p.response[n]) + "," + (seen ? formatDouble(r.oobPred[n]) : "NA") + "," +
                    std::to_string(r.oobCount[n]);
        } else {
            // Votes lie k per case, so with k = 3 case index 2 uses entries 6 to 8. Their sum is
            // the oob.trees value and the divisor for the shares below.
            std::int64_t total = 0;
            for (std::size_t c = 0; c < k; ++c) total += r.oobVotes[c + n * k];
            // In unsupervised mode the loop covers just the real cases, which all count as class
            // 1, so classCode is not consulted.
            const int truth = p.kind == ForestKind::Unsupervised ? 1 : p.classCode[n];
            line += "," + classOrNA(p.classLabels, truth) + "," + classOrNA(p.classLabels, r.oobClass[n]) + "," +
                    std::to_string(total);
            // Votes of 1, 3 and 0 become 0.25, 0.75 and 0. A total of zero writes NA in each
            // column, which avoids dividing by zero and keeps the column count.
            for (std::size_t c = 0; c < k; ++c)
                line += "," + (total > 0 ? formatDouble(static_cast<double>(r.oobVotes[c + n * k]) /
                                                        static_cast<double>(total))
                                         : std::string("NA"));
        }
        out.write(line + "\n");
    }
}

void writeTestPredictions(OutputFile &out, const Prepared &p, const Results &r, int ntree) {
    const bool regression = p.kind == ForestKind::Regression;
    std::vector<std::string> cols;
    // The same flag decides whether each row below writes an observed value, so the two tests must
    // stay in step or the columns shift.
    if (p.testLabelled) cols.push_back("observed");
    cols.push_back("predicted");
    if (!regression)
        for (const std::string &c : p.classLabels) cols.push_back("votes." + c);
    out.write(header("row", cols));
    const std::size_t k = p.classLabels.size();
    for (std::int64_t n = 0; n < p.nTest; ++n) {
        std::string line = std::to_string(n + 1);
        if (regression) {
            if (p.testLabelled) line += "," + formatDouble(p.testResponse[n]);
            line += "," + formatDouble(r.testPred[n]);
        } else {
            if (p.testLabelled) line += "," + classOrNA(p.classLabels, p.testClass[n]);
            line += "," + classOrNA(p.classLabels, r.testClass[n]);
            // The divisor is the full tree count, not the row's own vote total as in the
            // out-of-bag table.
            for (std::size_t c = 0; c < k; ++c) line += "," + formatDouble(r.testVotes[c + n * k] / ntree);
        }
        out.write(line + "\n");
    }
}

void writeLocalImportance(OutputFile &out, const Prepared &p, const Results &r) {
    std::vector<std::string> names;
    for (const ColumnSchema &c : p.schema) names.push_back(c.name);
    out.write(header("row", names));
    const std::size_t nVar = names.size();
    for (std::int64_t n = 0; n < p.nRealCase; ++n) {
        std::string line = std::to_string(n + 1);
        // Values lie together by case, nVar per case, in schema order.
        for (std::size_t v = 0; v < nVar; ++v) line += "," + formatDouble(r.localImportance[v + n * nVar]);
        out.write(line + "\n");
    }
}

void writeLastPermutation(OutputFile &out, const Prepared &p, const Settings &s, const Results &r) {
    std::vector<std::string> names;
    for (const ColumnSchema &c : p.schema) {
        names.push_back(c.name);
        // The row loop tests the same setting, so each group column sits right after its variable.
        if (s.condMaxSplits > 0) names.push_back(c.name + ".group");
    }
    out.write(header("row", names));
    const std::size_t nVar = p.schema.size();
    // Runs over nCase rather than nRealCase, which is also the stride of both arrays read below.
    for (std::int64_t n = 0; n < r.nCase; ++n) {
        std::string line = std::to_string(n + 1);
        for (std::size_t v = 0; v < nVar; ++v) {
            // Here values lie together by variable, the reverse of the local importance layout:
            // with nCase = 100, case index 4 of variable index 2 is entry 204.
            const double value = r.lastPermutedX[n + v * r.nCase];
            line += "," + (std::isnan(value) ? std::string("NA") : formatDouble(value));
            if (s.condMaxSplits > 0) {
                // Group 0 is a valid code and is printed; negative codes mean no group and become
                // NA.
                const int g = r.lastGroupCode[n + v * r.nCase];
                line += "," + (g < 0 ? std::string("NA") : std::to_string(g));
            }
        }
        out.write(line + "\n");
    }
}

void printTestSummary(const Prepared &p, const Results &r, const Model &m) {
    if (!p.testLabelled) {
        // Without a test set nothing is printed. With an unlabelled one, the row count comes with
        // the stored note or a default reason.
        if (p.hasTest)
            std::printf("Test set: %lld rows predicted (%s)\n", static_cast<long long>(p.nTest),
                        p.testNote.empty() ? "no target column to score them"
                                           : printable(p.testNote + "; not scored").c_str());
        return;
    }
    const int ntree = m.settings.ntree;
    if (p.kind == ForestKind::Regression) {
        // Takes the entry for the last tree, so ntree must be at least 1.
        const double mse = r.testError[ntree - 1];
        std::printf("Test set mean squared error: %s, variance explained: %s%%\n", fixed(mse, 6).c_str(),
                    fixed(100.0 * (1.0 - mse / populationVariance(p.testResponse)), 2).c_str());
        return;
    }
    const std::size_t k = p.classLabels.size();
    // Each tree has k + 1 entries, and the first of the last tree's block is used: with k = 2 and
    // 500 trees that is index 1497.
    std::printf("Test set error rate: %s%%\n", fixed(100.0 * r.testError[(k + 1) * (ntree - 1)], 2).c_str());
    // Flat k by k table with observed classes as rows and predicted ones as columns. With k = 3,
    // observed 2 and predicted 1 add to index 3. Rows with no predicted class are left out, so the
    // counts can sum to less than nTest.
    std::vector<std::int64_t> counts(k * k, 0);
    for (std::int64_t n = 0; n < p.nTest; ++n)
        if (r.testClass[n] >= 1) ++counts[(p.testClass[n] - 1) * k + (r.testClass[n] - 1)];
    std::printf("Test set confusion matrix:\n");
    printConfusion(stdout, p.classLabels, counts);
}

}  // namespace thornbeck::cli
