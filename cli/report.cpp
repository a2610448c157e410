// Text reports on a model.
#include "report.h"

#include <algorithm>
#include <cmath>

#include "errors.h"
#include "output_file.h"
#include "thornbeck.h"

namespace thornbeck::cli {

// NaN is spelled out here because printf's own spelling of it varies by platform. snprintf cuts
// the text at 63 characters rather than overrun the buffer.
std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

namespace {

// Keeps six significant digits, not a fixed number of decimals, so small importances stay
// readable: 0.000012345 gives 1.2345e-05 and 1234567 gives 1.23457e+06.
std::string general(double value) {
    if (std::isnan(value)) return "NaN";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

// Takes a fraction, not a percentage: 0.1234 becomes 12.34%.
std::string percentText(double rate) { return fixed(100.0 * rate, 2) + "%"; }

}  // namespace

void printTable(std::FILE *out, const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows) {
    // Names and labels come from files: shown with their control characters
    // escaped. (Widths count bytes, which is right for ASCII labels.)
    auto shown = [](const std::vector<std::string> &row) {
        std::vector<std::string> cells;
        for (const std::string &cell : row) cells.push_back(printable(cell));
        return cells;
    };
    // Escaping comes before measuring, since an escaped cell can be longer than its source and the
    // widths must fit what is printed.
    const std::vector<std::string> head = shown(header);
    std::vector<std::vector<std::string>> body;
    for (const auto &row : rows) body.push_back(shown(row));
    // The header fixes the number of columns. A row may be shorter, and cells beyond the header
    // are neither measured nor printed.
    std::vector<std::size_t> width(head.size());
    for (std::size_t c = 0; c < head.size(); ++c) width[c] = head[c].size();
    for (const auto &row : body)
        for (std::size_t c = 0; c < row.size() && c < width.size(); ++c) width[c] = std::max(width[c], row[c].size());
    auto line = [&](const std::vector<std::string> &cells) {
        std::string text;
        for (std::size_t c = 0; c < cells.size() && c < width.size(); ++c) {
            // This unsigned subtraction can't wrap, because the width loops above took the maximum
            // over these same escaped cells. Change the two together.
            const std::string pad(width[c] - cells[c].size(), ' ');
            if (c > 0) text += "  ";
            // With widths 8 and 4, the cells "age" and "0.5" give "age", five spaces of padding,
            // the two-space gap, one space and "0.5".
            text += c == 0 ? cells[c] + pad : pad + cells[c];
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::fprintf(out, "  %s\n", text.c_str());
    };
    line(head);
    for (const auto &row : body) line(row);
}

void printConfusion(std::FILE *out, const std::vector<std::string> &labels,
                    const std::vector<std::int64_t> &counts) {
    // The labels set the matrix size, so counts must hold at least k * k entries; nothing here
    // checks it.
    const std::size_t k = labels.size();
    std::vector<std::string> header{"true \\ predicted"};
    header.insert(header.end(), labels.begin(), labels.end());
    header.push_back("error");
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < k; ++i) {
        std::vector<std::string> row{labels[i]};
        std::int64_t total = 0;
        for (std::size_t j = 0; j < k; ++j) {
            row.push_back(std::to_string(counts[i * k + j]));
            total += counts[i * k + j];
        }
        // Everything off the diagonal is an error. A first row of 45 and 5 has total 50 and wrong
        // 5, shown as 0.1000.
        const double wrong = static_cast<double>(total - counts[i * k + i]);
        // A class with no counted cases has no error rate, so it shows NaN instead of dividing by
        // zero.
        row.push_back(total > 0 ? fixed(wrong / static_cast<double>(total), 4) : "NaN");
        rows.push_back(std::move(row));
    }
    printTable(out, header, rows);
}

void printForestLine(std::FILE *out, const Model &m) {
    const TrainingSettings &s = m.settings;
    std::fprintf(out, "%s forest of %d trees on %lld rows, %d of %d variables tried at each split (seed %d)\n",
                 m.kind == ForestKind::Classification ? "Classification"
                 : m.kind == ForestKind::Regression   ? "Regression"
                                                      : "Unsupervised",
                 s.ntree, static_cast<long long>(s.nCase), s.nVarTry, m.nVar(), s.seed);
}

void printErrorSummary(std::FILE *out, const Model &m, bool withTest) {
    const int ntree = m.settings.ntree;
    if (m.kind == ForestKind::Regression) {
        // The trajectory has one entry per tree, so the last one is the figure for the whole
        // forest. This needs ntree to be at least 1.
        const double mse = m.oobError[ntree - 1];
        std::fprintf(out, "Out-of-bag mean squared error: %s\n", general(mse).c_str());
        // An error of 2 against a response variance of 8 gives 75.00%. The figure turns negative
        // when the forest's error exceeds the variance.
        std::fprintf(out, "Variance explained (out-of-bag): %s\n",
                     percentText(1.0 - mse / m.responseVariance).c_str());
        if (withTest && !m.testError.empty())
            std::fprintf(out, "Test set mean squared error: %s\n", general(m.testError[ntree - 1]).c_str());
        return;
    }
    // Each tree has a block of nClass + 1 error rates, the overall one first. With 3 classes and
    // 500 trees, the final block starts at 4 * 499 = 1996.
    const std::size_t rows = static_cast<std::size_t>(m.nClass()) + 1;
    const double *last = m.oobError.data() + rows * (ntree - 1);
    std::fprintf(out, "Out-of-bag error rate: %s\n", percentText(last[0]).c_str());
    // Converts the counts to the 64-bit type printConfusion takes, keeping their order.
    std::vector<std::int64_t> counts(m.confusion.begin(), m.confusion.end());
    std::fprintf(out, "Out-of-bag confusion matrix:\n");
    printConfusion(out, m.classLabels, counts);
    if (withTest && !m.testError.empty())
        std::fprintf(out, "Test set error rate: %s\n",
                     percentText(m.testError[rows * (ntree - 1)]).c_str());
}

void printImportance(std::FILE *out, const Model &m, const std::vector<double> *tested, int permutations) {
    const std::size_t nVar = m.columns.size();
    // Importance is stored column by column, variable v of column c at v + c * nVar. The gain is
    // the last column and, with permutation importance, the overall permutation column is the one
    // before it.
    const std::size_t cols = static_cast<std::size_t>(m.importanceColumns);
    std::vector<std::string> header{"variable"};
    // Stored standard errors are the sign that permutation importance is present; the header, the
    // rows and the footnote all depend on this flag.
    const bool permutation = !m.importanceSD.empty();
    if (m.kind == ForestKind::Regression) {
        if (permutation) header.insert(header.end(), {"mse.increase", "se"});
    } else if (permutation) {
        header.insert(header.end(), m.classLabels.begin(), m.classLabels.end());
        header.insert(header.end(), {"all", "all.se"});
    }
    if (permutation) header.insert(header.end(), {"p.value", "lower", "upper"});
    header.push_back(m.kind == ForestKind::Regression ? "gain" : "gini.gain");
    // The overall (or only) permutation column, its p-values from the
    // variables of importance 0 or below, and its 95% normal intervals.
    std::vector<double> overall, pValue;
    int nullSize = 0;
    if (permutation) {
        // With 3 classes there are 5 columns (three classes, all, gain), so for 10 variables this
        // copies entries 30 to 39.
        overall.assign(m.importance.begin() + static_cast<std::ptrdiff_t>((cols - 2) * nVar),
                       m.importance.begin() + static_cast<std::ptrdiff_t>((cols - 1) * nVar));
        pValue.assign(nVar, 0.0);
        int n = static_cast<int>(nVar);
        thornbeck_importanceTest(overall.data(), &n, pValue.data(), &nullSize);
        // p-values from a permutation test replace the computed ones. They must be in column
        // order, one per variable, as the row loop indexes them by v.
        if (tested != nullptr) pValue = *tested;
    }
    constexpr double z95 = 1.959963984540054;  // the normal quantile of 0.975
    std::vector<std::vector<std::string>> rows;
    for (std::size_t v = 0; v < nVar; ++v) {
        // Cells must be pushed in the order the header was built, since printTable matches them by
        // position alone.
        std::vector<std::string> row{m.columns[v].name};
        if (permutation) {
            // Stops before the gain column, which goes at the end of the row. Writing c + 1 < cols
            // avoids the unsigned wrap of cols - 1 at zero.
            for (std::size_t c = 0; c + 1 < cols; ++c) row.push_back(general(m.importance[v + c * nVar]));
            // The standard error of the overall (or only) permutation column.
            const double se = m.importanceSD[v + (cols - 2) * nVar];
            row.push_back(general(se));
            row.push_back(std::isnan(pValue[v]) ? "NA" : general(pValue[v]));
            // An importance of 0.05 with a standard error of 0.01 gives 0.0304004 to 0.0695996.
            row.push_back(general(overall[v] - z95 * se));
            row.push_back(general(overall[v] + z95 * se));
        }
        row.push_back(general(m.importance[v + (cols - 1) * nVar]));
        rows.push_back(std::move(row));
    }
    std::fprintf(out, "Variable importance%s:\n",
                 permutation ? " (mean drop in accuracy, or rise in error, when a variable is permuted; "
                               "gain of its splits)"
                             : " (mean gain of each variable's splits per tree)");
    printTable(out, header, rows);
    // The footnote must match the source of the p-values chosen above. A caller that passes tested
    // must also pass its permutation count: with 99 permutations, 4 of them reaching the observed
    // importance, the p-value is 5 / 100 = 0.05.
    if (permutation && tested != nullptr)
        std::fprintf(out,
                     "p.value: share of %d forests grown on the target permuted whose importance reaches the "
                     "observed one, counting it: (1 + reached) / %d; lower, upper: 95%% interval, "
                     "importance -/+ 1.96 se\n",
                     permutations, permutations + 1);
    else if (permutation)
        std::fprintf(out,
                     "p.value: share of the null distribution (%d values: the importances of 0 or below, "
                     "and the negative ones mirrored%s) above the importance; lower, upper: 95%% "
                     "interval, importance -/+ 1.96 se\n",
                     nullSize, nullSize == 0 ? "; none here, so no p-value" : "");
}

}  // namespace thornbeck::cli
