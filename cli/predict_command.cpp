// `thornbeck predict`: matches new data to a model's columns by name and
// level label, predicts with the model's compact trees block by block as
// the rows are read, and writes the predictions as CSV (standard output by
// default).
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

#include "commands.h"
#include "csv_reader.h"
#include "data_frame.h"
#include "errors.h"
#include "model_file.h"
#include "output_file.h"
#include "thornbeck.h"
#include "thornbeck_host.h"
#include "timings.h"
#include "train_parts.h"

namespace thornbeck::cli {
namespace {

// Raw pointers for the hostCall bodies, which must hold nothing with a
// destructor (the host may abandon a call when memory runs out).
struct RegPredictArgs {
    // Predictor::block fills these fields by position, so its initializer must follow this order:
    // two neighbouring int pointers swapped there would still compile. The struct owns nothing.
    // Its pointers lead to the model, to the Predictor's members and to locals of block, and serve
    // a single call.
    double *x;
    int *nVar, *nCase, *levelCount, *maxLevels, *ntree, *nodeCount, *nodeState, *leftChild, *rightChild, *splitVar;
    double *splitPoint, *nodeValue;
    int *levelSetWords, *levelSets, *nodeInBag, *unseenLevels;
    int *biasCorr;
    double *biasCoef, *yPred;
    int *keepTreePred;
    double *keptTreePred;
    int *keepNodes, *terminalNode, *doProximity;
    double *proximity;
    // status points at a local of the caller that starts at 0; callHost reads it once the call is
    // back.
    int *threads, *status;
};

// Unpacks the one untyped pointer that hostCall hands on. The argument order is the library's and
// runs in step with the struct, so a field added to one needs its place in the other.
void regPredictBody(void *context) {
    auto *a = static_cast<RegPredictArgs *>(context);
    thornbeck_regPredictSets(a->x, a->nVar, a->nCase, a->levelCount, a->maxLevels, a->ntree, a->nodeCount,
                             a->nodeState, a->leftChild, a->rightChild, a->splitVar, a->splitPoint, a->nodeValue,
                             a->levelSetWords, a->levelSets, a->nodeInBag, a->unseenLevels, a->biasCorr,
                             a->biasCoef, a->yPred, a->keepTreePred, a->keptTreePred, a->keepNodes,
                             a->terminalNode, a->doProximity, a->proximity, a->threads, a->status);
}

// As for regression, filled by position for one call. Here the children of a node come as a single
// childPair array, and nodeClass stands where the regression call has nodeValue.
struct ClassPredictArgs {
    double *x;
    int *nVar, *nCase, *levelCount, *maxLevels, *ntree, *nodeCount, *nodeState, *childPair, *splitVar;
    double *splitPoint;
    int *nodeClass, *levelSetWords, *levelSets, *nodeInBag, *unseenLevels, *nClass;
    double *cutoff, *votes;
    // predClass and treeClass receive class numbers counted from 1; write() subtracts 1 to index
    // the labels, and score() keeps 0 for a class the model does not know.
    int *predClass, *keepTreePred, *treeClass, *keepNodes, *terminalNode, *doProximity;
    double *proximity;
    int *threads, *status;
};

// Has the same shape as regPredictBody, so that callHost can run either one through a plain
// function pointer.
void classPredictBody(void *context) {
    auto *a = static_cast<ClassPredictArgs *>(context);
    thornbeck_classPredictSets(a->x, a->nVar, a->nCase, a->levelCount, a->maxLevels, a->ntree, a->nodeCount,
                               a->nodeState, a->childPair, a->splitVar, a->splitPoint, a->nodeClass,
                               a->levelSetWords, a->levelSets, a->nodeInBag, a->unseenLevels, a->nClass, a->cutoff,
                               a->votes, a->predClass, a->keepTreePred, a->treeClass, a->keepNodes,
                               a->terminalNode, a->doProximity, a->proximity, a->threads, a->status);
}

// Starts with the fields that route the rows, in the order RegPredictArgs has them, and continues
// with the training responses, the leaf cases and the requested probabilities. predictQuantiles
// fills it by position.
struct QuantileArgs {
    double *x;
    int *nVar, *nCase, *levelCount, *maxLevels, *ntree, *nodeCount, *nodeState, *leftChild, *rightChild, *splitVar;
    double *splitPoint, *nodeValue;
    int *levelSetWords, *levelSets, *nodeInBag, *unseenLevels;
    int *nTrain;
    double *yTrain;
    int *leafCases, *nLeafCases, *outOfBag, *nProbs;
    double *probs, *quantiles;
    int *nValues;
    double *values, *cdf, *mean;
    int *treesUsed, *threads, *status;
};

// Runs after regPredictBody for the same block, and reads the same x.
void quantileBody(void *context) {
    auto *a = static_cast<QuantileArgs *>(context);
    thornbeck_regQuantilesSets(a->x, a->nVar, a->nCase, a->levelCount, a->maxLevels, a->ntree, a->nodeCount,
                               a->nodeState, a->leftChild, a->rightChild, a->splitVar, a->splitPoint, a->nodeValue,
                               a->levelSetWords, a->levelSets, a->nodeInBag, a->unseenLevels, a->nTrain, a->yTrain,
                               a->leafCases, a->nLeafCases, a->outOfBag, a->nProbs, a->probs, a->quantiles,
                               a->nValues, a->values, a->cdf, a->mean, a->treesUsed, a->threads, a->status);
}

// The probabilities of --quantiles: numbers in [0, 1], increasing, each
// once, comma-separated.
std::vector<double> probabilitiesOf(const std::string &text) {
    // An empty text gives an empty list, which the rest of the code takes as "no quantiles asked
    // for".
    std::vector<double> probs;
    if (text.empty()) return probs;
    std::size_t at = 0;
    // Cuts one field per turn. For "0.1,0.5" the first comma is at 3, so the first field is "0.1"
    // and the next search starts at 4; no further comma is found, "0.5" is taken and the loop
    // ends. A trailing comma leaves an empty last field, which is refused.
    while (true) {
        const std::size_t comma = text.find(',', at);
        const std::string field = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        double p = 0.0;
        const char *end = field.data() + field.size();
        const auto parsed = std::from_chars(field.data(), end, p);
        // from_chars must use up the whole field, so "0.5x" and " 0.5" are refused. The range test
        // is written as a negation because from_chars accepts "nan", for which both comparisons
        // are false.
        if (field.empty() || parsed.ec != std::errc() || parsed.ptr != end || !(p >= 0.0 && p <= 1.0))
            throw InputError("--quantiles takes probabilities in [0, 1] separated by commas (got " + quoted(field) +
                             ")");
        // Comparing with the last value kept is enough to rule out duplicates as well as a falling
        // order: in "0.5,0.5" the second value is not above the first.
        if (!probs.empty() && p <= probs.back())
            throw InputError("--quantiles must be increasing, each once (got " + quoted(text) + ")");
        probs.push_back(p);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return probs;
}

// The predictors split the rows between threads; their results do not
// depend on the thread count.
void callHost(void (*body)(void *), void *args, const int &status) {
    // status comes in by reference because the body writes it during hostCall; a copy taken at the
    // call would still hold the 0 it started with. An abandoned call and a nonzero status both end
    // as bad_alloc, thrown here, outside the host call.
    if (hostCall(body, args) != THORNBECK_HOST_OK || status != 0) throw std::bad_alloc();
}

// A threshold and not a cap: runPredict compares it with the rows held after a whole chunk has
// been fed, so a block can be larger.
constexpr std::int64_t kBlockRows = 1 << 16;

// The size of an a by b table, refused above 2^31 cells. Dividing instead of multiplying keeps the
// test itself from overflowing. For a square table, 46340 rows pass; with 46341 the quotient is
// 46340, which is less than b, and the table is refused.
std::size_t cells(std::int64_t a, std::int64_t b, const char *what) {
    if (a > 0 && b > (std::int64_t{1} << 31) / a) throw InputError(std::string(what) + " would be too large");
    // At least one cell, so that data() of the resulting vector points at a real element even when
    // the table has no rows or columns.
    return static_cast<std::size_t>(std::max<std::int64_t>(a * b, 1));
}

// Predicts blocks of rows as they are read, so that memory does not grow
// with the file: each case's prediction depends on that case alone, and
// the classifier draws its tie-breaks from the stream as the previous block
// left it, in case order, so the blocks give what one call would. Only the
// proximities need every row at once.
class Predictor {
public:
    // Settles what stays the same for the whole run and refuses option and model combinations that
    // cannot work, before runPredict opens the data. The seed is set here once and not per block,
    // since a new seed per block would repeat the same draws.
    Predictor(const PredictOptions &o, Model &m, PhaseTimes &times) : o_(o), m_(m), times_(times) {
        regression_ = m.kind == ForestKind::Regression;
        nVar_ = m.nVar();
        ntree_ = m.settings.ntree;
        biasCorr_ = m.hasBiasCoef;
        maxLevels_ = m.maxLevels();
        nClass_ = m.nClass();
        levelCount_ = m.levelCounts();
        threads_ = o.threads ? *o.threads : defaultThreads();
        // The option wins over the setting stored in the model.
        unseenPolicy_ = o.unseenLevels.empty() ? m.settings.unseenLevels
                                               : unseenLevelsFrom(o.unseenLevels, "--unseen-levels");
        // A model whose maxLevels() is at most 1 passes without the counts; nodeInBag_ then points
        // at none_.
        if (unseenPolicy_ == UnseenLevels::Mode && m.forest.nodeInBag.empty() && m.maxLevels() > 1)
            throw InputError(o.model + ": the model keeps no in-bag counts per node, which --unseen-levels mode "
                             "needs (it was written before they were kept); give --unseen-levels right or error");
        // Error shares the code of the "right" policy. What sets it apart is the flag block()
        // passes to encodeForSchema.
        unseenCode_ = unseenPolicy_ == UnseenLevels::Mode ? THORNBECK_UNSEEN_MODE : THORNBECK_UNSEEN_RIGHT;
        ForestArrays &f = m.forest;
        // A model without level sets gets a word count of 0 for each tree, so the library still
        // receives an array of ntree_ entries.
        if (f.levelSetWords.empty()) noWords_.assign(static_cast<std::size_t>(ntree_), 0);
        levelSetWords_ = f.levelSetWords.empty() ? noWords_.data() : f.levelSetWords.data();
        // These pointers lead into the model or to this object's own none_ and noWords_. The
        // model's arrays must therefore not be resized while the Predictor lives, and the
        // Predictor must not be moved, which would leave &none_ pointing at the old object.
        levelSets_ = f.levelSets.empty() ? &none_ : reinterpret_cast<int *>(f.levelSets.data());
        nodeInBag_ = f.nodeInBag.empty() ? &none_ : f.nodeInBag.data();
        // Ties between classes are broken by draws; the model's seed makes
        // the same data always get the same classes.
        if (!regression_) hostSetSeed(o.seed ? *o.seed : m.settings.seed);
        probs_ = probabilitiesOf(o.quantiles);
        if (!probs_.empty() && !regression_) throw InputError("--quantiles applies to regression models only");
        if (!probs_.empty() && m.leafCases.empty())
            throw InputError(o.model + ": --quantiles needs a model trained with --quantiles");
    }

    // Predicts the rows the reader holds and writes them.
    void block(const CsvTable &table) {
        // rowCount is the number of the last row read and firstRow that of the first one held,
        // both counted from 1. With firstRow 65537 and rowCount 70000 there are 4464 rows; with
        // rowCount 65536 there are none, and the block is skipped without touching the results of
        // the one before.
        const std::int64_t rows = table.rowCount - table.firstRow + 1;
        if (rows <= 0) return;
        // The library takes the row count as an int, so this test has to come before the cast.
        if (rows > (std::int64_t{1} << 31) - 1) throw InputError(o_.data + ": too many rows");
        int nCase = static_cast<int>(rows);
        times_.mark("read");
        // Sized for this block alone; assign keeps the allocated memory from one block to the next
        // where it is large enough.
        x_.assign(cells(nVar_, nCase, "the data"), 0.0);
        for (int v = 0; v < nVar_; ++v) {
            // Columns are found by name, so their order in the data file does not matter; v is the
            // place the model gives them.
            const ColumnSchema &c = m_.columns[v];
            const CsvColumn *column = table.find(c.name);
            if (column == nullptr)
                throw InputError(o_.data + ": column " + quoted(c.name) + " (used by the model) is missing");
            const std::vector<double> values =
                encodeForSchema(*column, c, o_.data, unseenPolicy_ != UnseenLevels::Error);
            // The values of one row lie side by side: with 3 variables, variable 1 of row 2 (both
            // from 0) goes to 1 + 2 * 3 = 7.
            for (int n = 0; n < nCase; ++n) x_[v + static_cast<std::size_t>(n) * nVar_] = values[n];
        }
        times_.mark("read");
        // These are ints and not bools because the library takes their addresses. They live in
        // this scope, which outlasts the calls that use them.
        int keepTreePred = o_.perTree, doProximity = !o_.proximityFile.empty(), keepNodes = o_.nodes;
        // A table that was not asked for shrinks to a small placeholder, so that there is still an
        // address to pass. The proximities must outlive this call: finish() writes them out.
        proximity_.assign(doProximity ? cells(nCase, nCase, "the proximity matrix") : 1, 0.0);
        terminalNode_.assign(keepNodes ? cells(nCase, ntree_, "the node table") : nCase, 0);
        ForestArrays &f = m_.forest;
        int status = 0;
        if (regression_) {
            yPred_.assign(nCase, 0.0);
            // Holds one value per row and tree, with the rows of one tree side by side.
            keptTreePred_.assign(keepTreePred ? cells(nCase, ntree_, "the per-tree table") : 1, 0.0);
            RegPredictArgs a{x_.data(),          &nVar_,
                             &nCase,              levelCount_.data(),
                             &maxLevels_,         &ntree_,
                             f.nodeCount.data(),  f.nodeState.data(),
                             f.leftChild.data(),  f.rightChild.data(),
                             f.splitVar.data(),   f.splitPoint.data(),
                             f.nodeValue.data(),  levelSetWords_,
                             levelSets_,          nodeInBag_,
                             &unseenCode_,        &biasCorr_,
                             m_.biasCoef,         yPred_.data(),
                             &keepTreePred,       keptTreePred_.data(),
                             &keepNodes,          terminalNode_.data(),
                             &doProximity,        proximity_.data(),
                             &threads_,           &status};
            // The library applies the bias line (slope x mean + intercept).
            callHost(regPredictBody, &a, status);
            // Comes after the main prediction and reuses x_, so x_ must stay as it is until this
            // returns.
            if (!probs_.empty()) predictQuantiles(nCase);
        } else {
            // The classes of one row lie side by side here, unlike in the per-tree and node
            // tables, where the rows of one tree do.
            votes_.assign(cells(nClass_, nCase, "the vote table"), 0.0);
            treeClass_.assign(keepTreePred ? cells(nCase, ntree_, "the per-tree table") : nCase, 0);
            predClass_.assign(nCase, 0);
            ClassPredictArgs a{x_.data(),          &nVar_,
                               &nCase,             levelCount_.data(),
                               &maxLevels_,        &ntree_,
                               f.nodeCount.data(), f.nodeState.data(),
                               f.childPair.data(), f.splitVar.data(),
                               f.splitPoint.data(), f.nodeClass.data(),
                               levelSetWords_,     levelSets_,
                               nodeInBag_,         &unseenCode_,
                               &nClass_,           m_.cutoff.data(),
                               votes_.data(),      predClass_.data(),
                               &keepTreePred,      treeClass_.data(),
                               &keepNodes,         terminalNode_.data(),
                               &doProximity,       proximity_.data(),
                               &threads_,          &status};
            callHost(classPredictBody, &a, status);
        }
        times_.mark("predict");
        // Scoring reads the predictions of this block and the codes of this table, so it has to
        // happen before the caller clears the rows.
        score(table, nCase);
        write(table.firstRow, nCase);
        times_.mark("write");
    }

    // Commits the outputs (with the proximities of every row, which then
    // came in a single block) and reports the score.
    void finish(std::int64_t rowCount) {
        // This test also protects the next line: out_ is made when the first block is written, so
        // without rows it would be null.
        if (rowCount == 0) throw InputError(o_.data + ": no data rows");
        std::vector<OutputFile *> all{out_.get()};
        std::unique_ptr<OutputFile> prox;
        if (!o_.proximityFile.empty()) {
            // The matrix was filled with nCase rows, which equals rowCount because runPredict
            // predicts everything as one block when proximities are asked for.
            const std::int64_t n = rowCount;
            prox = std::make_unique<OutputFile>(o_.proximityFile);
            std::string line = "row";
            for (std::int64_t j = 1; j <= n; ++j) line += "," + std::to_string(j);
            prox->write(line + "\n");
            for (std::int64_t i = 0; i < n; ++i) {
                line = std::to_string(i + 1);
                // The matrix is stored by column: with n = 4, row 1 and column 2 (from 0) are at 1
                // + 2 * 4 = 9.
                for (std::int64_t j = 0; j < n; ++j)
                    appendDouble(line.append(1, ','), proximity_[i + static_cast<std::size_t>(j) * n]);
                prox->write(line.append(1, '\n'));
            }
            all.push_back(prox.get());
        }
        // Both outputs are flushed and closed before either is renamed, so a full disk while the
        // matrix is written leaves the old predictions file in place. The notes and the score are
        // printed after this and do not appear when it throws.
        commitAll(all);
        times_.mark("write");
        if (!note_.empty())
            std::fprintf(stderr, "thornbeck predict: note: %s; the predictions are not scored against it\n",
                         printable(note_).c_str());
        // scoring_ is still true only if each block could be scored, which is why the sums below
        // can be divided by the row count of the whole file.
        if (!scoring_) return;
        printUnseenClasses();
        // On standard error when the predictions themselves went to standard
        // output ("-", or a path such as /dev/stdout).
        std::FILE *report = out_->writesToStandardOutput() ? stderr : stdout;
        const std::string column = printable(quoted(m_.target));
        if (regression_)
            std::fprintf(report, "Mean squared error against column %s: %.6g (%lld rows)\n", column.c_str(),
                         squares_ / static_cast<double>(rowCount), static_cast<long long>(rowCount));
        else
            std::fprintf(report, "Error rate against column %s: %.2f%% (%lld of %lld rows)\n", column.c_str(),
                         100.0 * static_cast<double>(wrong_) / static_cast<double>(rowCount),
                         static_cast<long long>(wrong_), static_cast<long long>(rowCount));
    }

private:
    // Rows whose class in the target column the model does not know count
    // as errors; one line names those classes and their rows.
    void printUnseenClasses() const {
        std::string text;
        // named counts the classes spelled out, at most 3, and more the rest. Five unknown classes
        // give three names followed by "and 2 more".
        std::size_t named = 0, more = 0;
        for (const auto &[label, rows] : unseen_) {
            if (named == 3) {
                ++more;
                continue;
            }
            text += (named++ == 0 ? "" : ", ") + quoted(label) + " (" + std::to_string(rows) +
                    (rows == 1 ? " row)" : " rows)");
        }
        if (named == 0) return;
        if (more > 0) text += " and " + std::to_string(more) + " more";
        std::fprintf(stderr, "thornbeck predict: note: column %s holds %s not seen in training: %s; %s\n",
                     printable(quoted(m_.target)).c_str(), named + more == 1 ? "a class" : "classes",
                     printable(text).c_str(), "those rows count as errors");
    }

    // Writes the digits straight into the line, which spares a temporary string per cell. The
    // shortest form of a double takes at most 24 characters, so the buffer is large enough. NaN
    // and the infinities go through formatDouble for their spelling.
    static void appendDouble(std::string &line, double value) {
        if (std::isfinite(value)) {
            char buffer[32];
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
            line.append(buffer, result.ptr);
        } else {
            line += formatDouble(value);
        }
    }

    // With the target column present, how well the forest does, summed in
    // row order over the blocks.
    void score(const CsvTable &table, int nCase) {
        const CsvColumn *target = m_.target.empty() ? nullptr : table.find(m_.target);
        // Once scoring has stopped it stays off: a later block that could be scored would give a
        // result for part of the rows.
        if (target == nullptr || !scoring_) {
            scoring_ = false;
            return;
        }
        // A blank in one row stops the scoring of the whole file. The sums gathered from earlier
        // blocks are then left unused, as finish() returns before reading them.
        if (target->missingCount > 0) {
            note_ = blankNote(*target);
            scoring_ = false;
            return;
        }
        if (regression_) {
            if (!target->allNumeric) {
                const std::string hint = decimalMarkHint(*target);
                note_ = "column " + quoted(target->name) + " holds " + quoted(target->notes().firstText) + ", not a number" +
                        (hint.empty() ? "" : " (" + hint + ")");
                scoring_ = false;
                return;
            }
            for (int n = 0; n < nCase; ++n) {
                const double d = target->numbers[n] - yPred_[n];
                squares_ += d * d;
            }
        } else {
            if (target->labelsOverflow) {
                scoring_ = false;
                return;
            }
            // Maps each label code of the target to the model's class number, counted from 1 like
            // predClass_, or to 0 for a label the model does not have. With classes "no" and
            // "yes", the labels "yes", "maybe" become 2, 0.
            std::vector<int> classOf(target->labels.size(), 0);
            for (std::size_t l = 0; l < target->labels.size(); ++l)
                for (int c = 0; c < nClass_; ++c)
                    if (target->labels[l] == m_.classLabels[c]) classOf[l] = c + 1;
            // New labels get -1 while older entries keep their slot. This relies on a label having
            // the same code in later blocks.
            unseenSlot_.resize(target->labels.size(), -1);
            for (int n = 0; n < nCase; ++n) {
                const std::int32_t code = target->codes[n];
                const int truth = classOf[code];
                // An unknown class has truth 0, which no predicted class equals, so the row counts
                // as wrong without a special case.
                wrong_ += truth != predClass_[n];
                if (truth != 0) continue;
                // The first row of an unknown class opens its entry in unseen_; later rows find it
                // through the slot. The label is copied, since the entry is read after the table's
                // rows are gone.
                if (unseenSlot_[code] < 0) {
                    unseenSlot_[code] = static_cast<int>(unseen_.size());
                    unseen_.emplace_back(std::string(target->labels[code]), 0);
                }
                ++unseen_[unseenSlot_[code]].second;
            }
        }
    }

    // The quantiles at probs_ of every row of the block, from the leaf cases;
    // the rows are routed as for the prediction, unseen levels too.
    void predictQuantiles(int nCase) {
        ForestArrays &f = m_.forest;
        // One value per row and probability, the rows of one probability side by side: with 4
        // rows, the value for row 1 at the second probability is at 1 + 1 * 4 = 5.
        quantiles_.assign(cells(nCase, static_cast<std::int64_t>(probs_.size()), "the quantile table"), 0.0);
        // The call also returns a mean and a tree count per row. Neither is used here: the
        // prediction column comes from yPred_.
        std::vector<double> mean(nCase), none(1, 0.0);
        std::vector<int> trees(nCase);
        int nTrain = static_cast<int>(m_.trainingResponse.size());
        // nValues is 0, so values and cdf can share the one-element none.
        int nLeafCases = static_cast<int>(m_.leafCases.size()), outOfBag = 0, nValues = 0, status = 0;
        int nProbs = static_cast<int>(probs_.size());
        QuantileArgs a{x_.data(),          &nVar_,
                       &nCase,             levelCount_.data(),
                       &maxLevels_,        &ntree_,
                       f.nodeCount.data(), f.nodeState.data(),
                       f.leftChild.data(), f.rightChild.data(),
                       f.splitVar.data(),  f.splitPoint.data(),
                       f.nodeValue.data(), levelSetWords_,
                       levelSets_,         nodeInBag_,
                       &unseenCode_,       &nTrain,
                       m_.trainingResponse.data(), reinterpret_cast<int *>(m_.leafCases.data()),
                       &nLeafCases,        &outOfBag,
                       &nProbs,            probs_.data(),
                       quantiles_.data(),  &nValues,
                       none.data(),        none.data(),
                       mean.data(),        trees.data(),
                       &threads_,          &status};
        callHost(quantileBody, &a, status);
    }

    void write(std::int64_t firstRow, int nCase) {
        // The output is opened with the first block that has been predicted, so a missing column
        // or a bad value in that block ends the run before the path is touched. The header is
        // written at the same moment, and so once.
        if (!out_) {
            out_ = std::make_unique<OutputFile>(o_.out);
            std::string line = "row,prediction";
            if (o_.votes && !regression_)
                for (const std::string &c : m_.classLabels) line += "," + csvField("votes." + c);
            if (o_.perTree)
                for (int t = 1; t <= ntree_; ++t) line += ",tree." + std::to_string(t);
            if (o_.nodes)
                for (int t = 1; t <= ntree_; ++t) line += ",node." + std::to_string(t);
            for (double p : probs_) {
                char shortest[32];
                line += ",quantile.";
                line.append(shortest, std::to_chars(shortest, shortest + sizeof shortest, p).ptr);
            }
            out_->write(line + "\n");
            // Quoting is worked out once per class here instead of once per cell below.
            for (const std::string &c : m_.classLabels) labelFields_.push_back(csvField(c));
        }
        std::string line;
        char number[24];
        for (int n = 0; n < nCase; ++n) {
            line.clear();
            // firstRow is the row's number in the whole file, so numbering runs on across blocks:
            // the first row of a block that starts at 65537 is written as 65537.
            line.append(number, std::to_chars(number, number + sizeof number, firstRow + n).ptr);
            line += ',';
            if (regression_) appendDouble(line, yPred_[n]);
            else line += labelFields_[predClass_[n] - 1];
            // Vote counts become shares of the forest: 400 of 500 trees give 0.8.
            if (o_.votes && !regression_)
                for (int c = 0; c < nClass_; ++c)
                    appendDouble(line.append(1, ','), votes_[c + static_cast<std::size_t>(n) * nClass_] / ntree_);
            for (int t = 0; o_.perTree && t < ntree_; ++t) {
                // With 4 rows in the block, row 1 of tree 2 (both from 0) is at 1 + 2 * 4 = 9.
                const std::size_t i = n + static_cast<std::size_t>(t) * nCase;
                line += ',';
                if (regression_) appendDouble(line, keptTreePred_[i]);
                else line += labelFields_[treeClass_[i] - 1];
            }
            for (std::size_t j = 0; j < probs_.size(); ++j)
                appendDouble(line.append(1, ','), quantiles_[n + j * static_cast<std::size_t>(nCase)]);
            for (int t = 0; o_.nodes && t < ntree_; ++t) {
                line += ',';
                line.append(number, std::to_chars(number, number + sizeof number,
                                                  terminalNode_[n + static_cast<std::size_t>(t) * nCase])
                                        .ptr);
            }
            line += '\n';
            out_->write(line);
        }
    }

    // The options, the model and the timings belong to runPredict and must outlive this object.
    // The model is not const because the library takes plain pointers to its arrays.
    const PredictOptions &o_;
    Model &m_;
    PhaseTimes &times_;
    bool regression_ = false;
    int nVar_ = 0, ntree_ = 0, biasCorr_ = 0, maxLevels_ = 0, nClass_ = 0, threads_ = 1;
    UnseenLevels unseenPolicy_ = UnseenLevels::Error;
    int unseenCode_ = 0, none_ = 0;
    std::vector<int> noWords_;
    int *levelSetWords_ = nullptr, *levelSets_ = nullptr, *nodeInBag_ = nullptr;
    std::vector<int> levelCount_;
    std::vector<double> x_, proximity_, yPred_, keptTreePred_, votes_;
    std::vector<int> terminalNode_, treeClass_, predClass_;
    std::vector<double> probs_, quantiles_;  // --quantiles, and the block's quantiles (row fastest)
    // Null until the first block is written. If the run ends in an exception, its destructor
    // removes a temporary file that was not committed.
    std::unique_ptr<OutputFile> out_;
    std::vector<std::string> labelFields_;
    // Goes from true to false at most once, at the first block that cannot be scored.
    bool scoring_ = true;
    double squares_ = 0.0;
    std::int64_t wrong_ = 0;
    std::string note_;
    // Classes of the target column that the model does not know, in order
    // of appearance, with their rows; per target label its entry, or -1.
    std::vector<std::pair<std::string, std::int64_t>> unseen_;
    std::vector<int> unseenSlot_;
};

}  // namespace

int runPredict(const PredictOptions &o) {
    // The order below puts what needs no file first, then the checks on paths, then the model, and
    // the data last, so that a bad option is reported before long work starts.
    if (o.threads) requireRange(*o.threads, 1, kMaxThreads, "--threads");
    probabilitiesOf(o.quantiles);  // refused before any file is read
    const char separator = separatorFrom(o.separator, "--sep");
    if (o.out != "-") checkOutputPath(o.out, "--out");
    if (!o.proximityFile.empty()) {
        // A matrix sent to standard output would be mixed with the report, or with the predictions
        // when they go there.
        if (namesStandardOutput(o.proximityFile))
            throw InputError(standardOutputRefusal(o.proximityFile, "--proximity"));
        checkOutputPath(o.proximityFile, "--proximity");
    }
    // Stops "--out" from replacing the model or the data it is computed from. An empty --proximity
    // path is skipped by the check.
    checkDistinctFiles({{o.model, "the model file"}, {o.data, "the data file"}},
                       {{o.out, "--out"}, {o.proximityFile, "--proximity"}});
    PhaseTimes times(o.timings);
    Model m = readModelFile(o.model);
    times.mark("load model");

    // The columns worth keeping from the data: those of the model and, for the score, its target.
    std::set<std::string> wanted;
    for (const ColumnSchema &c : m.columns) wanted.insert(c.name);
    if (!m.target.empty()) wanted.insert(m.target);
    CsvOptions csv;
    csv.separator = separator;
    csv.decimal = o.decimal;
    // The callbacks hold references to wanted, categorical and m, so these must stay declared
    // before the reader that calls them.
    csv.keep = [&](const std::string &name) { return wanted.count(name) != 0; };
    std::set<std::string> categorical;
    for (const ColumnSchema &c : m.columns)
        if (c.categorical) categorical.insert(c.name);
    // A categorical column may hold labels the model does not know besides
    // its own levels (routed as unseen, or refused).
    csv.labelLimitFor = [&](const std::string &name) {
        // The target is tested first and gets the wide limit whatever its type: it is compared
        // with the class labels and not routed through the trees.
        return name == m.target             ? std::size_t{1} << 16
               : categorical.count(name) != 0 ? static_cast<std::size_t>(2 * kMaxFactorLevels)
                                             : static_cast<std::size_t>(kMaxLevels);
    };
    // Prediction does not need the target: a blank one is no error.
    csv.allowMissing = [&](const std::string &name) { return name == m.target; };

    // Blocks of rows, or every row at once for the proximities.
    const std::int64_t blockRows = o.proximityFile.empty() ? kBlockRows : std::numeric_limits<std::int64_t>::max();
    Predictor predictor(o, m, times);
    CsvReader reader(o.data, csv);
    const int fd = openInput(o.data);
    // Closes the data file on the way out, also when a row is refused by an exception. Descriptor
    // 0 is standard input and is left open.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd != 0) close(fd);
        }
    } closer{fd};
    std::vector<char> buffer(1 << 20);
    // Counts the rows as Predictor::block does, and asks the reader anew at each call because feed
    // and clearRows change the answer.
    auto held = [&] { return reader.table().rowCount - reader.table().firstRow + 1; };
    while (const std::size_t got = readChunk(fd, buffer.data(), buffer.size(), o.data)) {
        reader.feed(buffer.data(), got);
        // Looked at once per chunk of up to 1 MiB. With lines of 20 bytes a chunk brings about
        // 52,000 rows, so the first block goes out after the second chunk, with about 104,000.
        if (held() >= blockRows) {
            predictor.block(reader.table());
            // Must follow block(), which reads the rows held by the table.
            reader.clearRows();
        }
    }
    // What is left after the last full block. For a short file, or with proximities, this is the
    // whole data; it may also be empty, and block() then returns at once.
    const CsvTable table = reader.finish();
    predictor.block(table);
    // rowCount covers the whole file and not just the rows of this last table, as the score and
    // the size of the proximity matrix require.
    predictor.finish(table.rowCount);
    times.print("predict");
    return 0;
}

}  // namespace thornbeck::cli
