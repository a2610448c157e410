// Training for `thornbeck train`: lays out the arrays of classRF or regRF,
// runs the trainer under the standalone host and turns its results into the
// model file's contents.
//
// The trainers may be abandoned by the host (an interrupt or memory
// exhaustion): the hostCall bodies below therefore hold nothing
// with a destructor; every array lives in the caller's vectors.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <type_traits>

#include "errors.h"
#include "parallel/thread_team.h"
#include "interrupt.h"
#include "thornbeck.h"
#include "thornbeck_host.h"
#include "train_parts.h"

namespace thornbeck::cli {
namespace {

void consoleToStdout(const char *text, std::size_t length, void *) {
    // Unbuffered, so the progress table shows as it grows and nothing is
    // lost when an interrupt ends the program.
    while (length > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// The program's resident memory, in bytes (0 where it cannot be read).
double residentBytes() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    long size = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return got == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

std::string gigabytes(double bytes) {
    char text[32];
    if (bytes < 1073741824.0) std::snprintf(text, sizeof text, "%.3g MB", bytes / 1048576.0);
    else std::snprintf(text, sizeof text, "%.3g GB", bytes / 1073741824.0);
    return text;
}

// The library's budget for the run: what --memory-limit leaves beside what
// the program holds already (the data above all), in MiB; 0 for the
// library's own default. A limit the program's data already takes is
// refused here.
int growthMemoryLimit(const Settings &s, double resident) {
    if (s.memoryLimit <= 0) return 0;
    const double left = s.memoryLimit - resident;
    if (left < 1048576.0)
        throw InputError("the data alone takes about " + gigabytes(resident) + " of memory; the memory limit is " +
                         gigabytes(s.memoryLimit) + " (--memory-limit)");
    return static_cast<int>(std::min(left / 1048576.0, static_cast<double>(kIntLimit)));
}

// Runs a grow routine with SIGINT handed to the host (the library polls for
// it while the blocks grow) and turns its status into the program's answer.
// A run refused for the memory it needs is refused with the total it would
// take, the data held here included.
template <typename Grow>
void growUnderHost(Grow grow, const Settings &s, double resident) {
    std::fflush(stdout);
    hostSetConsole(consoleToStdout, nullptr);
    int status = 0;
    {
        HostInterruptScope scope;
        status = grow();
    }
    hostSetConsole(nullptr, nullptr);
    if (status == 1) {
        std::fputs("thornbeck: interrupted; no model written\n", stderr);
        std::fflush(stderr);
        _exit(kInterruptedStatus);
    }
    if (status == THORNBECK_STATUS_MEMORY_LIMIT) {
        double memory[2] = {0, 0};
        thornbeck_growMemory(memory);
        const std::string need = "training needs about " + gigabytes(resident + memory[0]) + " of memory";
        if (s.memoryLimit > 0) throw InputError(need + "; the memory limit is " + gigabytes(s.memoryLimit) + " (--memory-limit)");
        throw InputError(need + "; about " + gigabytes(resident + memory[1]) +
                         " is available (the system's free memory less a margin)");
    }
    if (status != 0) throw std::bad_alloc();
}

// The growth vector of the grow routines. Blocks print a line after every
// so many finished blocks, about as often as the table would print rows.
std::vector<int> growthOf(const Settings &s, double resident) {
    const int blockTrace = s.traceEvery == 0 ? 0 : std::max(1, s.traceEvery / s.blockTrees);
    std::vector<int> growth{s.singleStream ? 1 : 0, s.ntree,   s.blockTrees, 0, 0, s.threads,
                            s.singleStream ? s.traceEvery : blockTrace, s.seed};
    growth.resize(THORNBECK_GROWTH_COUNT, 0);  // later entries: their defaults
    growth[THORNBECK_GROWTH_KEEP_LEAF_CASES] = s.keepLeafCases ? 1 : 0;
    growth[THORNBECK_GROWTH_FACTOR_SPLITS] = s.factorSplits;
    growth[THORNBECK_GROWTH_MEMORY_LIMIT] = growthMemoryLimit(s, resident);
    return growth;
}

// The compact trees of a grown forest, taken out of the library block by
// block: the library frees each block's trees once they are copied, and each
// array here is reserved whole up front and filled a block at a time, so the
// trees are held about once, not twice. The forest is released at the end;
// its outputs must be read before.
struct CompactTrees {
    IntVec nodeCount, nodeState, splitVar, left, right, childPair, nodeClass;
    RealVec splitPoint, splitGain, nodeValue, nodeSumSq;
    IntVec levelSetWords, levelSets, nodeInBag;
};

template <typename T>
T *grown(std::vector<T> &v, std::size_t by) {
    const std::size_t at = v.size();
    v.resize(at + by);
    return v.data() + at;
}

// The first writes to fresh pages are the kernel's work of mapping them:
// the pages the next block fills, in every array, are touched on the team
// before the arrays grow over them one after the other.
class PageToucher {
public:
    explicit PageToucher(int threads) : team_(std::max(threads, 1) - 1) {}

    template <typename T>
    void add(std::vector<T> &v, std::size_t by) {
        // Within the capacity reserved up front: the vector does not move.
        const std::size_t at = v.size();
        if (at + by > v.capacity() || by == 0) return;
        char *from = reinterpret_cast<char *>(v.data() + at);
        ranges_.push_back({from, from + by * sizeof(T)});
    }
    void touch() {
        constexpr std::size_t kPage = 4096, kPagesPerTask = 256;
        std::vector<std::pair<char *, char *>> tasks;
        for (const auto &[from, to] : ranges_)
            for (char *p = from; p < to; p += kPage * kPagesPerTask)
                tasks.push_back({p, std::min(to, p + kPage * kPagesPerTask)});
        auto task = [&](int i, int) {
            const auto [from, to] = tasks[static_cast<std::size_t>(i)];
            volatile char *page = from;
            for (; page < to; page += kPage) *page = 0;
        };
        team_.forEach(static_cast<int>(tasks.size()), task);
        ranges_.clear();
    }

private:
    parallel::Team team_;
    std::vector<std::pair<char *, char *>> ranges_;
};

CompactTrees takeAllTrees(int handle, bool regression, bool hasFactor, int threads) {
    std::vector<int> info(10, 0);
    thornbeck_forestInfo(&handle, info.data());
    const std::size_t ntree = static_cast<std::size_t>(info[2]);
    const std::size_t nodes = static_cast<std::size_t>(std::max(info[3], 1));
    CompactTrees c;
    c.nodeCount.reserve(ntree);
    for (IntVec *v : {&c.nodeState, &c.splitVar}) v->reserve(nodes);
    for (RealVec *v : {&c.splitPoint, &c.splitGain}) v->reserve(nodes);
    if (regression) {
        for (IntVec *v : {&c.left, &c.right}) v->reserve(nodes);
        for (RealVec *v : {&c.nodeValue, &c.nodeSumSq}) v->reserve(nodes);
    } else {
        c.childPair.reserve(2 * nodes);
        c.nodeClass.reserve(nodes);
    }
    // Factors: the level sets when some tree has one, and the in-bag
    // counts per node (which the library keeps only when some variable is
    // a factor). A forest without them is written as before.
    if (hasFactor) {
        c.levelSetWords.assign(ntree, 0);
        thornbeck_levelSetWords(&handle, c.levelSetWords.data());
        std::size_t words = 0;
        for (int w : c.levelSetWords) words += static_cast<std::size_t>(w);
        if (words > 0) {
            c.levelSets.assign(words, 0);
            thornbeck_levelSets(&handle, c.levelSets.data());
        } else {
            c.levelSetWords.clear();
        }
        c.nodeInBag.assign(static_cast<std::size_t>(std::max(info[3], 0)), 0);
        thornbeck_nodeInBag(&handle, c.nodeInBag.data());
    }
    PageToucher toucher(threads);
    for (;;) {
        int sizes[2] = {0, 0};
        thornbeck_treeBlockSize(&handle, sizes);
        if (sizes[0] <= 0) break;
        if (sizes[1] < 0) throw std::bad_alloc();
        const std::size_t trees = static_cast<std::size_t>(sizes[0]);
        const std::size_t blockNodes = static_cast<std::size_t>(sizes[1]);
        for (IntVec *v : {&c.nodeState, &c.splitVar}) toucher.add(*v, blockNodes);
        for (RealVec *v : {&c.splitPoint, &c.splitGain}) toucher.add(*v, blockNodes);
        if (regression) {
            for (IntVec *v : {&c.left, &c.right}) toucher.add(*v, blockNodes);
            for (RealVec *v : {&c.nodeValue, &c.nodeSumSq}) toucher.add(*v, blockNodes);
        } else {
            toucher.add(c.childPair, 2 * blockNodes);
            toucher.add(c.nodeClass, blockNodes);
        }
        toucher.touch();
        if (regression) {
            thornbeck_regTakeTrees(&handle, grown(c.nodeCount, trees), grown(c.nodeState, blockNodes),
                                   grown(c.left, blockNodes), grown(c.right, blockNodes),
                                   grown(c.splitVar, blockNodes), grown(c.splitPoint, blockNodes),
                                   grown(c.nodeValue, blockNodes), grown(c.nodeSumSq, blockNodes),
                                   grown(c.splitGain, blockNodes));
        } else {
            thornbeck_classTakeTrees(&handle, grown(c.nodeCount, trees), grown(c.nodeState, blockNodes),
                                     grown(c.childPair, 2 * blockNodes), grown(c.splitVar, blockNodes),
                                     grown(c.splitPoint, blockNodes), grown(c.nodeClass, blockNodes),
                                     grown(c.splitGain, blockNodes));
        }
    }
    thornbeck_release(&handle);
    return c;
}

// The model keeps the trees as compact as the library does: the arrays are
// moved, not copied.
void takeTrees(CompactTrees &&c, ForestArrays &f, bool regression) {
    f.nodeCount = std::move(c.nodeCount);
    f.nodeState = std::move(c.nodeState);
    f.splitVar = std::move(c.splitVar);
    f.splitPoint = std::move(c.splitPoint);
    f.splitGain = std::move(c.splitGain);
    if (regression) {
        f.leftChild = std::move(c.left);
        f.rightChild = std::move(c.right);
        f.nodeValue = std::move(c.nodeValue);
        f.nodeSumSq = std::move(c.nodeSumSq);
    } else {
        f.childPair = std::move(c.childPair);
        f.nodeClass = std::move(c.nodeClass);
    }
    f.levelSetWords = std::move(c.levelSetWords);
    // The library hands the words over as ints, bit for bit.
    f.levelSets.assign(c.levelSets.size(), 0);
    for (std::size_t i = 0; i < c.levelSets.size(); ++i)
        f.levelSets[i] = static_cast<std::uint32_t>(c.levelSets[i]);
    f.nodeInBag = std::move(c.nodeInBag);
}

// Blocks report no table while they grow; the error after every tree is
// known once they are combined, and printed as the trainer prints it.
void printClassTable(const Settings &s, int nClass, const RealVec &oob, const RealVec &test, bool testLabelled) {
    if (s.singleStream || s.traceEvery == 0 || s.traceEvery > s.ntree) return;
    std::printf("ntree      OOB");
    for (int c = 1; c <= nClass; ++c) std::printf("%7i", c);
    if (testLabelled) {
        std::printf("|    Test");
        for (int c = 1; c <= nClass; ++c) std::printf("%7i", c);
    }
    std::printf("\n");
    for (int t = s.traceEvery; t <= s.ntree; t += s.traceEvery) {
        const double *rates = oob.data() + static_cast<std::size_t>(t - 1) * (nClass + 1);
        std::printf("%5i: %6.2f%%", t, 100.0 * rates[0]);
        for (int c = 1; c <= nClass; ++c) std::printf("%6.2f%%", 100.0 * rates[c]);
        if (testLabelled) {
            const double *testRates = test.data() + static_cast<std::size_t>(t - 1) * (nClass + 1);
            std::printf("| ");
            for (int c = 0; c <= nClass; ++c) std::printf("%6.2f%%", 100.0 * testRates[c]);
        }
        std::printf("\n");
    }
}

void printRegressionTable(const Settings &s, const RealVec &oob, const RealVec &test, double varY, bool hasTest,
                          bool testLabelled, double varYTest) {
    if (s.singleStream || s.traceEvery == 0 || s.traceEvery > s.ntree) return;
    std::printf("     |      Out-of-bag   %s|\n", hasTest ? "|       Test set    " : "");
    std::printf("Tree |      MSE  %%Var(y) %s|\n", hasTest ? "|      MSE  %Var(y) " : "");
    for (int t = s.traceEvery; t <= s.ntree; t += s.traceEvery) {
        const double mse = oob[static_cast<std::size_t>(t - 1)];
        std::printf("%4d | %8.4g %8.2f ", t, mse, 100.0 * mse / varY);
        if (testLabelled) {
            const double e = test[static_cast<std::size_t>(t - 1)];
            std::printf("| %8.4g %8.2f ", e, 100.0 * e / varYTest);
        }
        std::printf("|\n");
    }
}


}  // namespace

// Each real row's largest proximities from the registered forest's trees
// (x holds the real rows first, one column each).
void takeTopProximities(int handle, RealVec &x, int nVar, std::int64_t nReal, const Settings &s, Results &r) {
    if (s.proximityTop <= 0) return;
    const std::size_t slots = entries(nReal, s.proximityTop, "the largest proximities (rows x K)");
    r.topNeighbour.assign(slots, 0);
    r.topProximity.assign(slots, 0.0);
    r.topCount.assign(static_cast<std::size_t>(nReal), 0);
    int dims[2] = {nVar, static_cast<int>(nReal)};
    int k = s.proximityTop, oob = s.topOobProx ? 1 : 0, threads = std::max(s.threads, 1), status = 0;
    thornbeck_topProximity(&handle, x.data(), dims, &k, &oob, &threads, r.topNeighbour.data(), r.topProximity.data(),
                           r.topCount.data(), &status);
    if (status != THORNBECK_STATUS_OK) {
        // As the growth's own failure ends the program: out of memory.
        thornbeck_release(&handle);
        throw std::bad_alloc();
    }
}

Results trainClassification(Prepared &p, const Settings &s) {
    Results r;
    const bool unsupervised = p.kind == ForestKind::Unsupervised;
    const int nVar = static_cast<int>(p.schema.size());
    const std::int64_t nReal = p.nRealCase;
    const std::int64_t nCase = unsupervised ? 2 * nReal : nReal;
    r.nCase = nCase;
    int nClass = static_cast<int>(p.classLabels.size());
    const int nTest = static_cast<int>(p.nTest);

    std::vector<int> levelCount(p.schema.size());
    int maxLevels = 1;
    for (std::size_t m = 0; m < p.schema.size(); ++m) {
        levelCount[m] = p.schema[m].levelCount();
        maxLevels = std::max(maxLevels, levelCount[m]);
    }
    RealVec &x = p.x;
    // classRF rewrites the synthetic half before every tree, but its presort
    // sees it as passed; the library starts it as every host does.
    if (unsupervised) {
        int nVarArg = static_cast<int>(levelCount.size()), nRealArg = static_cast<int>(nReal);
        thornbeck_syntheticCases(x.data(), &nVarArg, &nRealArg, levelCount.data());
    }
    IntVec classLabel(static_cast<std::size_t>(nCase), 1);
    if (unsupervised) std::fill(classLabel.begin() + nReal, classLabel.end(), 2);
    else classLabel = p.classCode;
    IntVec sampleSize = s.sampleSize;
    IntVec stratum = s.stratify ? p.stratum : IntVec(1, 1);
    IntVec options{unsupervised, s.importance, s.localImportance, s.proximity, s.oobProx, s.traceEvery,
                   1,            s.replace,    s.stratify,        s.keepInBag, s.keepLastPermutation};
    int ntree = s.ntree, nVarTry = s.nVarTry, minNodeSize = s.minNodeSize, maxNodes = s.maxNodes;
    int useClassWeights = s.classWeight.empty() ? 0 : 1;
    r.classWeight = s.classWeight.empty() ? RealVec(nClass, 1.0) : s.classWeight;
    RealVec cutoff = s.cutoff;
    r.oobClass.assign(static_cast<std::size_t>(nCase), 0);
    r.oobVotes.assign(entries(nClass, nCase, "the vote table"), 0);
    r.proximity.resize(s.proximity ? entries(nReal, nReal, "the proximity matrix") : 1);
    r.importance.assign(s.importance ? entries(nVar, nClass + 2, "importance") : static_cast<std::size_t>(nVar), 0.0);
    r.importanceSD.assign(s.importance ? entries(nVar, nClass + 1, "importance") : 1, 0.0);
    r.localImportance.assign(s.localImportance ? entries(nVar, nCase, "local importance") : 1, 0.0);
    // The trees come compact from the library (takeTrees below).
    ForestArrays &f = r.forest;
    r.oobError.assign(entries(nClass + 1, ntree, "the error table"), 0.0);
    int hasTest = p.hasTest, testLabelled = p.testLabelled, nTestArg = nTest;
    if (!p.hasTest) p.xTest.assign(1, 0.0);
    RealVec &xTest = p.xTest;
    IntVec testLabel = p.testLabelled ? p.testClass : IntVec(std::max(nTest, 1), 1);
    r.testVotes.assign(p.hasTest ? entries(nClass, nTest, "the test vote table") : 1, 0.0);
    r.testClass.assign(std::max(nTest, 1), 0);
    r.proxTest.assign(s.proximity && p.hasTest ? entries(nTest, nTest + nReal, "the test proximity matrix") : 1, 0.0);
    r.testError.assign(p.testLabelled ? entries(nClass + 1, ntree, "the test error table") : 1, 0.0);
    r.keptInBag.assign(s.keepInBag ? entries(nReal, ntree, "the in-bag table") : 1, 0);
    int condMaxSplits = s.condMaxSplits;
    r.lastGroupCode.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, -1);
    r.lastPermutedX.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, std::nan(""));
    IntVec condVarMask = s.condVarMask.empty() ? IntVec(1, 0) : s.condVarMask;
    int dims[2] = {nVar, static_cast<int>(nReal)};

    const double resident = residentBytes();
    std::vector<int> growth = growthOf(s, resident);
    int nSampleSize = static_cast<int>(sampleSize.size());
    RealVec classWeight = r.classWeight;
    int useCaseWeights = p.caseWeight.empty() ? 0 : 1;
    RealVec caseWeight = p.caseWeight.empty() ? RealVec(1, 0.0) : p.caseWeight;
    int handle = 0;
    growUnderHost([&] {
        int status = 0;
        if (s.singleStream) hostSetSeed(s.seed);
        thornbeck_classGrow(x.data(), dims, classLabel.data(), &nClass, levelCount.data(), &maxLevels,
                            sampleSize.data(), &nSampleSize, stratum.data(), options.data(), &nVarTry,
                            &useClassWeights, classWeight.data(), cutoff.data(), &minNodeSize, &maxNodes, &hasTest,
                            xTest.data(), testLabel.data(), &nTestArg, &testLabelled, &condMaxSplits,
                            condVarMask.data(), &useCaseWeights, caseWeight.data(), growth.data(), &handle,
                            &status);
        return status;
    }, s, resident);
    thornbeck_classOutputs(&handle, r.oobClass.data(), r.oobVotes.data(), r.oobError.data(), r.importance.data(),
                           r.importanceSD.data(), r.localImportance.data(), r.proximity.data(), r.testVotes.data(),
                           r.testClass.data(), r.testError.data(), r.proxTest.data(), r.lastGroupCode.data(),
                           r.lastPermutedX.data());
    if (s.keepInBag) thornbeck_inBag(&handle, r.keptInBag.data());
    takeTopProximities(handle, x, nVar, nReal, s, r);
    takeTrees(takeAllTrees(handle, false, maxLevels > 1, s.threads), f, false);
    // The weights as the trainer normalises them, from the same class
    // counts over every case (the synthetic ones included).
    IntVec classCount(static_cast<std::size_t>(nClass), 0);
    for (std::int32_t label : classLabel) ++classCount[label - 1];
    normClassWt(classLabel.data(), static_cast<int>(nCase), nClass, useClassWeights, r.classWeight.data(),
                classCount.data());
    printClassTable(s, nClass, r.oobError, r.testError, p.testLabelled);
    if (!p.testLabelled) r.testError.clear();
    return r;
}

Results trainRegression(Prepared &p, const Settings &s) {
    Results r;
    const int nVar = static_cast<int>(p.schema.size());
    const std::int64_t nCase = p.nRealCase;
    r.nCase = nCase;
    const int nTest = static_cast<int>(p.nTest);
    RealVec &x = p.x;
    RealVec &y = p.response;
    int dims[2] = {static_cast<int>(nCase), nVar};
    int sampleSize = s.sampleSize[0], minNodeSize = s.minNodeSize, maxNodes = s.maxNodes, ntree = s.ntree;
    int nVarTry = s.nVarTry;
    int impOptions[3] = {s.importance, s.localImportance, s.permRepeats};
    std::vector<int> levelCount(p.schema.size());
    int maxLevels = 1;
    for (std::size_t m = 0; m < p.schema.size(); ++m) {
        levelCount[m] = p.schema[m].levelCount();
        maxLevels = std::max(maxLevels, levelCount[m]);
    }
    int doProximity = s.proximity, oobProx = s.oobProx, biasCorr = s.biasCorr;
    r.oobPred.assign(static_cast<std::size_t>(nCase), 0.0);
    r.importance.assign(s.importance ? entries(2, nVar, "importance") : static_cast<std::size_t>(nVar), 0.0);
    r.localImportance.assign(s.localImportance ? entries(nVar, nCase, "local importance") : 1, 0.0);
    r.importanceSD.assign(static_cast<std::size_t>(nVar), 0.0);
    r.proximity.resize(s.proximity ? entries(nCase, nCase, "the proximity matrix") : 1);
    ForestArrays &f = r.forest;
    r.oobError.assign(static_cast<std::size_t>(ntree), 0.0);
    int replace = s.replace, hasTest = p.hasTest, nTestArg = nTest, testLabelled = p.testLabelled;
    if (!p.hasTest) p.xTest.assign(1, 0.0);
    RealVec &xTest = p.xTest;
    RealVec yTest = p.testLabelled ? p.testResponse : RealVec(std::max(nTest, 1), 0.0);
    r.testPred.assign(std::max(nTest, 1), 0.0);
    r.proxTest.assign(s.proximity && p.hasTest ? entries(nTest, nTest + nCase, "the test proximity matrix") : 1, 0.0);
    r.testError.assign(static_cast<std::size_t>(ntree), 0.0);
    r.oobCount.assign(static_cast<std::size_t>(nCase), 0);
    r.keptInBag.assign(s.keepInBag ? entries(nCase, ntree, "the in-bag table") : 1, 0);
    int condMaxSplits = s.condMaxSplits;
    r.lastGroupCode.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, -1);
    r.lastPermutedX.assign(s.keepLastPermutation ? entries(nCase, nVar, "the permutation table") : 1, std::nan(""));
    IntVec condVarMask = s.condVarMask.empty() ? IntVec(1, 0) : s.condVarMask;

    const double resident = residentBytes();
    std::vector<int> growth = growthOf(s, resident);
    int keepLastPermutation = s.keepLastPermutation;
    int useCaseWeights = p.caseWeight.empty() ? 0 : 1;
    RealVec caseWeight = p.caseWeight.empty() ? RealVec(1, 0.0) : p.caseWeight;
    int handle = 0;
    growUnderHost([&] {
        int status = 0;
        if (s.singleStream) {
            // One stream: the threads share the growth of each tree.
            hostSetSeed(s.seed);
            int threads = s.threads;
            thornbeck_setThreads(&threads);
        }
        thornbeck_regGrow(x.data(), y.data(), dims, &sampleSize, &minNodeSize, &maxNodes, &nVarTry, impOptions,
                          levelCount.data(), &maxLevels, &doProximity, &oobProx, &biasCorr, &keepLastPermutation,
                          &replace, &hasTest, xTest.data(), &nTestArg, yTest.data(), &testLabelled, &condMaxSplits,
                          condVarMask.data(), &useCaseWeights, caseWeight.data(), growth.data(), &handle,
                          &status);
        return status;
    }, s, resident);
    thornbeck_regOutputs(&handle, r.oobPred.data(), r.oobCount.data(), r.oobError.data(), r.importance.data(),
                         r.importanceSD.data(), r.localImportance.data(), r.proximity.data(), r.testPred.data(),
                         r.testError.data(), r.proxTest.data(), r.biasCoef, r.lastGroupCode.data(),
                         r.lastPermutedX.data());
    if (s.keepInBag) thornbeck_inBag(&handle, r.keptInBag.data());
    if (s.keepLeafCases) {
        int firstBlock = 0, size = 0;
        thornbeck_leafCaseSize(&handle, &firstBlock, &size);
        if (size <= 0) throw InputError("the forest's leaf cases are too many for the model (" +
                                        std::to_string(size) + ")");
        r.leafCases.assign(static_cast<std::size_t>(size), 0U);
        thornbeck_leafCases(&handle, &firstBlock, reinterpret_cast<int *>(r.leafCases.data()));
    }
    takeTopProximities(handle, x, nVar, nCase, s, r);
    takeTrees(takeAllTrees(handle, true, maxLevels > 1, s.threads), f, true);
    printRegressionTable(s, r.oobError, r.testError, populationVariance(p.response), p.hasTest, p.testLabelled,
                         p.testLabelled ? populationVariance(p.testResponse) : 0.0);
    if (!p.testLabelled) r.testError.clear();
    return r;
}


double populationVariance(const RealVec &y) {
    // The running mean and sum of squares, as the trainer computes it.
    double mean = 0.0, ss = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double d = y[i];
        const double n = static_cast<double>(i);
        ss += (n * (mean - d) * (mean - d)) / (n + 1.0);
        mean = (mean * n + d) / (n + 1.0);
    }
    return ss / static_cast<double>(y.size());
}

Model buildModel(const TrainOptions &o, const Prepared &p, const Settings &s, Results &r) {
    Model m;
    m.kind = p.kind;
    m.target = p.kind == ForestKind::Unsupervised ? "" : o.target;
    m.classLabels = p.classLabels;
    m.columns = p.schema;
    TrainingSettings &t = m.settings;
    t.ntree = s.ntree;
    t.nVarTry = s.nVarTry;
    t.minNodeSize = s.minNodeSize;
    t.maxNodes = s.maxNodes;
    t.seed = s.seed;
    t.nCase = p.nRealCase;
    t.replace = s.replace;
    t.sampleSize = s.sampleSize;
    t.strataColumn = o.strata;
    t.importance = s.importance;
    t.localImportance = s.localImportance;
    t.permRepeats = s.permRepeats;
    t.condMaxSplits = s.condMaxSplits;
    t.conditioningVariables = s.conditioning;
    t.proximity = s.proximity;
    t.oobProximity = s.oobProx;
    t.biasCorrection = s.biasCorr;
    if (s.singleStream) {
        t.growth = Growth::SingleStream;
    } else {
        t.growth = Growth::Blocks;
        t.blockTrees = s.blockTrees;
        t.blockCount = (s.ntree - 1) / s.blockTrees + 1;
    }
    const bool regression = p.kind == ForestKind::Regression;
    if (!regression) t.classWeight = r.classWeight;
    t.factorSplits = factorSplitsFrom(o.factorSplits);
    t.unseenLevels = unseenLevelsFrom(o.unseenLevels, "--unseen-levels");
    m.forest = std::move(r.forest);
    m.cutoff = s.cutoff;
    m.hasBiasCoef = s.biasCorr;
    m.biasCoef[0] = r.biasCoef[0];
    m.biasCoef[1] = r.biasCoef[1];
    m.oobError = r.oobError;
    m.testError = r.testError;
    const int nVar = static_cast<int>(p.schema.size());
    if (regression) {
        m.responseVariance = populationVariance(p.response);
        m.importanceColumns = s.importance ? 2 : 1;
        m.importance = r.importance;
        if (s.importance) m.importanceSD = r.importanceSD;
    } else {
        const int nClass = static_cast<int>(p.classLabels.size());
        m.confusion.assign(static_cast<std::size_t>(nClass) * nClass, 0);
        // oobClass stays 0 for a case that was never out of bag.
        for (std::int64_t n = 0; n < r.nCase; ++n) {
            const int truth = p.kind == ForestKind::Unsupervised ? (n < p.nRealCase ? 1 : 2) : p.classCode[n];
            const int voted = r.oobClass[n];
            if (voted >= 1) ++m.confusion[static_cast<std::size_t>(truth - 1) * nClass + (voted - 1)];
        }
        m.importanceColumns = s.importance ? nClass + 2 : 1;
        m.importance = r.importance;
        if (s.importance) m.importanceSD = r.importanceSD;
        m.importance.resize(static_cast<std::size_t>(nVar) * m.importanceColumns);
    }
    if (s.keepInBag) m.keptInBag = r.keptInBag;
    if (s.keepLeafCases) {
        m.leafCases = std::move(r.leafCases);
        m.trainingResponse = p.response;
    }
    return m;
}

namespace {

// The overall (or only) permutation importance of each variable.
RealVec overallImportance(const Results &r, std::size_t nVar, std::size_t column) {
    return RealVec(r.importance.begin() + static_cast<std::ptrdiff_t>(column * nVar),
                   r.importance.begin() + static_cast<std::ptrdiff_t>((column + 1) * nVar));
}

// Seeds as unsigned arithmetic, wrapped into an int.
int seedOf(int seed, std::uint32_t offset) {
    return static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(seed) + offset));
}

}  // namespace

RealVec permutationTestPValues(Prepared &p, const Settings &s, const Results &observed, int permutations) {
    const std::size_t nVar = p.schema.size();
    const bool regression = p.kind == ForestKind::Regression;
    const std::size_t column = regression ? 0 : p.classLabels.size();
    const RealVec base = overallImportance(observed, nVar, column);
    Settings q = s;
    q.traceEvery = 0;
    q.proximity = q.oobProx = q.localImportance = q.keepInBag = q.keepLastPermutation = false;
    q.biasCorr = false;
    const bool hasTest = p.hasTest, testLabelled = p.testLabelled;
    const std::int64_t nTest = p.nTest;
    RealVec xTest;
    xTest.swap(p.xTest);
    p.hasTest = p.testLabelled = false;
    p.nTest = 0;
    const RealVec response = p.response;
    const IntVec classCode = p.classCode;
    const std::size_t n = static_cast<std::size_t>(p.nRealCase);
    std::vector<std::size_t> order(n);
    std::vector<std::int64_t> reached(nVar, 0);
    for (int b = 0; b < permutations; ++b) {
        // Permutation b: a Fisher-Yates shuffle of the rows on the default
        // stream of seed + 2b + 1 (for i from the last row down: j = trunc(u
        // (i + 1)), exchange); its forest grows on seed + 2b + 2.
        hostSetSeed(seedOf(s.seed, 2u * static_cast<std::uint32_t>(b) + 1u));
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        for (std::size_t i = n - 1; i > 0; --i) {
            const auto j = static_cast<std::size_t>(unif_rand() * static_cast<double>(i + 1));
            std::swap(order[i], order[j]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (regression) p.response[i] = response[order[i]];
            else p.classCode[i] = classCode[order[i]];
        }
        q.seed = seedOf(s.seed, 2u * static_cast<std::uint32_t>(b) + 2u);
        const Results r = regression ? trainRegression(p, q) : trainClassification(p, q);
        const RealVec null = overallImportance(r, nVar, column);
        for (std::size_t v = 0; v < nVar; ++v)
            if (null[v] >= base[v]) ++reached[v];
    }
    p.response = response;
    p.classCode = classCode;
    p.hasTest = hasTest;
    p.testLabelled = testLabelled;
    p.nTest = nTest;
    p.xTest.swap(xTest);
    RealVec pValue(nVar);
    for (std::size_t v = 0; v < nVar; ++v)
        pValue[v] = static_cast<double>(1 + reached[v]) / static_cast<double>(permutations + 1);
    return pValue;
}

}  // namespace thornbeck::cli
