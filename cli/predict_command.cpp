// `thornbeck predict`: matches new data to a model's columns by name and
// level label, runs regForest or classForest and writes the predictions as
// CSV (standard output by default).
#include <algorithm>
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

namespace thornbeck::cli {
namespace {

// Raw pointers for the hostCall bodies, which must hold nothing with a
// destructor (the host may abandon a call when memory runs out).
struct RegPredictArgs {
    double *x, *yPred;
    int *nVar, *nCase, *ntree, *leftChild, *rightChild, *nodeState, *maxNodes;
    double *splitPoint, *nodeValue;
    int *splitVar, *nodeCount, *levelCount, *maxLevels, *keepTreePred;
    double *keptTreePred;
    int *doProximity;
    double *proximity;
    int *keepNodes, *terminalNode;
};

void regPredictBody(void *context) {
    auto *a = static_cast<RegPredictArgs *>(context);
    regForest(a->x, a->yPred, a->nVar, a->nCase, a->ntree, a->leftChild, a->rightChild, a->nodeState,
              a->maxNodes, a->splitPoint, a->nodeValue, a->splitVar, a->nodeCount, a->levelCount, a->maxLevels,
              a->keepTreePred, a->keptTreePred, a->doProximity, a->proximity, a->keepNodes, a->terminalNode);
}

struct ClassPredictArgs {
    int *nVar, *nCase, *nClass, *maxLevels, *maxNodes, *ntree;
    double *x, *splitPoint, *cutoff, *votes;
    int *childPair, *nodeState, *levelCount, *nodeClass, *treeClass, *predClass, *splitVar, *terminalNode,
        *nodeCount, *keepTreePred, *doProximity;
    double *proximity;
    int *keepNodes;
};

void classPredictBody(void *context) {
    auto *a = static_cast<ClassPredictArgs *>(context);
    classForest(a->nVar, a->nCase, a->nClass, a->maxLevels, a->maxNodes, a->ntree, a->x, a->splitPoint, nullptr,
                a->cutoff, a->votes, a->childPair, a->nodeState, a->levelCount, a->nodeClass, a->treeClass,
                a->predClass, a->splitVar, a->terminalNode, a->nodeCount, a->keepTreePred, a->doProximity,
                a->proximity, a->keepNodes);
}

void callHost(void (*body)(void *), void *args) {
    if (hostCall(body, args) != THORNBECK_HOST_OK) throw std::bad_alloc();
}

std::size_t cells(std::int64_t a, std::int64_t b, const char *what) {
    if (a > 0 && b > (std::int64_t{1} << 31) / a) throw InputError(std::string(what) + " would be too large");
    return static_cast<std::size_t>(std::max<std::int64_t>(a * b, 1));
}

}  // namespace

int runPredict(const PredictOptions &o) {
    const char separator = separatorFrom(o.separator, "--sep");
    if (o.out != "-") checkOutputPath(o.out, "--out");
    if (!o.proximityFile.empty()) {
        if (o.proximityFile == "-") throw InputError("--proximity needs a file name");
        checkOutputPath(o.proximityFile, "--proximity");
    }
    checkDistinctFiles({{o.model, "the model file"}, {o.data, "the data file"}},
                       {{o.out, "--out"}, {o.proximityFile, "--proximity"}});
    Model m = readModelFile(o.model);

    std::set<std::string> wanted;
    for (const ColumnSchema &c : m.columns) wanted.insert(c.name);
    if (!m.target.empty()) wanted.insert(m.target);
    CsvOptions csv;
    csv.separator = separator;
    csv.keep = [&](const std::string &name) { return wanted.count(name) != 0; };
    csv.labelLimitFor = [&](const std::string &name) {
        return name == m.target ? std::size_t{1} << 16 : static_cast<std::size_t>(kMaxLevels);
    };
    // Prediction does not need the target: a blank one is no error.
    csv.allowMissing = [&](const std::string &name) { return name == m.target; };
    const CsvTable table = readCsvFile(o.data, csv);
    std::vector<std::vector<double>> variables;
    for (const ColumnSchema &c : m.columns) {
        const CsvColumn *column = table.find(c.name);
        if (column == nullptr)
            throw InputError(o.data + ": column " + quoted(c.name) + " (used by the model) is missing");
        variables.push_back(encodeForSchema(*column, c, o.data));
    }
    const std::int64_t nCaseLong = table.rowCount;
    if (nCaseLong == 0) throw InputError(o.data + ": no data rows");
    if (nCaseLong > (std::int64_t{1} << 31) - 1) throw InputError(o.data + ": too many rows");
    int nCase = static_cast<int>(nCaseLong);
    int nVar = m.nVar(), ntree = m.settings.ntree, maxNodes = m.forest.maxNodes, maxLevels = m.maxLevels();
    std::vector<int> levelCount = m.levelCounts();
    std::vector<double> x = predictorMatrix(variables, nCase);
    int keepTreePred = o.perTree, doProximity = !o.proximityFile.empty(), keepNodes = o.nodes;
    std::vector<double> proximity(doProximity ? cells(nCase, nCase, "the proximity matrix") : 1, 0.0);
    std::vector<int> terminalNode(keepNodes ? cells(nCase, ntree, "the node table") : nCase);
    ForestArrays &f = m.forest;

    const bool regression = m.kind == ForestKind::Regression;
    std::vector<double> yPred, keptTreePred, votes;
    std::vector<int> treeClass, predClass;
    int nClass = m.nClass();
    if (regression) {
        yPred.assign(nCase, 0.0);
        keptTreePred.assign(keepTreePred ? cells(nCase, ntree, "the per-tree table") : 1, 0.0);
        RegPredictArgs a{x.data(), yPred.data(), &nVar, &nCase, &ntree, f.leftChild.data(), f.rightChild.data(),
                         f.nodeState.data(), &maxNodes, f.splitPoint.data(), f.nodeValue.data(), f.splitVar.data(),
                         f.nodeCount.data(), levelCount.data(), &maxLevels, &keepTreePred, keptTreePred.data(),
                         &doProximity, proximity.data(), &keepNodes, terminalNode.data()};
        callHost(regPredictBody, &a);
        if (m.hasBiasCoef)
            for (double &v : yPred) v = m.biasCoef[1] * v + m.biasCoef[0];
    } else {
        votes.assign(cells(nClass, nCase, "the vote table"), 0.0);
        treeClass.assign(keepTreePred ? cells(nCase, ntree, "the per-tree table") : nCase, 0);
        predClass.assign(nCase, 0);
        ClassPredictArgs a{&nVar, &nCase, &nClass, &maxLevels, &maxNodes, &ntree, x.data(), f.splitPoint.data(),
                           m.cutoff.data(), votes.data(), f.childPair.data(), f.nodeState.data(),
                           levelCount.data(), f.nodeClass.data(), treeClass.data(), predClass.data(),
                           f.splitVar.data(), terminalNode.data(), f.nodeCount.data(), &keepTreePred,
                           &doProximity, proximity.data(), &keepNodes};
        // Ties between classes are broken by draws; the model's seed makes
        // the same data always get the same classes.
        hostSetSeed(o.seed ? *o.seed : m.settings.seed);
        callHost(classPredictBody, &a);
    }

    auto out = std::make_unique<OutputFile>(o.out);
    std::string line = "row,prediction";
    if (o.votes && !regression)
        for (const std::string &c : m.classLabels) line += "," + csvField("votes." + c);
    if (o.perTree)
        for (int t = 1; t <= ntree; ++t) line += ",tree." + std::to_string(t);
    if (o.nodes)
        for (int t = 1; t <= ntree; ++t) line += ",node." + std::to_string(t);
    out->write(line + "\n");
    for (int n = 0; n < nCase; ++n) {
        line = std::to_string(n + 1) + ",";
        line += regression ? formatDouble(yPred[n]) : csvField(m.classLabels[predClass[n] - 1]);
        if (o.votes && !regression)
            for (int c = 0; c < nClass; ++c)
                line += "," + formatDouble(votes[c + static_cast<std::size_t>(n) * nClass] / ntree);
        for (int t = 0; o.perTree && t < ntree; ++t) {
            const std::size_t i = n + static_cast<std::size_t>(t) * nCase;
            line += "," + (regression ? formatDouble(keptTreePred[i]) : csvField(m.classLabels[treeClass[i] - 1]));
        }
        for (int t = 0; o.nodes && t < ntree; ++t)
            line += "," + std::to_string(terminalNode[n + static_cast<std::size_t>(t) * nCase]);
        out->write(line + "\n");
    }
    std::vector<OutputFile *> all{out.get()};
    std::unique_ptr<OutputFile> prox;
    if (doProximity) {
        prox = std::make_unique<OutputFile>(o.proximityFile);
        line = "row";
        for (int j = 1; j <= nCase; ++j) line += "," + std::to_string(j);
        prox->write(line + "\n");
        for (int i = 0; i < nCase; ++i) {
            line = std::to_string(i + 1);
            for (int j = 0; j < nCase; ++j) line += "," + formatDouble(proximity[i + static_cast<std::size_t>(j) * nCase]);
            prox->write(line + "\n");
        }
        all.push_back(prox.get());
    }
    commitAll(all);

    // With the target column present, say how well the forest did; on
    // standard error when the predictions themselves went to standard output.
    const CsvColumn *target = m.target.empty() ? nullptr : table.find(m.target);
    if (target != nullptr && target->missingCount > 0) {
        std::fprintf(stderr, "thornbeck predict: note: %s; the predictions are not scored against it\n",
                     printable(blankNote(*target)).c_str());
        target = nullptr;
    }
    if (target != nullptr) {
        std::FILE *report = o.out == "-" ? stderr : stdout;
        if (regression && target->allNumeric) {
            double sum = 0.0;
            for (int n = 0; n < nCase; ++n) sum += (target->numbers[n] - yPred[n]) * (target->numbers[n] - yPred[n]);
            std::fprintf(report, "Mean squared error against column %s: %.6g (%d rows)\n", printable(quoted(m.target)).c_str(),
                         sum / nCase, nCase);
        } else if (!regression && !target->labelsOverflow) {
            std::int64_t wrong = 0;
            for (int n = 0; n < nCase; ++n) wrong += target->labels[target->codes[n]] != m.classLabels[predClass[n] - 1];
            std::fprintf(report, "Error rate against column %s: %.2f%% (%lld of %d rows)\n", printable(quoted(m.target)).c_str(),
                         100.0 * static_cast<double>(wrong) / nCase, static_cast<long long>(wrong), nCase);
        }
    }
    return 0;
}

}  // namespace thornbeck::cli
