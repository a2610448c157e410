// The three commands of the program and their options, as main() fills
// them from the command line.
#ifndef THORNBECK_CLI_COMMANDS_H
#define THORNBECK_CLI_COMMANDS_H

#include <optional>
#include <string>
#include <vector>

namespace thornbeck::cli {

struct TrainOptions {
    std::string data;
    std::string target;
    std::string model;
    std::string type = "auto";
    std::string separator = ",";
    char decimal = '.';  // the decimal mark of numbers
    std::vector<std::string> categorical;
    std::vector<std::string> numeric;
    std::vector<std::string> exclude;
    int trees = 500;
    std::optional<int> mtry;
    std::optional<int> minNodeSize;
    std::optional<int> nodeCapacity;
    std::vector<int> sampleSize;
    bool withoutReplacement = false;
    std::string strata;
    std::string caseWeights;  // the column of case weights
    std::string classWeights;
    std::string cutoffs;
    bool importance = false;
    std::optional<int> permutationTest;  // importance p-values from N permuted targets (default: from the importances)
    std::string localImportanceFile;
    int permRepeats = 1;
    std::vector<std::string> conditional;
    int condMaxSplits = 30;
    bool condMaxSplitsGiven = false;
    std::string lastPermutationFile;
    std::string proximityFile;
    bool oobProximity = false;
    std::optional<int> proximityTop;  // each row's K largest proximities only
    std::string testFile;
    std::string testProximityFile;
    std::string oobPredictionsFile;
    std::string testPredictionsFile;
    bool biasCorrection = false;
    bool keepInBag = false;
    bool quantiles = false;  // keep the leaf cases, for quantile prediction
    std::optional<int> seed;
    std::optional<int> traceEvery;
    bool quiet = false;
    bool timings = false;
    std::optional<int> threads;     // default: every core
    std::optional<int> blockTrees;  // default: the library's (thornbeck_settings)
    bool singleStream = false;
    // Categorical predictors: how a node orders the levels it splits
    // ("exact", "order"), and how new data of a level no training row has
    // is treated ("error", "right", "mode"; recorded in the model).
    std::string factorSplits = "exact";
    // The memory the whole program may take while training, e.g. "6G" or
    // "500M" (empty: what the system can give, less a margin).
    std::string memoryLimit;
    std::string unseenLevels = "error";
};

struct PredictOptions {
    std::string model;
    std::string data;
    std::string out = "-";
    std::string separator = ",";
    char decimal = '.';
    bool votes = false;
    bool perTree = false;
    bool nodes = false;
    std::string proximityFile;
    std::optional<int> seed;
    bool timings = false;
    std::optional<int> threads;  // default: every core
    std::string quantiles;       // probabilities, comma-separated; empty: none
    std::string unseenLevels;    // empty: the model's own policy
};

struct ShowOptions {
    std::string model;
    int trajectoryRows = 10;
};

// Each returns the exit status; InputError escapes to main.
int runTrain(const TrainOptions &options);
int runPredict(const PredictOptions &options);
int runShow(const ShowOptions &options);

char separatorFrom(const std::string &text, const std::string &option);

}  // namespace thornbeck::cli

#endif
