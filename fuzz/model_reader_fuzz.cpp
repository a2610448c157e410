// Fuzzes the model file reader and, for every file it accepts, prediction
// with the model on data that covers every level of every column: no input
// may make the reader or the predictors read outside an array or loop.
//
// An input that starts with the magic word is a model file of any version;
// its checksum (and, in versions 2 and 3, its size field) is made to fit,
// so that the fuzzer reaches the checks behind them. Any other input is the
// sections of a version 2 file (ten sections) or a version 3 file (more)
// before they are compressed and assembled (see modelSections), which lets
// the fuzzer reach the decoding of the forest behind the compression too.
// Prediction routes by level sets, unseen levels to the larger daughter
// when the model keeps in-bag counts.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "model_file.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

using namespace thornbeck::cli;

namespace {

struct Prediction {
    Model *model;
    std::vector<double> *x;
    int nCase;
};

void predictBody(void *context) {
    auto *p = static_cast<Prediction *>(context);
    Model &m = *p->model;
    ForestArrays &f = m.forest;
    int nVar = m.nVar(), nCase = p->nCase, ntree = m.settings.ntree, threads = 1, status = 0;
    int maxLevels = m.maxLevels(), no = 0, yes = 1, biasCorr = m.hasBiasCoef;
    std::vector<int> levelCount = m.levelCounts();
    std::vector<int> noWords(static_cast<std::size_t>(ntree), 0);
    int none = 0;
    int *words = f.levelSetWords.empty() ? noWords.data() : f.levelSetWords.data();
    int *sets = f.levelSets.empty() ? &none : reinterpret_cast<int *>(f.levelSets.data());
    int *inBag = f.nodeInBag.empty() ? &none : f.nodeInBag.data();
    int unseen = f.nodeInBag.empty() ? THORNBECK_UNSEEN_RIGHT : THORNBECK_UNSEEN_MODE;
    std::vector<int> terminal(static_cast<std::size_t>(nCase));
    std::vector<double> proximity(static_cast<std::size_t>(nCase) * nCase);
    if (m.kind == ForestKind::Regression) {
        std::vector<double> yPred(nCase);
        thornbeck_regPredictSets(
            p->x->data(), &nVar, &nCase, levelCount.data(), &maxLevels, &ntree, f.nodeCount.data(),
            f.nodeState.data(), f.leftChild.data(), f.rightChild.data(), f.splitVar.data(),
            f.splitPoint.data(), f.nodeValue.data(), words, sets, inBag, &unseen, &biasCorr, m.biasCoef,
            yPred.data(), &no, nullptr, &no, terminal.data(), &yes, proximity.data(), &threads, &status);
        // A model that is read predicts finite values.
        for (double v : yPred)
            if (!std::isfinite(v)) __builtin_trap();
    } else {
        int nClass = m.nClass();
        std::vector<double> votes(static_cast<std::size_t>(nClass) * nCase);
        std::vector<int> treeClass(nCase), predClass(nCase);
        thornbeck_classPredictSets(p->x->data(), &nVar, &nCase, levelCount.data(), &maxLevels, &ntree,
                                   f.nodeCount.data(), f.nodeState.data(), f.childPair.data(),
                                   f.splitVar.data(), f.splitPoint.data(), f.nodeClass.data(), words, sets,
                                   inBag, &unseen, &nClass, m.cutoff.data(), votes.data(), predClass.data(),
                                   &no, treeClass.data(), &no, terminal.data(), &yes, proximity.data(),
                                   &threads, &status);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    Model model;
    try {
        if (bytes.size() >= sizeof kModelMagic &&
            std::memcmp(bytes.data(), kModelMagic, sizeof kModelMagic) == 0) {
            std::uint32_t version = 0;
            if (bytes.size() >= 24) std::memcpy(&version, bytes.data() + 8, 4);
            if (version == 2 || version == 3) {
                const std::uint64_t fileBytes = bytes.size();
                std::memcpy(bytes.data() + 16, &fileBytes, 8);
            }
            if (bytes.size() >= 8) {
                const std::uint64_t sum = modelChecksum(std::string_view(bytes).substr(0, bytes.size() - 8));
                std::memcpy(bytes.data() + bytes.size() - 8, &sum, 8);
            }
        } else {
            bytes = modelFileFromSections(bytes, 1, 0);
        }
        // One thread: starting threads for every input would slow the
        // fuzzer down; the unit tests run the threaded paths.
        model = parseModel(bytes, "fuzz", 1);
    } catch (const InputError &) {
        return 0;
    }
    // Keep the work per input small; the reader's checks were the point.
    if (model.forest.nodes() > 100000) return 0;
    // Cases: every level of every categorical column, plus numeric values
    // on both sides of typical thresholds.
    const int nVar = model.nVar();
    const int nCase = 33;
    std::vector<double> x(static_cast<std::size_t>(nVar) * nCase);
    for (int n = 0; n < nCase; ++n)
        for (int m = 0; m < nVar; ++m) {
            const int levels = model.columns[m].levelCount();
            // The last case holds a level no training row had (code 0).
            x[m + static_cast<std::size_t>(n) * nVar] =
                levels > 1 ? (n == nCase - 1 ? 0.0 : 1 + n % levels) : (n - 16) * 0.25;
        }
    Prediction p{&model, &x, nCase};
    hostSetSeed(1);
    hostCall(predictBody, &p);
    return 0;
}
