// The model file: a trained forest with its column schema, the settings it
// was trained with and what training reported. The byte layout is described
// in docs/model-format.md. The reader treats a file as untrusted: every size
// is checked against the bytes left before anything is allocated, the
// checksum is verified, and every node reference, state, variable, class and
// subset code is checked, so that no file can make prediction read outside
// an array or loop.
#ifndef THORNBECK_CLI_MODEL_FILE_H
#define THORNBECK_CLI_MODEL_FILE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data_frame.h"

namespace thornbeck::cli {

inline constexpr char kModelMagic[8] = {'T', 'H', 'B', 'K', 'F', 'R', 'S', 'T'};
inline constexpr std::uint32_t kModelVersion = 1;

enum class ForestKind : std::uint32_t { Classification = 1, Regression = 2, Unsupervised = 3 };

const char *kindName(ForestKind kind);
inline bool isClassForest(ForestKind kind) { return kind != ForestKind::Regression; }

struct TrainingSettings {
    std::int32_t ntree = 0;
    std::int32_t nVarTry = 0;
    std::int32_t minNodeSize = 0;
    std::int32_t maxNodes = 0;
    std::int32_t seed = 0;
    std::int64_t nCase = 0;  // training rows (real cases)
    bool replace = true;
    std::vector<std::int32_t> sampleSize;
    std::string strataColumn;  // empty: no strata
    bool importance = false;
    bool localImportance = false;
    std::int32_t permRepeats = 1;
    std::int32_t condMaxSplits = 0;
    std::vector<std::string> conditioningVariables;
    bool proximity = false;
    bool oobProximity = false;
    bool biasCorrection = false;
    std::vector<double> classWeight;  // as normalised by the trainer
};

// The core's forest arrays (one slice of maxNodes entries per tree). A
// regression forest fills leftChild, rightChild, nodeValue and nodeSumSq; a
// classification forest childPair and nodeClass.
struct ForestArrays {
    std::int32_t maxNodes = 0;  // slots per tree slice (at least every node count)
    std::vector<std::int32_t> nodeCount;
    std::vector<std::int32_t> nodeState;
    std::vector<std::int32_t> splitVar;
    std::vector<double> splitPoint;
    std::vector<double> splitGain;
    std::vector<std::int32_t> leftChild;
    std::vector<std::int32_t> rightChild;
    std::vector<double> nodeValue;
    std::vector<double> nodeSumSq;
    std::vector<std::int32_t> childPair;
    std::vector<std::int32_t> nodeClass;
};

struct Model {
    ForestKind kind = ForestKind::Regression;
    std::string target;                    // empty when unsupervised
    std::vector<std::string> classLabels;  // empty for regression
    std::vector<ColumnSchema> columns;     // the predictors, in matrix row order
    TrainingSettings settings;
    ForestArrays forest;
    std::vector<double> cutoff;            // classification: one per class
    bool hasBiasCoef = false;
    double biasCoef[2] = {0.0, 0.0};       // intercept, slope
    // What training reported.
    std::vector<double> oobError;          // (nClass+1) x ntree, or ntree MSEs
    std::vector<double> testError;         // same shape, or empty
    std::vector<std::int32_t> confusion;   // nClass x nClass OOB counts (true class is the row)
    double responseVariance = 0.0;         // regression: variance of y (divisor n)
    std::int32_t importanceColumns = 0;
    std::vector<double> importance;        // nVar x importanceColumns
    std::vector<double> importanceSD;      // nVar x (importanceColumns - 1), or empty
    std::vector<std::int32_t> keptInBag;   // nCase x ntree, or empty

    int nVar() const { return static_cast<int>(columns.size()); }
    int nClass() const { return static_cast<int>(classLabels.size()); }
    int maxLevels() const;
    std::vector<int> levelCounts() const;
};

// Checks everything prediction relies on; throws InputError naming the fault.
void validateModel(const Model &model, const std::string &source);

std::string serializeModel(const Model &model);
Model parseModel(std::string_view bytes, const std::string &source);
Model readModelFile(const std::string &path);

// The checksum stored in the last eight bytes, over every byte before them.
std::uint64_t modelChecksum(std::string_view bytesBeforeChecksum);

}  // namespace thornbeck::cli

#endif
