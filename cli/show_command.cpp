// `thornbeck show`: what a model file holds.
#include <algorithm>
#include <cstdio>
#include <string>

#include "commands.h"
#include "errors.h"
#include "model_file.h"
#include "report.h"

namespace thornbeck::cli {

// Loads a model once and prints its report to standard output, from the forest and its variables
// through tree sizes and training settings to the error trajectory and the importance. The model
// stays constant throughout, and optional parts depend on a flag, a count or an empty vector in
// it. One row buffer serves first the variable table and later the error table, so it is emptied
// between them.
int runShow(const ShowOptions &o) {
    const Model m = readModelFile(o.model);
    const TrainingSettings &s = m.settings;
    std::printf("Model file %s (format version %u)\n", o.model.c_str(), m.fileVersion);
    printForestLine(stdout, m);
    // buildModel stores an empty target name for an unsupervised forest, so this line is left out
    // for one.
    if (!m.target.empty()) std::printf("Target column: %s\n", printable(m.target).c_str());
    if (isClassForest(m.kind)) {
        std::printf("Classes (%d):", m.nClass());
        for (const std::string &c : m.classLabels) std::printf(" %s", printable(c).c_str());
        std::printf("\n");
    }

    std::printf("\nVariables (%d):\n", m.nVar());
    std::vector<std::vector<std::string>> rows;
    for (const ColumnSchema &c : m.columns) {
        std::string levels;
        // A wide factor shows its first labels and how many follow.
        constexpr std::size_t kShownLabels = 12;
        for (std::size_t i = 0; i < c.levels.size() && i < kShownLabels; ++i)
            levels += (levels.empty() ? "" : " ") + c.levels[i];
        // With 15 levels, the loop above stops after 12 labels and this adds "... (3 more)"; with
        // exactly 12 nothing is added.
        if (c.levels.size() > kShownLabels)
            levels += " ... (" + std::to_string(c.levels.size() - kShownLabels) + " more)";
        rows.push_back({c.name, c.categorical ? "categorical" : "numeric",
                        c.categorical ? std::to_string(c.levels.size()) : "", levels});
    }
    printTable(stdout, {"name", "kind", "levels", "labels"}, rows);

    const auto &counts = m.forest.nodeCount;
    // Summed in a wider type than the per-tree counts, because many large trees together can
    // exceed an int.
    long long total = 0;
    for (int c : counts) total += c;
    // The smallest and largest counts are dereferenced and the mean divides by ntree, so the model
    // must hold at least one tree.
    std::printf("\nTrees: %d; nodes per tree: min %d, mean %.1f, max %d (node capacity %d)\n", s.ntree,
                *std::min_element(counts.begin(), counts.end()), static_cast<double>(total) / s.ntree,
                *std::max_element(counts.begin(), counts.end()), s.maxNodes);
    std::string sizes;
    for (int v : s.sampleSize) sizes += (sizes.empty() ? "" : ",") + std::to_string(v);
    std::printf("Training: %lld rows, sample size %s %s replacement%s%s, minimum node size %d\n",
                static_cast<long long>(s.nCase), sizes.c_str(), s.replace ? "with" : "without",
                s.strataColumn.empty() ? "" : ", strata from column ", printable(s.strataColumn).c_str(), s.minNodeSize);
    const auto plural = [](int n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); };
    switch (s.growth) {
        case Growth::SingleStream:
            std::printf("Grown as one run on the stream of seed %d\n", s.seed);
            break;
        case Growth::Blocks:
            std::printf("Grown in %s of %s on the streams of seed %d\n", plural(s.blockCount, "block").c_str(),
                        plural(s.blockTrees, "tree").c_str(), s.seed);
            break;
        // Here blockCount is the number of forests joined, not of blocks grown in one run, and
        // blockTrees is not shown.
        case Growth::Combined:
            std::printf("Combined from %s grown apart; ties drawn with seed %d\n",
                        plural(s.blockCount, "forest").c_str(), s.seed);
            break;
    }
    // Regression models are left out: buildModel fills classWeight only for the other kinds.
    if (isClassForest(m.kind)) {
        std::printf("Class weights:");
        for (double w : s.classWeight) std::printf(" %s", fixed(w, 4).c_str());
        std::printf("; cutoffs:");
        for (double c : m.cutoff) std::printf(" %s", fixed(c, 4).c_str());
        std::printf("\n");
    }
    if (s.importance) {
        std::printf("Permutation importance%s", s.localImportance ? " with local importance" : "");
        if (m.kind == ForestKind::Regression) std::printf(", %d permutation(s) per tree", s.permRepeats);
        // A positive split limit is what marks the importance as conditional; the variable names
        // alone do not switch this text on.
        if (s.condMaxSplits > 0) {
            std::printf(", conditional on splits of");
            for (const std::string &v : s.conditioningVariables) std::printf(" %s", printable(v).c_str());
            std::printf(" (at most %d splits)", s.condMaxSplits);
        }
        std::printf("\n");
    }
    if (m.hasBiasCoef)
        std::printf("Bias correction: prediction = %.6g + %.6g x forest mean\n", m.biasCoef[0], m.biasCoef[1]);
    if (!m.keptInBag.empty()) std::printf("In-bag flags kept for every tree\n");
    if (m.maxLevels() > 1)
        std::printf("Categorical splits: %s; unseen levels: %s%s\n", factorSplitsName(s.factorSplits),
                    unseenLevelsName(s.unseenLevels),
                    m.forest.nodeInBag.empty() ? "" : " (in-bag counts kept)");

    // The stored error trajectory, at about trajectoryRows evenly spaced trees.
    std::printf("\nError after each number of trees:\n");
    // Rounding up keeps the table within trajectoryRows rows: 505 trees in 20 rows give (505 + 19)
    // / 20 = 26, so rows fall at 26, 52, ... 494 and 505. The inner max prevents division by zero,
    // and the outer one keeps the step positive so that the loop advances.
    const int step = std::max(1, (s.ntree + o.trajectoryRows - 1) / std::max(1, o.trajectoryRows));
    std::vector<std::string> header{"trees"};
    const bool regression = m.kind == ForestKind::Regression;
    // A classification tree has its overall error followed by one error per class, the same order
    // as the header built below. With 3 classes that is 4 values per tree, so the values after 10
    // trees start at index 9 * 4 = 36.
    const std::size_t perTree = regression ? 1 : m.classLabels.size() + 1;
    if (regression) header.push_back("oob.mse");
    else {
        header.push_back("oob");
        header.insert(header.end(), m.classLabels.begin(), m.classLabels.end());
    }
    if (!m.testError.empty()) header.push_back(regression ? "test.mse" : "test");
    rows.clear();
    // The loop has no condition of its own. Clamping t to ntree makes the last row the full forest
    // even when the step does not divide ntree, and the break after that row ends the loop.
    for (int t = step; ; t = std::min(t + step, s.ntree)) {
        std::vector<std::string> row{std::to_string(t)};
        for (std::size_t c = 0; c < perTree; ++c) {
            const double v = m.oobError[(t - 1) * perTree + c];
            row.push_back(regression ? fixed(v, 6) : fixed(100.0 * v, 2) + "%");
        }
        if (!m.testError.empty()) {
            // The test errors have the same stride as the out-of-bag ones, but only the first
            // value, the overall error, gets a column.
            const double v = m.testError[(t - 1) * perTree];
            row.push_back(regression ? fixed(v, 6) : fixed(100.0 * v, 2) + "%");
        }
        rows.push_back(std::move(row));
        if (t == s.ntree) break;
    }
    printTable(stdout, header, rows);
    std::printf("\n");
    printErrorSummary(stdout, m);
    std::printf("\n");
    printImportance(stdout, m);
    return 0;
}

}  // namespace thornbeck::cli
