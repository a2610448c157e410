// The model file: a trained forest with its column schema, the settings it
// was trained with and what training reported. The byte layout of both
// versions is described in docs/model-format.md; version 2 is written,
// versions 1 and 2 are read. The reader treats a file as untrusted: the
// header's sizes are checked against the file's size before the rest is
// read, every count is checked before anything is allocated, the checksum is
// verified, and every node reference, state, variable, class, subset code
// and value is checked, so that no file can make prediction read outside an
// array, loop, or predict from a value no training produces.
#ifndef THORNBECK_CLI_MODEL_FILE_H
#define THORNBECK_CLI_MODEL_FILE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data_frame.h"

namespace thornbeck::cli {

inline constexpr char kModelMagic[8] = {'T', 'H', 'B', 'K', 'F', 'R', 'S', 'T'};
inline constexpr std::uint32_t kModelVersion = 3;        // the newest version, written when needed
inline constexpr std::uint32_t kOldestModelVersion = 1;  // the oldest one read

enum class ForestKind : std::uint32_t { Classification = 1, Regression = 2, Unsupervised = 3 };

const char *kindName(ForestKind kind);
inline bool isClassForest(ForestKind kind) { return kind != ForestKind::Regression; }

// How the trees were grown, which is what reproducing the forest needs.
//   SingleStream: one trainer run on the host's default generator seeded
//     with `seed` (blockTrees and blockCount are 0).
//   Blocks: blockCount trainer runs of blockTrees trees each (the last one
//     holds what remains of ntree), block b on the b-th L'Ecuyer-CMRG stream
//     derived from `seed`.
//   Combined: trees of blockCount (at least 2) forests grown apart and then
//     combined; `seed` is the one the combination drew from (blockTrees 0).
enum class Growth : std::uint32_t { SingleStream = 1, Blocks = 2, Combined = 3 };

const char *growthName(Growth growth);

// How a node orders a categorical predictor's levels before it scans their
// splits: by the node's response (Exact) or by level number (Order).
enum class FactorSplits : std::uint32_t { Exact = 1, Order = 2, Tree = 3 };
// What prediction does with a level no training row has: refuse the data,
// or route the case to the right daughter, or to the daughter that held
// more in-bag cases when the tree was grown.
enum class UnseenLevels : std::uint32_t { Error = 1, Right = 2, Mode = 3 };

const char *factorSplitsName(FactorSplits splits);
const char *unseenLevelsName(UnseenLevels unseen);
// The option values, or an InputError naming the option and the choices.
FactorSplits factorSplitsFrom(const std::string &text);
UnseenLevels unseenLevelsFrom(const std::string &text, const std::string &option);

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
    Growth growth = Growth::SingleStream;
    std::int32_t blockTrees = 0;  // Blocks: trees per block
    std::int32_t blockCount = 0;  // Blocks: blocks; Combined: forests combined
    FactorSplits factorSplits = FactorSplits::Exact;
    UnseenLevels unseenLevels = UnseenLevels::Error;
};

// The trees, compact, as the library keeps them: tree t holds nodeCount[t]
// entries of every per-node array, the trees end to end (childPair two
// entries per node), node numbers counted within the tree. A regression
// forest fills leftChild, rightChild, nodeValue and nodeSumSq; a
// classification forest childPair and nodeClass.
struct ForestArrays {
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
    // Factors of more than 32 levels: tree t's pool of level sets holds
    // levelSetWords[t] words, the pools end to end; a split on such a
    // factor holds in its split point the word offset of its left set in
    // its tree's pool, the set ceil(levels / 32) words, level l at bit
    // (l - 1) % 32 of word (l - 1) / 32. Both empty when no tree has one.
    std::vector<std::int32_t> levelSetWords;
    std::vector<std::uint32_t> levelSets;
    // Per node, the in-bag cases that reached it while the tree grew
    // (routing unseen levels to the larger daughter); empty when not kept.
    std::vector<std::int32_t> nodeInBag;

    // Nodes of every tree (0 when a count is negative, as only in a damaged model).
    std::size_t nodes() const;
};

struct Model {
    ForestKind kind = ForestKind::Regression;
    std::string target;                    // empty when unsupervised
    std::vector<std::string> classLabels;  // empty for regression
    std::vector<ColumnSchema> columns;     // the predictors, in matrix row order
    TrainingSettings settings;
    ForestArrays forest;
    std::vector<double> cutoff;  // classification: one per class
    bool hasBiasCoef = false;
    double biasCoef[2] = {0.0, 0.0};  // intercept, slope
    // What training reported.
    std::vector<double> oobError;         // (nClass+1) x ntree, or ntree MSEs
    std::vector<double> testError;        // same shape, or empty
    std::vector<std::int32_t> confusion;  // nClass x nClass OOB counts (true class is the row)
    double responseVariance = 0.0;        // regression: variance of y (divisor n)
    std::int32_t importanceColumns = 0;
    std::vector<double> importance;             // nVar x importanceColumns
    std::vector<double> importanceSD;           // nVar x (importanceColumns - 1), or empty
    std::vector<std::int32_t> keptInBag;        // nCase x ntree, or empty
    // Regression, trained with --quantiles: every tree's leaf cases (the
    // library's layout, one entry per in-bag draw) and the nCase training
    // responses; both empty otherwise.
    std::vector<std::uint32_t> leafCases;
    std::vector<double> trainingResponse;
    std::uint32_t fileVersion = kModelVersion;  // the format version it was read from

    // The oldest version that holds every field of the model: 3 with level
    // sets, node in-bag counts, factors of more than 32 levels or factor
    // settings other than the defaults, else 2.
    std::uint32_t versionNeeded() const;

    int nVar() const { return static_cast<int>(columns.size()); }
    int nClass() const { return static_cast<int>(classLabels.size()); }
    int maxLevels() const;
    std::vector<int> levelCounts() const;
};

// Checks everything prediction relies on; throws InputError naming the fault.
// Beyond the trees' own invariants (checked by the library's tree checker),
// no tree may hold more nodes than the node capacity it was grown with or
// than its sample can give, so that the decoded size of a file stays in
// proportion to what its header says the forest is. Threads: 0 for one per
// core; no result and no message depends on it.
void validateModel(const Model &model, const std::string &source, int threads = 0);

// The model as a file of the version it needs (versionNeeded). The model
// must be valid.
std::string serializeModel(const Model &model, int threads = 0);

class OutputFile;
// Writes the file serializeModel makes to `out`, which nothing was written
// to before. A new file (positioned()) gets each section as soon as it is
// encoded, on a thread of its own, while the next one is encoded; anything
// else gets the file in order at the end. The model must have passed
// validateModel: it is not checked again.
void writeModelFile(OutputFile &out, const Model &model, int threads = 0);
// A model file of either version, whole, in memory.
Model parseModel(std::string_view bytes, const std::string &source, int threads = 0);
// Reads a model file. Refuses anything but a regular file, and a file whose
// size disagrees with its header, before reading the rest of it.
Model readModelFile(const std::string &path, int threads = 0);

// The checksum stored in the last eight bytes, over every byte before them.
std::uint64_t modelChecksum(std::string_view bytesBeforeChecksum);

// Version 2 or 3 without its container: the fields of the header section and the
// uncompressed forest sections, as one string (per section a u64 size and
// its bytes), and the file that holds them. For tests and fuzzing, which can
// then reach the checks behind the checksum and the compression with inputs
// of their own. modelSections does not validate the model: it writes any
// model whose arrays have the sizes its node counts and slots give; with
// version 2 it writes what that version holds of the model (0: the version
// the model needs).
std::string modelSections(const Model &model, std::uint32_t version = 0);
// modelFileFromSections makes a file of `version` (0: 2 for ten sections,
// else 3).
std::string modelFileFromSections(std::string_view sections, int threads = 0, std::uint32_t version = 2);

}  // namespace thornbeck::cli

#endif
