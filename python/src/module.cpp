// The Python extension `thornbeck._core`: the library's grow, predict and
// model-file routines over numpy arrays. The estimators in the Python
// package check every input before anything reaches this layer; here the
// arrays are only laid out as the library wants them (case-contiguous
// predictor matrices, 1-based codes) and the results copied back.
//
// The library and the standalone host are single-threaded from the caller's
// side, so every call holds one lock; the GIL is released meanwhile. Calls
// that the host may abandon run in hostCall bodies that hold nothing with a
// destructor.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "errors.h"
#include "model_file.h"
#include "output_file.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace py = pybind11;
namespace cli = thornbeck::cli;

namespace {

using IntVec = std::vector<std::int32_t>;
using RealVec = std::vector<double>;

// Taken around seeding, growing, reading a result and releasing it, because the host's random
// stream and the registered results are shared by the whole process. Where the GIL is released
// too, the release is declared first and the lock second, so on leaving the scope the lock is
// given up before the thread waits for the GIL again.
std::mutex coreLock;

// Copies a Python value into a vector of its own, flattened in C order: an array of 3 cases by 2
// variables comes out as case 0's two values, then case 1's, then case 2's, which is the
// case-contiguous layout the library wants. With forcecast a value is converted even when that
// loses something, so 2.7 read as an integer becomes 2.
template <typename T>
std::vector<T> vectorOf(const py::handle &value) {
    auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(value);
    // ensure() gives a null array and clears the Python error when the conversion fails, so the
    // failure has to be tested here and raised anew.
    if (!a) throw py::value_error("expected a numeric array");
    return std::vector<T>(a.data(), a.data() + a.size());
}

// The array's own buffer when it already has the type and layout (no copy),
// else a converted copy; the library only reads it.
template <typename T>
using InArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The returned array holds a reference to the buffer, converted or not. Keep it in a named
// variable for as long as a pointer from pointerOf is in use, above all across a library call made
// without the GIL.
template <typename T>
InArray<T> arrayIn(const py::handle &value) {
    auto a = InArray<T>::ensure(value);
    if (!a) throw py::value_error("expected a numeric array");
    return a;
}

// The library's C interface takes plain pointers even for what it just reads, hence the cast. When
// arrayIn made no copy this points into the caller's own numpy array, so pass it for input
// parameters alone; a write would change the caller's data.
template <typename T>
T *pointerOf(const InArray<T> &a) {
    return const_cast<T *>(a.data());
}

// A missing key and a key set to None mean the same: the fallback is returned as it is, without a
// conversion.
template <typename T>
std::vector<T> vectorOr(const py::dict &d, const char *key, std::vector<T> fallback) {
    if (!d.contains(key) || d[key].is_none()) return fallback;
    return vectorOf<T>(d[key]);
}

// The key must be present; unlike vectorOr there is no fallback, and a missing one raises. A
// Python integer too large for T fails the cast instead of wrapping round.
template <typename T>
T scalar(const py::dict &d, const char *key) {
    return d[key].cast<T>();
}

// Copies the first count entries, so count must not exceed v.size(). The count is separate because
// the prediction buffers are padded to at least one element: with 0 cases the vector holds 1 entry
// and the array must hold none.
template <typename T>
py::array_t<T> arrayOf(const std::vector<T> &v, std::size_t count) {
    py::array_t<T> a(static_cast<py::ssize_t>(count));
    std::copy_n(v.data(), count, a.mutable_data());
    return a;
}

template <typename T>
py::array_t<T> arrayOf(const std::vector<T> &v) {
    return arrayOf(v, v.size());
}

// A numpy array over the vector's own buffer: the vector is moved into the
// array's owner, so nothing is copied.
template <typename T>
py::array_t<T> adopt(std::vector<T> &&v) {
    // The vector moves to the heap so that its buffer can outlive this call. The capsule is the
    // array's base object and deletes the vector when the last array that refers to it is gone.
    auto *owner = new std::vector<T>(std::move(v));
    py::capsule release(owner, [](void *p) { delete static_cast<std::vector<T> *>(p); });
    // Passing the capsule as base is what avoids the copy: without a base pybind11 would allocate
    // a new buffer and copy the data into it. The vector must not be resized from here on, since
    // the array points into it.
    return py::array_t<T>(static_cast<py::ssize_t>(owner->size()), owner->data(), release);
}

// SIGINT goes to the host while the library grows a forest (it polls for
// it between trees and blocks); the previous handler, usually Python's own,
// is put back afterwards.
void passInterrupt(int) { hostRequestInterrupt(); }

// Scope guard for the process-wide SIGINT handler. Both grow functions create it while they hold
// coreLock, so two guards cannot interleave and put back each other's handler.
struct InterruptToHost {
    struct sigaction previous {};
    InterruptToHost() {
        struct sigaction action {};
        action.sa_handler = passInterrupt;
        sigemptyset(&action.sa_mask);
        // Installs the new handler and saves the old one in a single call, so there is no moment
        // at which the old handler is lost.
        sigaction(SIGINT, &action, &previous);
    }
    ~InterruptToHost() {
        // The old handler goes back before the flag is dropped. In the other order a SIGINT
        // arriving between the two steps would set the flag again, and the next library call that
        // polls for it would be abandoned for no reason.
        sigaction(SIGINT, &previous, nullptr);
        hostClearInterrupt();
    }
};

// Turns a grow status into a Python exception. It sets Python errors, so it must run with the GIL
// held, and on the thread that made the grow call, because the memory figures it reads belong to
// that thread.
void raiseForStatus(int status) {
    if (status == THORNBECK_STATUS_OK) return;
    if (status == THORNBECK_STATUS_INTERRUPTED) {
        PyErr_SetString(PyExc_KeyboardInterrupt, "the fit was interrupted; no forest was made");
        // error_already_set takes over the Python error that is pending at this moment, so
        // PyErr_SetString has to come first.
        throw py::error_already_set();
    }
    if (status == THORNBECK_STATUS_MEMORY_LIMIT) {
        // The need and the budget of this thread's last grow call.
        double memory[2] = {0.0, 0.0};
        thornbeck_growMemory(memory);
        const auto gigabytes = [](double bytes) {
            char text[32];
            // Decimal gigabytes: 3200000000 bytes print as "3.20 GB".
            std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
            return std::string(text);
        };
        PyErr_SetString(PyExc_MemoryError, ("the fit needs about " + gigabytes(memory[0]) +
                                            " of memory; about " + gigabytes(memory[1]) +
                                            " is available to it; no forest was made")
                                               .c_str());
        throw py::error_already_set();
    }
    // Whatever other status is not OK ends here; pybind11 turns bad_alloc into a Python
    // MemoryError.
    throw std::bad_alloc();
}

// A registered result, released however the scope that holds it ends.
struct Registered {
    // 0 means that nothing is registered. A successful grow call stores the handle here; takeTrees
    // sets it back to 0 after releasing the result itself. Copying is deleted because two owners
    // would release the same handle twice.
    int handle = 0;
    Registered() = default;
    Registered(const Registered &) = delete;
    Registered &operator=(const Registered &) = delete;
    ~Registered() {
        // Skips a grow call that left no handle and a result already released by takeTrees.
        if (handle > 0) thornbeck_release(&handle);
    }
};

// The compact trees of a result: tree t holds nodeCount[t] entries of each
// per-node array, the trees end to end (child pairs two entries per node).
// With factors, every tree's pool of level sets (levelSetWords[t] words,
// the pools end to end; none when no split needs one) and each node's
// in-bag count; with leaf cases, those of every tree.
struct GrownTrees {
    // Which arrays are filled depends on the kind of forest: regression uses left, right,
    // nodeValue and nodeSumSq; classification uses childPair and nodeClass. The others stay empty,
    // and putTrees picks the same sets by its regression flag.
    IntVec nodeCount, nodeState, splitVar, left, right, childPair, nodeClass;
    RealVec splitPoint, splitGain, nodeValue, nodeSumSq;
    IntVec levelSetWords, nodeInBag;
    std::vector<std::uint32_t> levelSets, leafCases;
    bool factors = false, hasLeafCases = false;
};

// Lengthens v by a number of zero entries and returns a pointer to the first new one, for the
// library to fill. With 10 entries and by = 4, v becomes 14 long and the pointer is v.data() + 10.
// The pointer holds until v grows again, so use it at once and grow a vector no more than once per
// library call.
template <typename T>
T *grown(std::vector<T> &v, std::size_t by) {
    const std::size_t at = v.size();
    v.resize(at + by);
    return v.data() + at;
}

// Takes the trees out of the library block by block: the library frees each
// block's trees once they are copied, and each array here is reserved whole
// before the first block, so the trees are held about once, never twice.
// What is read from the whole result (level sets, in-bag counts, leaf cases)
// is read first; the result is released at the end.
GrownTrees takeTrees(Registered &result, bool regression, bool factors, bool leafCases) {
    int info[THORNBECK_INFO_COUNT] = {0};
    thornbeck_forestInfo(&result.handle, info);
    // A negative node count is reported as lack of memory. It must be caught before the cast
    // below, which would turn -1 into an enormous size.
    if (info[THORNBECK_INFO_NODES] < 0) throw std::bad_alloc();
    const std::size_t ntree = static_cast<std::size_t>(info[THORNBECK_INFO_TREES]);
    const std::size_t nodes = static_cast<std::size_t>(info[THORNBECK_INFO_NODES]);
    GrownTrees g;
    g.factors = factors;
    if (factors) {
        // The words per tree come first, because their sum sets the size of the pool that
        // thornbeck_levelSets fills.
        g.levelSetWords.assign(ntree, 0);
        thornbeck_levelSetWords(&result.handle, g.levelSetWords.data());
        std::size_t words = 0;
        // Summed as size_t, so that many trees with large pools cannot overflow a 32-bit total.
        for (std::int32_t w : g.levelSetWords) words += static_cast<std::size_t>(w);
        if (words > 0) {
            g.levelSets.assign(words, 0);
            thornbeck_levelSets(&result.handle, reinterpret_cast<int *>(g.levelSets.data()));
        } else {
            // No split needs a level set. Emptying the counts makes putTrees leave out both
            // level-set entries, which treeNodes expects to find together or not at all.
            g.levelSetWords.clear();
        }
        // At least one element, so that the library gets a real address even for 0 nodes; the
        // resize below cuts the array back to its true length.
        g.nodeInBag.assign(std::max<std::size_t>(nodes, 1), 0);
        thornbeck_nodeInBag(&result.handle, g.nodeInBag.data());
        g.nodeInBag.resize(nodes);
    }
    if (leafCases) {
        int firstBlock = 0, size = 0;
        // Sets both values; firstBlock is then handed on unchanged to thornbeck_leafCases, so the
        // two calls speak of the same part of the result.
        thornbeck_leafCaseSize(&result.handle, &firstBlock, &size);
        if (size < 0) throw std::bad_alloc();
        // Padded to one entry and cut back below, as with the in-bag counts. The buffer is
        // unsigned while the interface takes int pointers; the cast changes how the bits are read,
        // not the bits.
        g.leafCases.assign(static_cast<std::size_t>(std::max(size, 1)), 0);
        if (size > 0) thornbeck_leafCases(&result.handle, &firstBlock, reinterpret_cast<int *>(g.leafCases.data()));
        g.leafCases.resize(static_cast<std::size_t>(size));
        g.hasLeafCases = size > 0;
    }
    // The reserved totals come from the whole result, so the resizes inside grown() stay within
    // capacity. Without them a resize could reallocate and hold an old and a new copy of a large
    // array side by side.
    g.nodeCount.reserve(ntree);
    for (IntVec *v : {&g.nodeState, &g.splitVar}) v->reserve(nodes);
    for (RealVec *v : {&g.splitPoint, &g.splitGain}) v->reserve(nodes);
    if (regression) {
        for (IntVec *v : {&g.left, &g.right}) v->reserve(nodes);
        for (RealVec *v : {&g.nodeValue, &g.nodeSumSq}) v->reserve(nodes);
    } else {
        g.childPair.reserve(2 * nodes);
        g.nodeClass.reserve(nodes);
    }
    // Each turn asks for the size of the next block and takes it, until a block of 0 trees ends
    // the loop. With blocks of 2 trees and 30 nodes, then 3 trees and 50 nodes, nodeCount grows to
    // 2 and then 5, the per-node arrays to 30 and then 80, and childPair to 60 and then 160.
    for (;;) {
        int sizes[2] = {0, 0};
        thornbeck_treeBlockSize(&result.handle, sizes);
        if (sizes[0] <= 0) break;
        // Tested before the cast to size_t, as with the total node count above.
        if (sizes[1] < 0) throw std::bad_alloc();
        const std::size_t trees = static_cast<std::size_t>(sizes[0]);
        const std::size_t blockNodes = static_cast<std::size_t>(sizes[1]);
        // The library gets bare pointers without lengths, so each array must be extended by
        // exactly the block's trees or nodes, child pairs by twice the nodes. The arguments grow
        // different vectors, so the order in which they are evaluated does not matter.
        if (regression)
            thornbeck_regTakeTrees(&result.handle, grown(g.nodeCount, trees), grown(g.nodeState, blockNodes),
                                   grown(g.left, blockNodes), grown(g.right, blockNodes),
                                   grown(g.splitVar, blockNodes), grown(g.splitPoint, blockNodes),
                                   grown(g.nodeValue, blockNodes), grown(g.nodeSumSq, blockNodes),
                                   grown(g.splitGain, blockNodes));
        else
            thornbeck_classTakeTrees(&result.handle, grown(g.nodeCount, trees), grown(g.nodeState, blockNodes),
                                     grown(g.childPair, 2 * blockNodes), grown(g.splitVar, blockNodes),
                                     grown(g.splitPoint, blockNodes), grown(g.nodeClass, blockNodes),
                                     grown(g.splitGain, blockNodes));
    }
    // Released here and not left to the destructor, so the memory is free before the Python
    // objects are built. Zeroing the handle afterwards keeps the destructor from releasing it a
    // second time.
    thornbeck_release(&result.handle);
    result.handle = 0;
    return g;
}

// The trees as the estimators keep them (forest_), without a copy.
void putTrees(GrownTrees &&g, bool regression, py::dict &out) {
    // Builds Python objects, so the GIL must be held, and empties g. The key names are a contract:
    // treeNodes, checkTrees, predict and modelOf look the arrays up under the same names.
    out["node_count"] = adopt(std::move(g.nodeCount));
    out["node_state"] = adopt(std::move(g.nodeState));
    out["split_var"] = adopt(std::move(g.splitVar));
    out["split_point"] = adopt(std::move(g.splitPoint));
    out["split_gain"] = adopt(std::move(g.splitGain));
    if (regression) {
        out["left_child"] = adopt(std::move(g.left));
        out["right_child"] = adopt(std::move(g.right));
        out["node_value"] = adopt(std::move(g.nodeValue));
        out["node_sum_sq"] = adopt(std::move(g.nodeSumSq));
    } else {
        out["child_pair"] = adopt(std::move(g.childPair));
        out["node_class"] = adopt(std::move(g.nodeClass));
    }
    // takeTrees has emptied the counts when no split uses a level set, so this one test decides
    // both entries.
    if (!g.levelSetWords.empty()) {
        out["level_set_words"] = adopt(std::move(g.levelSetWords));
        out["level_sets"] = adopt(std::move(g.levelSets));
    }
    // Decided by the flag, not by the contents: a forest with factors carries its in-bag counts
    // even if no split needed a level set.
    if (g.factors) out["node_in_bag"] = adopt(std::move(g.nodeInBag));
    if (g.hasLeafCases) out["leaf_cases"] = adopt(std::move(g.leafCases));
}

// The growth vector of the grow routines: one run on the host's stream, or
// blocks of blockTrees trees on the streams of seed, on `threads` threads;
// how factors are split, and whether a regression forest keeps its leaf
// cases.
std::vector<int> growthOf(const py::dict &in) {
    // Starts from zeros, so an entry not set below keeps the meaning of 0 that the closing comment
    // gives.
    std::vector<int> growth(THORNBECK_GROWTH_COUNT, 0);
    growth[THORNBECK_GROWTH_SINGLE_STREAM] = scalar<bool>(in, "single_stream") ? 1 : 0;
    growth[THORNBECK_GROWTH_NTREE] = scalar<int>(in, "n_trees");
    growth[THORNBECK_GROWTH_BLOCK_TREES] = scalar<int>(in, "block_trees");
    growth[THORNBECK_GROWTH_THREADS] = scalar<int>(in, "threads");
    growth[THORNBECK_GROWTH_SEED] = scalar<int>(in, "seed");
    // The two optional requests: without a key, factors are split exactly and no leaf cases are
    // kept.
    growth[THORNBECK_GROWTH_FACTOR_SPLITS] = in.contains("factor_splits") ? scalar<int>(in, "factor_splits")
                                                                          : THORNBECK_FACTOR_SPLITS_EXACT;
    growth[THORNBECK_GROWTH_KEEP_LEAF_CASES] =
        in.contains("keep_leaf_cases") && scalar<bool>(in, "keep_leaf_cases") ? 1 : 0;
    return growth;  // from the first block, every block, no progress lines
}

// A level count of 1 stands for a numeric predictor and a larger one for a factor: {1, 1, 4} gives
// true, {1, 1, 1} false. The result decides whether takeTrees asks for level sets and in-bag
// counts.
bool anyFactor(const IntVec &levelCount) {
    return std::any_of(levelCount.begin(), levelCount.end(), [](std::int32_t l) { return l > 1; });
}

// Works in three stages. The request is unpacked and the output buffers are allocated with the GIL
// held; growing, reading the outputs and taking the trees run without it under coreLock; the
// result dictionary is built once the GIL is back. The library takes every argument by address,
// hence the many named locals.
py::dict growRegression(const py::dict &in) {
    // The library only reads x and y: numpy's own buffers are passed.
    const InArray<double> xIn = arrayIn<double>(in["x"]);
    const InArray<double> yIn = arrayIn<double>(in["y"]);
    IntVec levelCount = vectorOf<std::int32_t>(in["level_count"]);
    // The variables are counted from level_count and the cases from y; x is taken to hold nCase *
    // nVar values.
    const int nVar = static_cast<int>(levelCount.size());
    const int nCase = static_cast<int>(yIn.size());
    // Cases first here; the classification routine takes the variables first.
    int dims[2] = {nCase, nVar};
    // Regression uses a single sample size; at(0) throws when the list is empty instead of reading
    // past its end.
    int sampleSize = vectorOf<std::int32_t>(in["sample_size"]).at(0);
    int minNodeSize = scalar<int>(in, "min_node_size"), maxNodes = scalar<int>(in, "max_nodes");
    int nVarTry = scalar<int>(in, "n_try");
    const bool importance = scalar<bool>(in, "importance"), proximity = scalar<bool>(in, "proximity");
    // Unset options stay 0. The bool stored below becomes 0 or 1.
    int impOptions[THORNBECK_IMP_OPTION_COUNT] = {0};
    impOptions[THORNBECK_IMP_OPTION_DO_IMPORTANCE] = importance;
    impOptions[THORNBECK_IMP_OPTION_PERM_REPEATS] = scalar<int>(in, "perm_repeats");
    int maxLevels = std::max(1, *std::max_element(levelCount.begin(), levelCount.end()));
    int doProximity = proximity, oobProx = scalar<bool>(in, "oob_proximity");
    int biasCorr = scalar<bool>(in, "bias_correction"), keepLast = 0, replace = scalar<bool>(in, "replace");
    // No test set is passed and no last tree is kept. The one-element vectors here and below stand
    // in for arrays the library is told not to use, so that it still receives real addresses.
    int hasTest = 0, nTest = 0, testLabelled = 0;
    RealVec xTest(1, 0.0), yTest(1, 0.0);
    int condMaxSplits = scalar<int>(in, "cond_max_splits");
    IntVec condVarMask = vectorOr<std::int32_t>(in, "cond_var_mask", IntVec(1, 0));
    RealVec caseWeight = vectorOr<double>(in, "case_weight", RealVec());
    // The flag has to be set before the placeholder goes in: after the next line the vector is no
    // longer empty and the test would ask for weights nobody gave.
    int useCaseWeights = caseWeight.empty() ? 0 : 1;
    if (caseWeight.empty()) caseWeight.assign(1, 0.0);
    std::vector<int> growth = growthOf(in);
    const int ntree = growth[THORNBECK_GROWTH_NTREE];
    const bool leafCases = growth[THORNBECK_GROWTH_KEEP_LEAF_CASES] != 0;
    int status = 0;

    // These lengths must match what thornbeck_regOutputs writes, since it is given no sizes. With
    // 5 variables, imp has 10 entries when importance is asked for and 5 otherwise.
    RealVec oobPred(nCase), oobMse(ntree), imp(importance ? 2 * nVar : nVar), impSD(nVar), localImp(1);
    // The product is formed in size_t: 50000 cases need 2500000000 entries, more than a 32-bit int
    // can hold.
    RealVec prox(proximity ? static_cast<std::size_t>(nCase) * nCase : 1), testPred(1), testMse(ntree),
        proxTest(1);
    RealVec biasCoef(2), lastX(1);
    IntVec oobCount(nCase), lastGroup(1);
    GrownTrees trees;
    {
        // The order of these three declarations matters, because they are undone in reverse: the
        // result is released while the lock is still held, then the lock is given up, then the GIL
        // is taken back. Until that happens no Python object may be created or changed here.
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> lock(coreLock);
        Registered result;
        {
            // Lives in a scope of its own around the grow call, so Ctrl-C is back with its former
            // handler before the outputs are copied.
            InterruptToHost interrupts;
            // One run on a single stream draws from the host's generator, which is seeded here.
            // Growth in blocks gets its seed through the growth vector and leaves the host's
            // stream as it was.
            if (growth[THORNBECK_GROWTH_SINGLE_STREAM]) hostSetSeed(growth[THORNBECK_GROWTH_SEED]);
            thornbeck_regGrow(pointerOf(xIn), pointerOf(yIn), dims, &sampleSize, &minNodeSize, &maxNodes,
                              &nVarTry, impOptions, levelCount.data(), &maxLevels, &doProximity, &oobProx,
                              &biasCorr, &keepLast, &replace, &hasTest, xTest.data(), &nTest, yTest.data(),
                              &testLabelled, &condMaxSplits, condVarMask.data(), &useCaseWeights,
                              caseWeight.data(), growth.data(), &result.handle, &status);
        }
        if (status == 0) {
            // Must come before takeTrees, which releases the result and with it whatever these
            // outputs are read from.
            thornbeck_regOutputs(&result.handle, oobPred.data(), oobCount.data(), oobMse.data(), imp.data(),
                                 impSD.data(), localImp.data(), prox.data(), testPred.data(), testMse.data(),
                                 proxTest.data(), biasCoef.data(), lastGroup.data(), lastX.data());
            trees = takeTrees(result, true, anyFactor(levelCount), leafCases);
        }
    }
    // Waits until the scope above has closed: raising needs the GIL, and by now the lock and the
    // result have been given up. On failure none of the buffers is handed out.
    raiseForStatus(status);
    py::dict out;
    putTrees(std::move(trees), true, out);
    out["oob_prediction"] = adopt(std::move(oobPred));
    out["oob_count"] = adopt(std::move(oobCount));
    out["oob_error"] = adopt(std::move(oobMse));
    out["importance"] = adopt(std::move(imp));
    out["importance_sd"] = adopt(std::move(impSD));
    // A flat array of nCase * nCase values, as are the other outputs with two dimensions. Without
    // the request prox is a one-element placeholder and is left out.
    if (proximity) out["proximity"] = adopt(std::move(prox));
    out["bias_coef"] = adopt(std::move(biasCoef));
    return out;
}

// Follows the same three stages as growRegression. An unsupervised forest is grown as a problem
// with two classes: the real cases are class 1, and an equal number of synthetic cases is class 2.
py::dict growClassification(const py::dict &in) {
    const bool unsupervised = scalar<bool>(in, "unsupervised");
    IntVec levelCount = vectorOf<std::int32_t>(in["level_count"]);
    const int nVar = static_cast<int>(levelCount.size());
    // The library only reads x; an unsupervised forest needs a copy with
    // room for the synthetic cases.
    const InArray<double> xIn = arrayIn<double>(in["x"]);
    // Cases are counted from x here: 300 values over 3 variables are 100 real cases, and an
    // unsupervised forest then works with 200. The max avoids a division by zero when there are no
    // variables.
    const int nReal = static_cast<int>(xIn.size() / std::max(nVar, 1));
    const int nCase = unsupervised ? 2 * nReal : nReal;
    RealVec xOwn;
    // Points into numpy's buffer for a supervised forest and is moved to xOwn for an unsupervised
    // one. Both owners are declared at function level, so the pointer outlives the grow call.
    double *x = pointerOf(xIn);
    if (unsupervised) {
        // The synthetic cases start as the library gives them to every
        // host, so that the R package, the command line and this package
        // grow the same forest.
        xOwn.assign(x, x + xIn.size());
        // Appends room for the synthetic cases behind the real ones. Resizing may move the buffer,
        // so x is set from xOwn.data() afterwards.
        xOwn.resize(static_cast<std::size_t>(nCase) * nVar);
        int nVarArg = nVar, nRealArg = nReal;
        thornbeck_syntheticCases(xOwn.data(), &nVarArg, &nRealArg, levelCount.data());
        x = xOwn.data();
    }
    IntVec classLabel(nCase, 1);
    // With 100 real cases, labels 0 to 99 keep the 1 they were created with and labels 100 to 199
    // become 2.
    if (unsupervised)
        std::fill(classLabel.begin() + nReal, classLabel.end(), 2);
    else
        classLabel = vectorOf<std::int32_t>(in["class_label"]);
    int nClass = unsupervised ? 2 : scalar<int>(in, "n_class");
    int maxLevels = std::max(1, *std::max_element(levelCount.begin(), levelCount.end()));
    IntVec sampleSize = vectorOf<std::int32_t>(in["sample_size"]);
    int nSampleSize = static_cast<int>(sampleSize.size());
    IntVec stratum = vectorOr<std::int32_t>(in, "stratum", IntVec(1, 1));
    // Tested apart from vectorOr, which returns the placeholder when no strata are given and so
    // hides whether there were some.
    const bool stratify = in.contains("stratum") && !in["stratum"].is_none();
    const bool importance = scalar<bool>(in, "importance"), proximity = scalar<bool>(in, "proximity");
    IntVec options(THORNBECK_CLASS_OPTION_COUNT, 0);
    options[THORNBECK_CLASS_OPTION_ADD_SYNTHETIC_CLASS] = unsupervised;
    options[THORNBECK_CLASS_OPTION_DO_IMPORTANCE] = importance;
    options[THORNBECK_CLASS_OPTION_DO_PROXIMITY] = proximity;
    options[THORNBECK_CLASS_OPTION_OOB_PROX] = scalar<bool>(in, "oob_proximity");
    options[THORNBECK_CLASS_OPTION_KEEP_FOREST] = 1;
    options[THORNBECK_CLASS_OPTION_REPLACE] = scalar<bool>(in, "replace");
    options[THORNBECK_CLASS_OPTION_STRATIFY] = stratify;
    int nVarTry = scalar<int>(in, "n_try"), minNodeSize = scalar<int>(in, "min_node_size");
    int maxNodes = scalar<int>(in, "max_nodes");
    RealVec classWeight = vectorOr<double>(in, "class_weight", RealVec());
    // Set before the default is filled in, as with the case weights: afterwards the vector is
    // never empty. The default gives every class the weight 1.
    int useClassWeights = classWeight.empty() ? 0 : 1;
    if (classWeight.empty()) classWeight.assign(nClass, 1.0);
    // Without a cutoff the classes share it equally: 4 classes get 0.25 each.
    RealVec cutoff = vectorOr<double>(in, "cutoff", RealVec(nClass, 1.0 / nClass));
    int hasTest = 0, nTest = 0, testLabelled = 0;
    RealVec xTest(1, 0.0);
    IntVec testLabel(1, 1);
    int condMaxSplits = scalar<int>(in, "cond_max_splits");
    IntVec condVarMask = vectorOr<std::int32_t>(in, "cond_var_mask", IntVec(1, 0));
    RealVec caseWeight = vectorOr<double>(in, "case_weight", RealVec());
    int useCaseWeights = caseWeight.empty() ? 0 : 1;
    if (caseWeight.empty()) caseWeight.assign(1, 0.0);
    // Variables first, the reverse of the regression call, and the real cases alone: 100, not 200,
    // for the unsupervised example. The synthetic half is announced by the option set above.
    int dims[2] = {nVar, nReal};
    std::vector<int> growth = growthOf(in);
    const int ntree = growth[THORNBECK_GROWTH_NTREE];
    int status = 0;

    // Labels and votes cover the synthetic cases as well, so they use nCase. With 3 classes and
    // 200 cases, oobVotes has 600 entries.
    IntVec oobClass(nCase), oobVotes(static_cast<std::size_t>(nClass) * nCase), testClass(1), lastGroup(1);
    // One block of nClass + 1 values per tree: 3 classes and 500 trees make 2000 entries.
    RealVec oobError(static_cast<std::size_t>(nClass + 1) * ntree);
    // With 10 variables and 3 classes, imp holds 10 * 5 = 50 values and impSD 10 * 4 = 40. Without
    // importance, imp shrinks to one value per variable and impSD to a placeholder.
    RealVec imp(importance ? static_cast<std::size_t>(nVar) * (nClass + 2) : nVar);
    RealVec impSD(importance ? static_cast<std::size_t>(nVar) * (nClass + 1) : 1), localImp(1);
    // Proximities are among the real cases only, so the side is nReal and not nCase.
    RealVec prox(proximity ? static_cast<std::size_t>(nReal) * nReal : 1), testVotes(1), testError(1),
        proxTest(1);
    RealVec lastX(1);
    GrownTrees trees;
    {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> lock(coreLock);
        Registered result;
        {
            InterruptToHost interrupts;
            if (growth[THORNBECK_GROWTH_SINGLE_STREAM]) hostSetSeed(growth[THORNBECK_GROWTH_SEED]);
            thornbeck_classGrow(x, dims, classLabel.data(), &nClass, levelCount.data(), &maxLevels,
                                sampleSize.data(), &nSampleSize, stratum.data(), options.data(), &nVarTry,
                                &useClassWeights, classWeight.data(), cutoff.data(), &minNodeSize, &maxNodes,
                                &hasTest, xTest.data(), testLabel.data(), &nTest, &testLabelled,
                                &condMaxSplits, condVarMask.data(), &useCaseWeights, caseWeight.data(),
                                growth.data(), &result.handle, &status);
        }
        if (status == 0) {
            thornbeck_classOutputs(&result.handle, oobClass.data(), oobVotes.data(), oobError.data(), imp.data(),
                                   impSD.data(), localImp.data(), prox.data(), testVotes.data(),
                                   testClass.data(), testError.data(), proxTest.data(), lastGroup.data(),
                                   lastX.data());
            // The last argument is false because leaf cases are kept for regression forests alone.
            trees = takeTrees(result, false, anyFactor(levelCount), false);
            // The weights as the trainer normalises them (the model file keeps these).
            IntVec classCount(nClass, 0);
            // Changes classWeight in place, and the changed weights are what the result dictionary
            // carries. It runs after the grow call, which is given the weights as they came in;
            // classCount is a buffer for the call and is not kept.
            normClassWt(classLabel.data(), nCase, nClass, useClassWeights, classWeight.data(),
                        classCount.data());
        }
    }
    raiseForStatus(status);
    py::dict out;
    putTrees(std::move(trees), false, out);
    out["oob_class"] = adopt(std::move(oobClass));
    out["oob_votes"] = adopt(std::move(oobVotes));
    out["oob_error"] = adopt(std::move(oobError));
    out["importance"] = adopt(std::move(imp));
    // Left out without importance, because impSD is then a placeholder and not a result.
    if (importance) out["importance_sd"] = adopt(std::move(impSD));
    if (proximity) out["proximity"] = adopt(std::move(prox));
    out["class_weight"] = adopt(std::move(classWeight));
    out["cutoff"] = adopt(std::move(cutoff));
    return out;
}

// The settings the library decides for every host (defaults of n_try, node
// size, sample size, node capacity and block size; threads; whether the
// blocks' proximities fit the memory; the bound on class weights). Entries
// given as THORNBECK_CHOOSE are decided.
py::dict decideSettings(const py::dict &in) {
    // The vector goes in with the requests and comes back with the decisions in the same slots, so
    // an entry read below is either what the caller asked for or what the library chose.
    std::vector<int> v(THORNBECK_SETTING_COUNT, 0);
    const std::string kind = scalar<std::string>(in, "kind");
    // Any other string counts as unsupervised; the same rule holds in modelOf.
    v[THORNBECK_SETTING_KIND] = kind == "regression"       ? THORNBECK_KIND_REGRESSION
                                : kind == "classification" ? THORNBECK_KIND_CLASSIFICATION
                                                           : THORNBECK_KIND_UNSUPERVISED;
    v[THORNBECK_SETTING_N_VAR] = scalar<int>(in, "n_var");
    v[THORNBECK_SETTING_N_REAL_CASE] = scalar<int>(in, "n_real_case");
    v[THORNBECK_SETTING_NTREE] = scalar<int>(in, "n_trees");
    v[THORNBECK_SETTING_REPLACE] = scalar<bool>(in, "replace");
    v[THORNBECK_SETTING_PROXIMITY] = scalar<bool>(in, "proximity");
    v[THORNBECK_SETTING_OOB_PROX] = scalar<bool>(in, "oob_proximity");
    v[THORNBECK_SETTING_SINGLE_STREAM] = scalar<bool>(in, "single_stream");
    v[THORNBECK_SETTING_N_TRY] = scalar<int>(in, "n_try");
    v[THORNBECK_SETTING_MIN_NODE_SIZE] = scalar<int>(in, "min_node_size");
    // The node capacity is not taken from the request; the library is asked to choose it here
    // every time.
    v[THORNBECK_SETTING_MAX_NODES] = THORNBECK_CHOOSE;
    v[THORNBECK_SETTING_BLOCK_TREES] = scalar<int>(in, "block_trees");
    v[THORNBECK_SETTING_THREADS] = scalar<int>(in, "threads");
    // A vector of one entry, since the library takes the sample size as an array and its decision
    // is read back from the same place.
    IntVec sampleSize{scalar<int>(in, "sample_size")};
    RealVec classWeight = vectorOr<double>(in, "class_weight", RealVec());
    IntVec classCount = vectorOr<std::int32_t>(in, "class_count", IntVec());
    // Class weights also tell the number of classes, so without weights it is 0.
    v[THORNBECK_SETTING_N_CLASS] = static_cast<int>(classWeight.size());
    // The first entry is input, the memory available to the fit. The others start at 0; the
    // proximity need and the smallest case weight are read back from this array after the call.
    double memory[THORNBECK_MEMORY_COUNT] = {scalar<double>(in, "memory_available"), 0, 0};
    // Addresses to pass where a vector is empty, because data() of an empty vector may be null.
    int none = 0;
    double noWeight = 0;
    {
        std::lock_guard<std::mutex> lock(coreLock);
        thornbeck_settings(v.data(), sampleSize.data(), &none,
                           classWeight.empty() ? &noWeight : classWeight.data(),
                           classCount.empty() ? &none : classCount.data(), memory);
    }
    py::dict out;
    out["n_try"] = v[THORNBECK_SETTING_N_TRY];
    out["min_node_size"] = v[THORNBECK_SETTING_MIN_NODE_SIZE];
    out["max_nodes"] = v[THORNBECK_SETTING_MAX_NODES];
    out["block_trees"] = v[THORNBECK_SETTING_BLOCK_TREES];
    out["threads"] = v[THORNBECK_SETTING_THREADS];
    out["sample_size"] = sampleSize[0];
    out["blocks"] = v[THORNBECK_SETTING_BLOCKS];
    out["proximity_fits"] = v[THORNBECK_SETTING_PROXIMITY_FITS] != 0;
    out["light_class"] = v[THORNBECK_SETTING_LIGHT_CLASS];
    out["proximity_need"] = memory[THORNBECK_MEMORY_PROXIMITY_NEED];
    out["min_case_weight"] = memory[THORNBECK_MEMORY_MIN_CASE_WEIGHT];
    return out;
}

// Raw pointers for the hostCall bodies.
struct PredictArgs {
    // Plain values and pointers, without owners. hostCall may leave the body by a jump that runs
    // no destructors, so the vectors behind these pointers belong to predict, outside the jump,
    // and are freed there in the normal way. predict zero-initialises the struct, so pointers for
    // the other kind of forest stay null.
    bool regression;
    int nVar, nCase, nClass, maxLevels, ntree, biasCorr, keepTreePred, doProximity, keepNodes, threads,
        status;
    double *x, *yPred, *keptTreePred, *proximity, *splitPoint, *nodeValue, *biasCoef, *cutoff, *votes;
    int *leftChild, *rightChild, *childPair, *nodeState, *splitVar, *nodeCount, *levelCount, *nodeClass,
        *treeClass, *predClass, *terminalNode, *levelSetWords, *levelSets, *nodeInBag;
    int unseenLevels;
};

// Takes a void pointer because hostCall passes its context that way. It returns nothing: the
// library's verdict is left in a->status, and an abandoned call shows in hostCall's own return
// value.
void predictBody(void *context) {
    auto *a = static_cast<PredictArgs *>(context);
    if (a->regression)
        thornbeck_regPredictSets(a->x, &a->nVar, &a->nCase, a->levelCount, &a->maxLevels, &a->ntree, a->nodeCount,
                                 a->nodeState, a->leftChild, a->rightChild, a->splitVar, a->splitPoint,
                                 a->nodeValue, a->levelSetWords, a->levelSets, a->nodeInBag, &a->unseenLevels,
                                 &a->biasCorr, a->biasCoef, a->yPred, &a->keepTreePred, a->keptTreePred,
                                 &a->keepNodes, a->terminalNode, &a->doProximity, a->proximity, &a->threads,
                                 &a->status);
    else
        thornbeck_classPredictSets(a->x, &a->nVar, &a->nCase, a->levelCount, &a->maxLevels, &a->ntree,
                                   a->nodeCount, a->nodeState, a->childPair, a->splitVar, a->splitPoint,
                                   a->nodeClass, a->levelSetWords, a->levelSets, a->nodeInBag, &a->unseenLevels,
                                   &a->nClass, a->cutoff, a->votes, a->predClass, &a->keepTreePred,
                                   a->treeClass, &a->keepNodes, a->terminalNode, &a->doProximity, a->proximity,
                                   &a->threads, &a->status);
}

// Treats a key set to None like a missing one, as vectorOr and take do.
bool hasKey(const py::dict &d, const char *key) { return d.contains(key) && !d[key].is_none(); }

// The number of nodes of compact trees, or -1 when an array does not fit
// the node counts (or, with level sets, the words do not fit the trees).
std::int64_t treeNodes(const py::dict &forest, bool regression) {
    // Establishes the lengths that the library relies on, since it gets pointers without sizes.
    // Node counts {3, 5} mean 8 nodes: split_var must then have 8 entries and child_pair 16.
    // Lengths alone are compared; the contents are the business of checkTrees.
    const InArray<std::int32_t> nodeCount = arrayIn<std::int32_t>(forest["node_count"]);
    std::int64_t nodes = 0;
    for (py::ssize_t t = 0; t < nodeCount.size(); ++t) {
        // Every tree has at least its root, so a count below 1 is refused. That also keeps a
        // negative count from cancelling a positive one in the sum.
        if (nodeCount.data()[t] < 1) return -1;
        nodes += nodeCount.data()[t];
    }
    // No trees at all is refused. The limit of half the largest 32-bit integer, 1073741823 nodes,
    // leaves room for the two child entries per node to be counted in an int.
    if (nodeCount.size() == 0 || nodes > std::numeric_limits<std::int32_t>::max() / 2) return -1;
    // Compares element counts whatever the array's shape or type. A missing key does not fit.
    auto fits = [&](const char *key, std::int64_t width) {
        return forest.contains(key) && py::array(forest[key]).size() == nodes * width;
    };
    const bool common = fits("node_state", 1) && fits("split_var", 1) && fits("split_point", 1);
    const bool own = regression ? fits("left_child", 1) && fits("right_child", 1) && fits("node_value", 1)
                                : fits("child_pair", 2) && fits("node_class", 1);
    if (!common || !own) return -1;
    if (hasKey(forest, "node_in_bag") && !fits("node_in_bag", 1)) return -1;
    // The word counts are needed to cut the pool into trees, so one array without the other is
    // refused.
    if (hasKey(forest, "level_set_words") != hasKey(forest, "level_sets")) return -1;
    if (hasKey(forest, "level_set_words")) {
        const InArray<std::int32_t> words = arrayIn<std::int32_t>(forest["level_set_words"]);
        if (words.size() != nodeCount.size()) return -1;
        std::int64_t total = 0;
        for (py::ssize_t t = 0; t < words.size(); ++t) {
            if (words.data()[t] < 0) return -1;
            total += words.data()[t];
        }
        // The pool must be exactly as long as its trees' counts add up to. The total is kept in 64
        // bits while summing and then held to what an int can count.
        if (total > std::numeric_limits<std::int32_t>::max() ||
            py::array(forest["level_sets"]).size() != total)
            return -1;
    }
    return nodes;
}

// The level-set arrays of compact trees as the routines with level sets
// read them: every tree's word count (0 each without level sets), the
// words, and the nodes' in-bag counts (a placeholder where not kept).
struct LevelSetArgs {
    // Owns the arrays its pointers refer to, and some pointers refer to its own members none and
    // noWords. Hence an object must outlive the library call, and copying it would leave the
    // copy's pointers aimed at the first object.
    InArray<std::int32_t> words, inBag;
    InArray<std::uint32_t> sets;
    IntVec noWords;
    int none = 0;
    int *wordsData = nullptr, *setsData = &none, *inBagData = &none;
    // Tells real in-bag counts from the placeholder, which the pointer alone cannot do.
    bool counted = false;

    LevelSetArgs(const py::dict &forest, std::size_t ntree) {
        if (hasKey(forest, "level_set_words")) {
            words = arrayIn<std::int32_t>(forest["level_set_words"]);
            sets = arrayIn<std::uint32_t>(forest["level_sets"]);
            wordsData = pointerOf(words);
            // An empty pool keeps the pointer to the placeholder, so the library gets a real
            // address.
            if (sets.size() > 0) setsData = reinterpret_cast<int *>(pointerOf(sets));
        } else {
            // Without level sets each tree is said to have 0 words, so the same library routines
            // serve both sorts of forest.
            noWords.assign(std::max<std::size_t>(ntree, 1), 0);
            wordsData = noWords.data();
        }
        if (hasKey(forest, "node_in_bag")) {
            inBag = arrayIn<std::int32_t>(forest["node_in_bag"]);
            inBagData = pointerOf(inBag);
            counted = true;
        }
    }
};

// A prediction's routing: the forest's level sets and in-bag counts, and
// where unseen levels go (the request's "unseen", right by default).
template <typename Args>
void routeWithSets(Args &a, const LevelSetArgs &sets, const py::dict &in) {
    // a.maxLevels must be set before this call, since the check below reads it. The copied
    // pointers belong to sets, which has to live until the library call has returned.
    a.unseenLevels = in.contains("unseen") ? scalar<int>(in, "unseen") : THORNBECK_UNSEEN_RIGHT;
    // Sending a case to the larger daughter needs the in-bag counts. A forest whose predictors are
    // all numeric (maxLevels of 1) has no levels that could be unseen, so it passes without
    // counts.
    if (a.unseenLevels == THORNBECK_UNSEEN_MODE && !sets.counted && a.maxLevels > 1)
        throw py::value_error("the forest keeps no in-bag counts per node, which unseen levels sent to the "
                              "larger daughter need");
    a.levelSetWords = sets.wordsData;
    a.levelSets = sets.setsData;
    a.nodeInBag = sets.inBagData;
}

// Checks compact trees from outside (a pickle, a changed attribute) as the
// library's checker does before they are routed: 0 when sound, else the
// fault code, tree and node (1-based), or -1 when the arrays do not fit
// their node counts.
std::vector<int> checkTrees(const py::dict &forest, const py::dict &in) {
    const bool regression = scalar<bool>(in, "regression");
    // Comes first because the library's checker walks the arrays by their node counts and is given
    // no lengths.
    if (treeNodes(forest, regression) < 0) return {-1, 0, 0};
    IntVec nodeCount = vectorOf<std::int32_t>(forest["node_count"]);
    IntVec nodeState = vectorOf<std::int32_t>(forest["node_state"]);
    IntVec splitVar = vectorOf<std::int32_t>(forest["split_var"]);
    RealVec splitPoint = vectorOf<double>(forest["split_point"]);
    // One-element placeholders for the arrays that belong to the other kind of forest.
    IntVec left(1), right(1), childPair(1), nodeClass(1);
    RealVec nodeValue(1);
    if (regression) {
        left = vectorOf<std::int32_t>(forest["left_child"]);
        right = vectorOf<std::int32_t>(forest["right_child"]);
        nodeValue = vectorOf<double>(forest["node_value"]);
    } else {
        childPair = vectorOf<std::int32_t>(forest["child_pair"]);
        nodeClass = vectorOf<std::int32_t>(forest["node_class"]);
    }
    IntVec levelCount = vectorOf<std::int32_t>(in["level_count"]);
    RealVec biasCoef = vectorOr<double>(in, "bias_coef", RealVec(2, 0.0));
    int kind = regression ? 1 : 2, ntree = static_cast<int>(nodeCount.size());
    int nVar = static_cast<int>(levelCount.size()), nClass = scalar<int>(in, "n_class");
    LevelSetArgs sets(forest, nodeCount.size());
    // A bit set: 2 for bias correction, 4 for in-bag counts that are really there. Both together
    // give 6.
    int flags = (scalar<bool>(in, "bias_corr") ? 2 : 0) | (sets.counted ? 4 : 0);
    std::vector<int> fault(3, 0);
    std::lock_guard<std::mutex> lock(coreLock);
    thornbeck_checkTreeSets(&kind, &ntree, nodeCount.data(), nodeState.data(), left.data(), right.data(),
                            childPair.data(), splitVar.data(), splitPoint.data(), nodeValue.data(),
                            nodeClass.data(), &nVar, levelCount.data(), &nClass, sets.wordsData, sets.setsData,
                            sets.inBagData, &flags, biasCoef.data(), fault.data());
    // Looked at once the trees have passed, because this check relies on their node counts and
    // states.
    if (fault[0] == 0 && regression && hasKey(forest, "leaf_cases")) {
        const InArray<std::uint32_t> leafCases = arrayIn<std::uint32_t>(forest["leaf_cases"]);
        int nLeafCases = static_cast<int>(leafCases.size()), nTrain = scalar<int>(in, "n_train"), sound = 0;
        thornbeck_checkLeafCases(&ntree, nodeCount.data(), nodeState.data(),
                                 reinterpret_cast<int *>(pointerOf(leafCases)), &nLeafCases, &nTrain, &sound);
        // A code of its own, beside the -1 for array lengths: the trees are sound but the leaf
        // cases do not fit them.
        if (!sound) fault = {-2, 0, 0};
    }
    return fault;
}

// Predicts x (cases x variables, C order) with compact trees. Returns the
// predictions (regression, bias-corrected when asked) or vote counts (cases
// x classes), and on request every case's terminal node per tree (cases x
// trees, column-major) and the proximities among the cases.
py::dict predict(const py::dict &forest, py::handle xIn, const py::dict &in) {
    // Sets up buffers for the kind of forest, gathers their addresses in one PredictArgs and runs
    // predictBody through hostCall. An abandoned call therefore comes back here as a return value,
    // and the vectors are freed as usual.
    const bool regression = scalar<bool>(in, "regression");
    if (treeNodes(forest, regression) < 0)
        throw py::value_error("the forest's arrays do not fit together (a damaged forest_?)");
    RealVec x = vectorOf<double>(xIn);
    IntVec levelCount = vectorOf<std::int32_t>(in["level_count"]);
    IntVec nodeCount = vectorOf<std::int32_t>(forest["node_count"]);
    // The per-node arrays are read in place: a forest is large next to a
    // few rows of new data.
    const InArray<std::int32_t> nodeState = arrayIn<std::int32_t>(forest["node_state"]);
    const InArray<std::int32_t> splitVar = arrayIn<std::int32_t>(forest["split_var"]);
    const InArray<double> splitPoint = arrayIn<double>(forest["split_point"]);
    InArray<std::int32_t> left, right, childPair, nodeClass;
    InArray<double> nodeValue;
    PredictArgs a{};
    a.regression = regression;
    a.nVar = static_cast<int>(levelCount.size());
    // Cases are counted from x: 12 values over 4 variables are 3 cases.
    a.nCase = static_cast<int>(x.size() / std::max(a.nVar, 1));
    a.ntree = static_cast<int>(nodeCount.size());
    a.maxLevels = std::max(1, *std::max_element(levelCount.begin(), levelCount.end()));
    // Predictions per tree are not kept, so keptTreePred is a placeholder and treeClass has room
    // for the cases once, not once per tree.
    a.keepTreePred = 0;
    a.doProximity = scalar<bool>(in, "proximity");
    a.keepNodes = scalar<bool>(in, "nodes");
    a.threads = scalar<int>(in, "threads");
    const std::size_t nCase = static_cast<std::size_t>(a.nCase);
    RealVec yPred, keptTreePred(1), prox(a.doProximity ? nCase * nCase : 1), cutoff, votes, biasCoef(2, 0.0);
    IntVec treeClass, predClass;
    // With nodes asked for, one entry per case and tree: 100 cases and 500 trees make 50000.
    // Otherwise one entry per case is enough.
    IntVec terminal(a.keepNodes ? nCase * a.ntree : std::max<std::size_t>(nCase, 1));
    if (regression) {
        left = arrayIn<std::int32_t>(forest["left_child"]);
        right = arrayIn<std::int32_t>(forest["right_child"]);
        nodeValue = arrayIn<double>(forest["node_value"]);
        a.leftChild = pointerOf(left);
        a.rightChild = pointerOf(right);
        a.nodeValue = pointerOf(nodeValue);
        biasCoef = vectorOr<double>(in, "bias_coef", biasCoef);
        a.biasCorr = in.contains("bias_corr") && scalar<bool>(in, "bias_corr");
        yPred.assign(std::max<std::size_t>(nCase, 1), 0.0);
    } else {
        childPair = arrayIn<std::int32_t>(forest["child_pair"]);
        nodeClass = arrayIn<std::int32_t>(forest["node_class"]);
        a.childPair = pointerOf(childPair);
        a.nodeClass = pointerOf(nodeClass);
        cutoff = vectorOf<double>(in["cutoff"]);
        // The number of classes is taken from the cutoffs, one per class.
        a.nClass = static_cast<int>(cutoff.size());
        votes.assign(std::max<std::size_t>(nCase * a.nClass, 1), 0.0);
        treeClass.assign(std::max<std::size_t>(nCase, 1), 0);
        predClass.assign(std::max<std::size_t>(nCase, 1), 0);
    }
    // The addresses are collected after every vector has its final length; a later resize could
    // move a buffer and leave the struct pointing at freed memory.
    a.x = x.data();
    a.yPred = yPred.data();
    a.keptTreePred = keptTreePred.data();
    a.proximity = prox.data();
    a.splitPoint = pointerOf(splitPoint);
    a.biasCoef = biasCoef.data();
    a.cutoff = cutoff.data();
    a.votes = votes.data();
    a.nodeState = pointerOf(nodeState);
    a.splitVar = pointerOf(splitVar);
    a.nodeCount = nodeCount.data();
    a.levelCount = levelCount.data();
    a.treeClass = treeClass.data();
    a.predClass = predClass.data();
    a.terminalNode = terminal.data();
    // Levels no training case had come as codes outside every factor's
    // levels; they go right, or to the daughter that held more in-bag cases.
    const LevelSetArgs sets(forest, nodeCount.size());
    routeWithSets(a, sets, in);
    int called = THORNBECK_HOST_OK;
    // Without cases the library is not called at all: status is still 0 from the initialisation
    // and the outputs come out empty.
    if (a.nCase > 0) {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> lock(coreLock);
        // Ties between classes are drawn; a fixed seed keeps the draws from
        // depending on earlier calls.
        if (!regression) hostSetSeed(scalar<int>(in, "seed"));
        called = hostCall(predictBody, &a);
    }
    // The host's answer is tested first, because after an abandoned call a.status may not have
    // been written.
    if (called != THORNBECK_HOST_OK || a.status != 0) throw std::bad_alloc();
    py::dict out;
    if (regression)
        out["prediction"] = arrayOf(yPred, nCase);
    else
        out["votes"] = arrayOf(votes, nCase * a.nClass);
    // Counts from nCase, not from the vector's length, because for 0 cases the buffer may hold a
    // padding element.
    if (a.keepNodes) out["nodes"] = arrayOf(terminal, nCase * a.ntree);
    if (a.doProximity) out["proximity"] = arrayOf(prox, nCase * nCase);
    return out;
}

// Quantile prediction from a regression forest's leaf cases.
struct QuantileArgs {
    // Plain pointers and numbers for the same reason as in PredictArgs; predictQuantiles owns what
    // they refer to.
    double *x, *splitPoint, *nodeValue, *yTrain, *probs, *quantiles, *values, *cdf, *mean;
    int nVar, nCase, maxLevels, ntree, nTrain, nLeafCases, outOfBag, nProbs, nValues, threads, status;
    int *levelCount, *nodeCount, *nodeState, *leftChild, *rightChild, *splitVar, *leafCases, *treesUsed;
    int *levelSetWords, *levelSets, *nodeInBag;
    int unseenLevels;
};

void quantileBody(void *context) {
    auto *a = static_cast<QuantileArgs *>(context);
    thornbeck_regQuantilesSets(a->x, &a->nVar, &a->nCase, a->levelCount, &a->maxLevels, &a->ntree, a->nodeCount,
                               a->nodeState, a->leftChild, a->rightChild, a->splitVar, a->splitPoint,
                               a->nodeValue, a->levelSetWords, a->levelSets, a->nodeInBag, &a->unseenLevels,
                               &a->nTrain, a->yTrain, a->leafCases, &a->nLeafCases, &a->outOfBag, &a->nProbs,
                               a->probs, a->quantiles, &a->nValues, a->values, a->cdf, a->mean, a->treesUsed,
                               &a->threads, &a->status);
}

// The quantiles at probs of x's cases (cases x probabilities, column-major)
// from the forest's leaf cases and the training responses, routed as the
// mean prediction routes them; the estimator has checked the probabilities.
py::array_t<double> predictQuantiles(const py::dict &forest, py::handle xIn, const py::dict &in) {
    // Leaf cases are optional in a forest but indispensable here, so their absence is refused
    // together with arrays of the wrong length.
    if (treeNodes(forest, true) < 0 || !hasKey(forest, "leaf_cases"))
        throw py::value_error("the forest's arrays do not fit together (a damaged forest_?)");
    RealVec x = vectorOf<double>(xIn);
    IntVec levelCount = vectorOf<std::int32_t>(in["level_count"]);
    IntVec nodeCount = vectorOf<std::int32_t>(forest["node_count"]);
    const InArray<std::int32_t> nodeState = arrayIn<std::int32_t>(forest["node_state"]);
    const InArray<std::int32_t> splitVar = arrayIn<std::int32_t>(forest["split_var"]);
    const InArray<double> splitPoint = arrayIn<double>(forest["split_point"]);
    const InArray<std::int32_t> left = arrayIn<std::int32_t>(forest["left_child"]);
    const InArray<std::int32_t> right = arrayIn<std::int32_t>(forest["right_child"]);
    const InArray<double> nodeValue = arrayIn<double>(forest["node_value"]);
    const InArray<std::uint32_t> leafCases = arrayIn<std::uint32_t>(forest["leaf_cases"]);
    const InArray<double> yTrain = arrayIn<double>(in["training_response"]);
    RealVec probs = vectorOf<double>(in["probabilities"]);
    QuantileArgs a{};
    a.nVar = static_cast<int>(levelCount.size());
    a.nCase = static_cast<int>(x.size() / std::max(a.nVar, 1));
    a.ntree = static_cast<int>(nodeCount.size());
    a.maxLevels = std::max(1, *std::max_element(levelCount.begin(), levelCount.end()));
    a.nTrain = static_cast<int>(yTrain.size());
    a.nLeafCases = static_cast<int>(leafCases.size());
    a.nProbs = static_cast<int>(probs.size());
    a.threads = scalar<int>(in, "threads");
    const std::size_t nCase = static_cast<std::size_t>(a.nCase);
    // Padded to at least one element, like the buffers in predict. The means and tree counts give
    // the library somewhere to write; the caller receives the quantiles alone.
    RealVec quantiles(std::max<std::size_t>(nCase * probs.size(), 1)), mean(std::max<std::size_t>(nCase, 1)),
        none(1, 0.0);
    IntVec treesUsed(std::max<std::size_t>(nCase, 1));
    a.x = x.data();
    a.levelCount = levelCount.data();
    a.nodeCount = nodeCount.data();
    a.nodeState = pointerOf(nodeState);
    a.leftChild = pointerOf(left);
    a.rightChild = pointerOf(right);
    a.splitVar = pointerOf(splitVar);
    a.splitPoint = pointerOf(splitPoint);
    a.nodeValue = pointerOf(nodeValue);
    a.yTrain = pointerOf(yTrain);
    a.leafCases = reinterpret_cast<int *>(pointerOf(leafCases));
    a.probs = probs.data();
    a.quantiles = quantiles.data();
    // nValues stays 0 from the initialisation, so no distribution values are asked for and both
    // pointers can share one placeholder.
    a.values = none.data();
    a.cdf = none.data();
    a.mean = mean.data();
    a.treesUsed = treesUsed.data();
    const LevelSetArgs sets(forest, nodeCount.size());
    routeWithSets(a, sets, in);
    int called = THORNBECK_HOST_OK;
    if (a.nCase > 0) {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> lock(coreLock);
        called = hostCall(quantileBody, &a);
    }
    // Tested before the general failure below, which would otherwise report damaged leaf cases as
    // a lack of memory.
    if (called == THORNBECK_HOST_OK && a.status == 19)
        throw py::value_error("the forest's leaf cases do not fit its trees (a damaged forest_?)");
    if (called != THORNBECK_HOST_OK || a.status != 0) throw std::bad_alloc();
    // Drops the padding: 4 cases and 3 probabilities keep 12 values, 0 cases keep none. The vector
    // can then be adopted whole, without a copy.
    quantiles.resize(nCase * probs.size());
    return adopt(std::move(quantiles));
}

// ---- the command line's model file ----------------------------------------

template <typename T>
void take(const py::dict &d, const char *key, std::vector<T> &to) {
    // Leaves the target as it was when the key is missing or None, so the model keeps its own
    // default for that member.
    if (d.contains(key) && !d[key].is_none()) to = vectorOf<T>(d[key]);
}

// Builds a model from the estimator's dictionary, the counterpart of dictOf, which writes the same
// key names. A key read through scalar or cast must be there; one read through take may be missing
// or None. It reads Python objects throughout and needs the GIL.
cli::Model modelOf(const py::dict &d) {
    cli::Model m;
    const std::string kind = scalar<std::string>(d, "kind");
    m.kind = kind == "regression"       ? cli::ForestKind::Regression
             : kind == "classification" ? cli::ForestKind::Classification
                                        : cli::ForestKind::Unsupervised;
    m.target = scalar<std::string>(d, "target");
    m.classLabels = d["class_labels"].cast<std::vector<std::string>>();
    const auto names = d["columns"].cast<std::vector<std::string>>();
    const auto levels = d["levels"].cast<std::vector<std::vector<std::string>>>();
    const auto categorical = d["categorical"].cast<std::vector<bool>>();
    // The three lists run in parallel, one entry per column, and names sets the length; the other
    // two must be as long.
    for (std::size_t v = 0; v < names.size(); ++v) m.columns.push_back({names[v], categorical[v], levels[v]});
    const py::dict s = d["settings"];
    cli::TrainingSettings &t = m.settings;
    t.ntree = scalar<int>(s, "n_trees");
    t.nVarTry = scalar<int>(s, "n_try");
    t.minNodeSize = scalar<int>(s, "min_node_size");
    t.maxNodes = scalar<int>(s, "max_nodes");
    t.seed = scalar<int>(s, "seed");
    t.nCase = scalar<std::int64_t>(s, "n_case");
    t.replace = scalar<bool>(s, "replace");
    take(s, "sample_size", t.sampleSize);
    t.importance = scalar<bool>(s, "importance");
    t.permRepeats = scalar<int>(s, "perm_repeats");
    t.condMaxSplits = scalar<int>(s, "cond_max_splits");
    t.conditioningVariables = s["conditioning"].cast<std::vector<std::string>>();
    t.proximity = scalar<bool>(s, "proximity");
    t.oobProximity = scalar<bool>(s, "oob_proximity");
    t.biasCorrection = scalar<bool>(s, "bias_correction");
    take(s, "class_weight", t.classWeight);
    const std::string growth = scalar<std::string>(s, "growth");
    // A string other than "single" or "blocks" is read as combined growth.
    t.growth = growth == "single"   ? cli::Growth::SingleStream
               : growth == "blocks" ? cli::Growth::Blocks
                                    : cli::Growth::Combined;
    t.blockTrees = scalar<int>(s, "block_trees");
    t.blockCount = scalar<int>(s, "block_count");
    // These two settings may be missing; the model's own defaults then stand.
    if (hasKey(s, "factor_splits")) t.factorSplits = cli::factorSplitsFrom(scalar<std::string>(s, "factor_splits"));
    if (hasKey(s, "unseen_levels"))
        t.unseenLevels = cli::unseenLevelsFrom(scalar<std::string>(s, "unseen_levels"), "unseen_levels");
    const py::dict f = d["forest"];
    cli::ForestArrays &a = m.forest;
    take(f, "node_count", a.nodeCount);
    take(f, "node_state", a.nodeState);
    take(f, "split_var", a.splitVar);
    take(f, "split_point", a.splitPoint);
    take(f, "split_gain", a.splitGain);
    take(f, "left_child", a.leftChild);
    take(f, "right_child", a.rightChild);
    take(f, "node_value", a.nodeValue);
    take(f, "node_sum_sq", a.nodeSumSq);
    take(f, "child_pair", a.childPair);
    take(f, "node_class", a.nodeClass);
    take(f, "level_set_words", a.levelSetWords);
    take(f, "level_sets", a.levelSets);
    take(f, "node_in_bag", a.nodeInBag);
    take(f, "leaf_cases", m.leafCases);
    take(d, "training_response", m.trainingResponse);
    take(d, "cutoff", m.cutoff);
    m.hasBiasCoef = scalar<bool>(d, "has_bias_coef");
    // Two coefficients are needed even when has_bias_coef is false; at() throws when there are
    // fewer.
    RealVec bias = vectorOf<double>(d["bias_coef"]);
    m.biasCoef[0] = bias.at(0);
    m.biasCoef[1] = bias.at(1);
    take(d, "oob_error", m.oobError);
    take(d, "confusion", m.confusion);
    m.responseVariance = scalar<double>(d, "response_variance");
    m.importanceColumns = scalar<int>(d, "importance_columns");
    take(d, "importance", m.importance);
    take(d, "importance_sd", m.importanceSD);
    return m;
}

// An empty vector becomes None, which take, hasKey and vectorOr read as absent, so an empty array
// survives a save and a load as a missing one.
template <typename T>
py::object arrayOrNone(const std::vector<T> &v) {
    if (v.empty()) return py::none();
    return arrayOf(v);
}

// Copies the model into Python objects, so the arrays stay valid after the model is gone. The GIL
// must be held.
py::dict dictOf(const cli::Model &m) {
    py::dict d;
    d["kind"] = m.kind == cli::ForestKind::Regression       ? "regression"
                : m.kind == cli::ForestKind::Classification ? "classification"
                                                            : "unsupervised";
    d["target"] = m.target;
    d["class_labels"] = m.classLabels;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> levels;
    std::vector<bool> categorical;
    for (const cli::ColumnSchema &c : m.columns) {
        // Splits the columns into the three parallel lists that modelOf puts together again.
        names.push_back(c.name);
        levels.push_back(c.levels);
        categorical.push_back(c.categorical);
    }
    d["columns"] = names;
    d["levels"] = levels;
    d["categorical"] = categorical;
    const cli::TrainingSettings &t = m.settings;
    py::dict s;
    s["n_trees"] = t.ntree;
    s["n_try"] = t.nVarTry;
    s["min_node_size"] = t.minNodeSize;
    s["max_nodes"] = t.maxNodes;
    s["seed"] = t.seed;
    s["n_case"] = t.nCase;
    s["replace"] = t.replace;
    s["sample_size"] = arrayOrNone(t.sampleSize);
    s["strata"] = t.strataColumn;
    s["importance"] = t.importance;
    s["perm_repeats"] = t.permRepeats;
    s["cond_max_splits"] = t.condMaxSplits;
    s["conditioning"] = t.conditioningVariables;
    s["proximity"] = t.proximity;
    s["oob_proximity"] = t.oobProximity;
    s["bias_correction"] = t.biasCorrection;
    s["class_weight"] = arrayOrNone(t.classWeight);
    s["growth"] = t.growth == cli::Growth::SingleStream ? "single"
                  : t.growth == cli::Growth::Blocks     ? "blocks"
                                                        : "combined";
    s["block_trees"] = t.blockTrees;
    s["block_count"] = t.blockCount;
    s["factor_splits"] = cli::factorSplitsName(t.factorSplits);
    s["unseen_levels"] = cli::unseenLevelsName(t.unseenLevels);
    d["settings"] = s;
    const cli::ForestArrays &a = m.forest;
    py::dict f;
    // Unlike arrayOrNone this leaves an empty array's key out altogether. A regression forest thus
    // has no child_pair entry, and a classification forest no left_child.
    auto put = [&](const char *key, const auto &v) {
        if (!v.empty()) f[key] = arrayOf(v);
    };
    put("node_count", a.nodeCount);
    put("node_state", a.nodeState);
    put("split_var", a.splitVar);
    put("split_point", a.splitPoint);
    put("split_gain", a.splitGain);
    put("left_child", a.leftChild);
    put("right_child", a.rightChild);
    put("node_value", a.nodeValue);
    put("node_sum_sq", a.nodeSumSq);
    put("child_pair", a.childPair);
    put("node_class", a.nodeClass);
    put("level_set_words", a.levelSetWords);
    put("level_sets", a.levelSets);
    put("node_in_bag", a.nodeInBag);
    put("leaf_cases", m.leafCases);
    d["forest"] = f;
    d["training_response"] = arrayOrNone(m.trainingResponse);
    d["cutoff"] = arrayOrNone(m.cutoff);
    d["has_bias_coef"] = m.hasBiasCoef;
    d["bias_coef"] = arrayOf(RealVec{m.biasCoef[0], m.biasCoef[1]});
    d["oob_error"] = arrayOrNone(m.oobError);
    d["confusion"] = arrayOrNone(m.confusion);
    d["response_variance"] = m.responseVariance;
    d["importance_columns"] = m.importanceColumns;
    d["importance"] = arrayOrNone(m.importance);
    d["importance_sd"] = arrayOrNone(m.importanceSD);
    // Tells the caller which format the file had; modelOf does not read it back.
    d["file_version"] = m.fileVersion;
    return d;
}

void saveModel(const py::dict &d, const std::string &path) {
    // The dictionary is read while the GIL is still held. From the next line on only C++ objects
    // are used, so other Python threads can run during the slow part.
    cli::Model m = modelOf(d);
    py::gil_scoped_release released;
    // Validating and serialising come before the output file is opened, so a model that fails
    // either step throws without the path having been touched.
    cli::validateModel(m, path);
    const std::string bytes = cli::serializeModel(m);
    cli::OutputFile out(path);
    // The order is fixed: all bytes are written, then the file is finished, and the commit comes
    // last, so an error on the way throws before the commit is reached.
    out.write(bytes);
    out.finish();
    out.commit();
}

py::dict loadModel(const std::string &path) {
    // Declared outside the inner scope because it is filled without the GIL but turned into Python
    // objects with it. If reading throws, the scope takes the GIL back before the exception
    // reaches pybind11.
    cli::Model m;
    {
        py::gil_scoped_release released;
        m = cli::readModelFile(path);
    }
    return dictOf(m);
}

}  // namespace

PYBIND11_MODULE(_core, module) {
    module.doc() = "thornbeck's library routines over numpy arrays (used by the estimators)";
    // Derived from ValueError, so Python code that catches ValueError also catches a model file
    // that cannot be read.
    py::register_exception<cli::InputError>(module, "ModelFileError", PyExc_ValueError);
    // The library's own constants are handed to Python, so the estimators need no second copy of
    // the values that could drift from the headers.
    module.attr("CHOOSE") = THORNBECK_CHOOSE;
    module.attr("MAX_LEVELS") = THORNBECK_LIMIT_MAX_LEVELS;
    module.attr("SUBSET_LEVELS") = cli::kMaxLevels;
    module.attr("FACTOR_SPLITS") = py::dict(py::arg("exact") = THORNBECK_FACTOR_SPLITS_EXACT,
                                            py::arg("order") = THORNBECK_FACTOR_SPLITS_ORDER,
                                            py::arg("tree") = THORNBECK_FACTOR_SPLITS_TREE);
    module.attr("UNSEEN_LEVELS") = py::dict(py::arg("right") = THORNBECK_UNSEEN_RIGHT,
                                            py::arg("mode") = THORNBECK_UNSEEN_MODE);
    // Registered without argument names, so Python passes the arguments by position.
    module.def("grow_regression", &growRegression);
    module.def("grow_classification", &growClassification);
    module.def("decide_settings", &decideSettings);
    module.def("predict", &predict);
    module.def("predict_quantiles", &predictQuantiles);
    module.def("check_trees", &checkTrees);
    module.def("save_model", &saveModel);
    module.def("load_model", &loadModel);
}
