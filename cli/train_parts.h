// The parts of `thornbeck train`, by role: data preparation (train_data.cpp),
// settings and the checks of every option (train_settings.cpp), the trainer
// calls (train_forest.cpp) and the tables written next to the model
// (train_outputs.cpp). train_command.cpp runs them in order.
#ifndef THORNBECK_CLI_TRAIN_PARTS_H
#define THORNBECK_CLI_TRAIN_PARTS_H

#include <cstdint>
#include <limits>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "commands.h"
#include "data_frame.h"
#include "model_file.h"
#include "output_file.h"

namespace thornbeck::cli {

inline constexpr std::size_t kManyLabels = 1u << 16;  // classes and strata
inline constexpr std::int64_t kIntLimit = std::numeric_limits<std::int32_t>::max();

using IntVec = std::vector<std::int32_t>;
using RealVec = std::vector<double>;

// Doubles left unset when the vector grows: for outputs the library writes
// whole (the proximity matrix), so that their memory is touched once, by
// the library's threads, rather than zeroed first on one.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U> &) noexcept {}
    template <typename U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using UnsetRealVec = std::vector<double, UnsetAllocator<double>>;

struct Prepared {
    ForestKind kind = ForestKind::Regression;
    std::vector<ColumnSchema> schema;
    std::vector<std::string> classLabels;
    std::int64_t nRealCase = 0;
    RealVec x;  // the predictor matrix, nVar x cases (twice the rows when unsupervised)
    IntVec classCode;                          // 1-based class per real case
    RealVec response;                          // regression response
    IntVec stratum;                            // 1-based stratum per case
    RealVec caseWeight;                        // per real case (--case-weights), or empty
    std::vector<std::string> strataLabels;
    // Test set.
    bool hasTest = false;
    bool testLabelled = false;
    std::string testNote;  // why a test file with a target column is not scored
    std::int64_t nTest = 0;
    RealVec xTest;  // nVar x nTest
    IntVec testClass;
    RealVec testResponse;
};

// The defaults (n_try, node size, sample sizes, node capacity, trees per
// block, the threads a run uses) are the library's (thornbeck_settings),
// the same for the R package.
struct Settings {
    int ntree = 0, nVarTry = 0, minNodeSize = 0, maxNodes = 0, traceEvery = 0, seed = 0;
    IntVec sampleSize;
    bool replace = true;
    bool stratify = false;
    RealVec classWeight;  // empty: no user weights
    RealVec cutoff;
    bool importance = false, localImportance = false, proximity = false, oobProx = false;
    int proximityTop = 0;     // each row's largest proximities, from the grown trees
    bool topOobProx = false;  // of out-of-bag pairs
    bool biasCorr = false, keepInBag = false, keepLastPermutation = false;
    bool keepLeafCases = false;  // regression: the leaf cases, for quantiles
    int permRepeats = 1, condMaxSplits = 0;
    IntVec condVarMask;
    std::vector<std::string> conditioning;
    // How the forest is grown: blocks of blockTrees trees on the seed's
    // streams, on `threads` threads, or one run on the seed's default stream.
    bool singleStream = false;
    int blockTrees = 0;
    int threads = 1;
    int factorSplits = 0;  // the growth vector's THORNBECK_FACTOR_SPLITS_ value
    double memoryLimit = 0;  // bytes the program may take (--memory-limit); 0: the library's default
};

// Threads unless --threads says otherwise: every core.
int defaultThreads();
// The most threads accepted.
inline constexpr int kMaxThreads = 1024;

struct Results {
    ForestArrays forest;
    RealVec oobError, testError;
    RealVec importance, importanceSD, localImportance, proxTest;
    UnsetRealVec proximity;  // every entry written by the library
    RealVec lastPermutedX;
    IntVec lastGroupCode;
    IntVec keptInBag;
    // Classification.
    IntVec oobClass, oobVotes, testClass;
    RealVec testVotes, classWeight;
    // Regression.
    RealVec oobPred, testPred;
    IntVec oobCount;
    std::vector<std::uint32_t> leafCases;  // with keepLeafCases
    double biasCoef[2] = {0.0, 0.0};
    std::int64_t nCase = 0;  // cases the trainer saw (twice the rows when unsupervised)
    // Each row's largest proximities (Settings::proximityTop slots a row).
    IntVec topNeighbour, topCount;
    RealVec topProximity;
};

// Data preparation: reads the training (and test) CSV files and encodes them.
Prepared prepareData(const TrainOptions &options, char separator);

// Checks the options that need no data, before any file is read.
void checkOptionValues(const TrainOptions &options);
// Bytes of a --memory-limit SIZE: a whole or decimal number with an
// optional K, M, G or T (powers of 1024, "B" or "iB" may follow).
double memorySizeFrom(const std::string &text, const std::string &option);
// Decides every setting of the trainer from the options and the data.
Settings decideSettings(const TrainOptions &options, const Prepared &data);

// Array sizes that must fit the core's 32-bit counts.
void requireRange(std::int64_t value, std::int64_t low, std::int64_t high, const std::string &option);
std::int32_t checkedSize(std::int64_t count, const std::string &what);
std::size_t entries(std::int64_t a, std::int64_t b, const std::string &what);

// Training: runs classRF or regRF under the host; an interrupt ends the
// program here.
// The trainer works on data.x in place (permutations, synthetic cases).
Results trainClassification(Prepared &data, const Settings &settings);
Results trainRegression(Prepared &data, const Settings &settings);
// The importance p-values of a permutation test: the forest grown again on
// `permutations` permutations of the target, with the settings of the
// first (nothing but importance asked), each variable's p-value
// (1 + #{importance under a permutation >= observed}) / (permutations + 1).
// data.x is used in place and left as it was.
RealVec permutationTestPValues(Prepared &data, const Settings &settings, const Results &observed,
                               int permutations);
// The model file's contents; moves the forest out of the results.
Model buildModel(const TrainOptions &options, const Prepared &data, const Settings &settings, Results &results);
double populationVariance(const RealVec &y);

// Outputs.
// Each row's largest proximities, one line per row and neighbour.
void writeTopProximities(OutputFile &out, const Results &r, std::int64_t rows, int k);
void writeSquare(OutputFile &out, const double *matrix, std::int64_t n, std::int64_t rows,
                 const std::vector<std::string> &rowNames, const std::vector<std::string> &colNames);
std::vector<std::string> numbered(const std::string &prefix, std::int64_t count);
void writeOobPredictions(OutputFile &out, const Prepared &data, const Results &results);
void writeTestPredictions(OutputFile &out, const Prepared &data, const Results &results, int ntree);
void writeLocalImportance(OutputFile &out, const Prepared &data, const Results &results);
void writeLastPermutation(OutputFile &out, const Prepared &data, const Settings &settings, const Results &results);
void printTestSummary(const Prepared &data, const Results &results, const Model &model);

}  // namespace thornbeck::cli

#endif
