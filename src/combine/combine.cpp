// Combining blocks into one forest (see combine.h and docs/combining.md).
//
// The replay of the out-of-bag and test aggregation runs under a context of
// its own on the calling thread: its tie draws come from the tie stream and
// its scratch is reclaimed with it. The replay's frames hold no object with
// a destructor; the outputs are sized before it starts.
//
// Trees are replayed in groups. The cases of a group's trees are routed on
// a thread team, split by cases (routing a case writes that case's entry
// only); then the calling thread adds tree after tree to the running
// outputs, in forest order, exactly as one thread does. Every sum thus keeps
// its order, and the result does not depend on the number of threads. Only
// a tree's out-of-bag cases (and the test cases) are routed, through the
// tree packed 16 bytes a node, several cases side by side.
#include "combine/combine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "classification/classification.h"
#include "classification/out_of_bag.h"
#include "combine/proximity_fold.h"
#include "context/context.h"
#include "model/prediction.h"
#include "model/routing.h"
#include "model/vote_rule.h"
#include "parallel/thread_team.h"
#include "parallel/worker_context.h"
#include "rcompat/lecuyer_stream.h"
#include "regression/out_of_bag.h"

namespace thornbeck::combine {
namespace {

using forest::BlockResult;
using forest::ForestKind;
using forest::Problem;

// The cases 0 .. count - 1 that a tree's in-bag bits leave out of its bag,
// in case order, into `cases`; returns how many.
int outOfBagCases(const std::uint32_t *bag, int count, int *cases) {
    int nOob = 0;
    for (int n = 0; n < count; ++n)
        if (!forest::inBagBit(bag, n)) cases[nOob++] = n;
    return nOob;
}

template <typename T>
T *scratch(long count) {
    return reinterpret_cast<T *>(context::transientAlloc(count > 0 ? count : 1, static_cast<int>(sizeof(T))));
}

// Sums `from` into `into` entry by entry (into grows to from's size first).
template <typename T>
void addInto(std::vector<T> &into, const std::vector<T> &from) {
    if (into.size() < from.size()) into.resize(from.size(), T{});
    for (std::size_t i = 0; i < from.size(); ++i) into[i] += from[i];
}

// The node count of the largest tree in the blocks: the routers' and level
// tables' memory is taken once for it.
int largestTree(const std::vector<const BlockResult *> &blocks) {
    int largest = 1;
    for (const BlockResult *b : blocks)
        for (const int nodes : b->nodeCount) largest = std::max(largest, nodes);
    return largest;
}

// Tree t's pool of level sets in block b, the trees taken in order with
// `setAt` the words of the trees before t (advanced past t); null for a
// block without level sets.
const std::uint32_t *treeLevelSets(const BlockResult &b, int t, long &setAt) {
    if (b.levelSetWords.empty()) return nullptr;
    const std::uint32_t *sets = b.levelSets.data() + setAt;
    setAt += b.levelSetWords[static_cast<std::size_t>(t)];
    return sets;
}

// The trees of the blocks in forest order.
struct TreeAt {
    const BlockResult *block;
    int tree;                            // within the block
    long node;                           // its first node within the block
    const std::uint32_t *levelSets;      // its pool of level sets, or null
};

template <typename Visit>
void forEachTree(const std::vector<const BlockResult *> &blocks, Visit visit) {
    for (const BlockResult *b : blocks) {
        long node = 0;
        long setAt = 0;
        for (int t = 0; t < b->ntree; ++t) {
            const std::uint32_t *sets = treeLevelSets(*b, t, setAt);
            visit(TreeAt{b, t, node, sets});
            node += b->nodeCount[static_cast<std::size_t>(t)];
        }
    }
}

// Trees routed at once: as many as the threads, within a budget of memory
// for their per-case results (`bytesPerTree` each).
int groupSize(int threads, long bytesPerTree) {
    constexpr long kGroupBytes = 64L << 20;
    const long fit = bytesPerTree > 0 ? kGroupBytes / bytesPerTree : threads;
    return static_cast<int>(std::max(1L, std::min(static_cast<long>(threads), fit)));
}

// Parts per tree of a group's routing: about two tasks per thread.
int partsPerTree(int threads, int group) { return std::max(1, (2 * threads + group - 1) / group); }

// Positions part of `parts` of count entries: [first, end).
inline void partRange(int count, int part, int parts, int &first, int &end) {
    first = static_cast<int>(static_cast<long>(count) * part / parts);
    end = static_cast<int>(static_cast<long>(count) * (part + 1) / parts);
}

// Runs task(i, thread) for i < count, on the team when there is one.
template <typename F>
void runRouting(parallel::Team *team, int count, F &task) {
    if (team != nullptr && team->size() > 1) team->forEach(count, task);
    else
        for (int i = 0; i < count; ++i) task(i, 0);
}

// ---- routing through packed trees

// Cases routed through a packed tree side by side: each pass moves every
// case still on its way one level down, so that the memory reads of
// several cases are in flight at once instead of each node's read waiting
// for the one above it. A case that reaches its terminal node hands its lane
// to the next case. The decisions are the per-case ones:
// value <= threshold goes left (a NaN right), and a factor's split is
// decided by `goesLeft(k, values)`. leaf(n, k) receives case n's 0-based
// terminal node.
constexpr int kLanes = 16;

template <typename GoesLeft, typename Leaf>
void routeSideBySide(const double *x, int nVar, const regression::PackedNode *packed, const int *cases, int count,
                     GoesLeft goesLeft, Leaf leaf) {
    int node[kLanes];
    int caseOf[kLanes];
    const double *values[kLanes];
    int lanes = 0;
    int next = 0;  // the next case to start
    auto start = [&](int l) {
        const int n = cases[next++];
        caseOf[l] = n;
        values[l] = x + static_cast<long>(n) * nVar;
        node[l] = 0;
    };
    while (lanes < kLanes && next < count) start(lanes++);
    while (lanes > 0) {
        for (int l = 0; l < lanes;) {
            const regression::PackedNode &at = packed[node[l]];
            if (at.var >= 0) {
                node[l] = at.next + (values[l][at.var] <= at.split ? 0 : 1);
            } else if (at.var == regression::kPackedFactor) {
                node[l] = at.next + (goesLeft(node[l], values[l]) ? 0 : 1);
            } else {
                leaf(caseOf[l], node[l]);
                if (next < count) {
                    start(l);
                } else {
                    // The last lane takes this one's place and moves on in
                    // this pass.
                    --lanes;
                    node[l] = node[lanes];
                    caseOf[l] = caseOf[lanes];
                    values[l] = values[lanes];
                    continue;
                }
            }
            ++l;
        }
    }
}

// A classification tree packed as a regression tree is (see
// regression::PackedNode), when every split is numeric and its daughters are
// adjacent; false otherwise, and the tree is routed by its TreeRouter.
bool packClassificationTree(const model::ClassificationTree &tree, const int *levelCount,
                            regression::PackedNode *packed, long room) {
    if (tree.nodeCount > room) return false;
    for (int k = 0; k < tree.nodeCount; ++k) {
        if (tree.nodeState[k] == model::kTerminal) {
            packed[k] = regression::PackedNode{0.0, regression::kPackedTerminal, k};
            continue;
        }
        const int left = tree.childPair[2L * k] - 1;
        if (tree.childPair[2L * k + 1] - 1 != left + 1 || left < 0 || left + 1 >= tree.nodeCount) return false;
        const int m = tree.splitVar[k] - 1;
        if (levelCount[m] != 1) return false;
        packed[k] = regression::PackedNode{tree.splitPoint[k], m, left};
    }
    return true;
}

// ---- classes chosen on the team

// Parts of a run over the cases: about four per thread, none of fewer
// than 4096 cases; one on one thread.
int caseParts(int threads, int count) {
    return threads <= 1 ? 1 : std::max(1, std::min(4 * threads, count / 4096));
}

// Chooses the class of every case n < count that skip(n) does not skip, in
// case order, as model::chooseClass chooses it with its ties drawn from
// `stream`, which ends where that loop would leave it. The parts of the
// cases run on the team: each first counts the draws its cases take (a
// number their votes fix), then draws from the stream moved on past the
// draws of the parts before it. `afterChoice(part, n)` runs after case n's
// choice, on the part's thread.
template <typename Votes, typename DivisorOf, typename Skip, typename After>
void chooseClassesOnTeam(parallel::Team *team, int threads, int count, int nClass, const Votes *votes,
                         DivisorOf divisorOf, Skip skip, const double *cutoff, int *chosen,
                         rcompat::LecuyerState &stream, After afterChoice) {
    const int parts = caseParts(threads, count);
    if (parts == 1) {
        // One part draws straight from the stream: no count is needed.
        for (int n = 0; n < count; ++n) {
            if (skip(n)) continue;
            model::chooseClass(votes + static_cast<long>(n) * nClass, nClass, divisorOf(n), cutoff, chosen[n],
                               [&stream] { return rcompat::lecuyerUniform(stream); });
            afterChoice(0, n);
        }
        return;
    }
    long *draws = scratch<long>(parts);
    auto *starts = scratch<rcompat::LecuyerState>(parts + 1);
    auto countDraws = [&](int part, int) {
        int first, end;
        partRange(count, part, parts, first, end);
        long taken = 0;
        for (int n = first; n < end; ++n) {
            if (skip(n)) continue;
            int unused = 0;
            model::chooseClass(votes + static_cast<long>(n) * nClass, nClass, divisorOf(n), cutoff, unused, [&taken] {
                ++taken;
                return 0.0;
            });
        }
        draws[part] = taken;
    };
    runRouting(team, parts, countDraws);
    starts[0] = stream;
    for (int part = 0; part < parts; ++part)
        starts[part + 1] = rcompat::lecuyerAdvanced(starts[part], static_cast<std::uint64_t>(draws[part]));
    auto choose = [&](int part, int) {
        int first, end;
        partRange(count, part, parts, first, end);
        rcompat::LecuyerState own = starts[part];
        for (int n = first; n < end; ++n) {
            if (skip(n)) continue;
            model::chooseClass(votes + static_cast<long>(n) * nClass, nClass, divisorOf(n), cutoff, chosen[n],
                               [&own] { return rcompat::lecuyerUniform(own); });
            afterChoice(part, n);
        }
    };
    runRouting(team, parts, choose);
    stream = starts[parts];
}

// ---- regression replay

struct RegressionReplay {
    const Problem *problem;
    const std::vector<const BlockResult *> *blocks;
    CombinedForest *out;
    parallel::Team *team;  // null: one thread
};

void replayRegression(RegressionReplay &r) {
    const forest::RegressionProblem &p = r.problem->regression;
    CombinedForest &out = *r.out;
    const int nCase = p.nCase;
    const int nVar = p.nVar;
    const int nTest = p.hasTest != 0 ? p.nTest : 0;
    const int threads = r.team != nullptr ? r.team->size() : 1;
    const int largest = largestTree(*r.blocks);
    const long packedBytes = static_cast<long>(sizeof(regression::PackedNode)) * largest;
    const int group = groupSize(threads, 12L * nCase + 8L * nTest + packedBytes);
    const int parts = partsPerTree(threads, group);
    // Per tree of a group: its predictions, its out-of-bag cases and their
    // count, its test predictions, its level table, its packed nodes (with
    // whether it could be packed).
    auto *packed = scratch<regression::PackedNode>(static_cast<long>(group) * largest);
    int *isPacked = scratch<int>(group);
    double *treePred = scratch<double>(static_cast<long>(group) * nCase);
    int *oobCases = scratch<int>(static_cast<long>(group) * nCase);
    int *oobCount = scratch<int>(group);
    double *testTreePred = scratch<double>(static_cast<long>(group) * nTest);
    auto *trees = scratch<model::RegressionTree>(group);
    auto *bags = scratch<const std::uint32_t *>(group);
    auto *levelSets = scratch<const std::uint32_t *>(group);
    auto *tables = scratch<model::LevelTable>(group);
    int **tableMemory = scratch<int *>(group);
    for (int g = 0; g < group; ++g) {
        tables[g] = model::LevelTable{};
        tableMemory[g] = model::levelTableMemory(p.maxLevels, largest);
    }
    int *everyCase = scratch<int>(nTest);
    for (int i = 0; i < nTest; ++i) everyCase[i] = i;
    double *residual = scratch<double>(nCase);
    const regression::OutOfBagState state{.y = p.y, .nCase = nCase, .biasCorr = p.biasCorr != 0,
                                          .yTest = p.testLabelled != 0 ? p.yTest : nullptr, .nTest = nTest,
                                          .testLabelled = p.testLabelled != 0, .oobPred = out.oobPred.data(),
                                          .oobCount = out.oobCount.data(), .testPred = out.testPred.data(),
                                          .biasCoef = out.biasCoef.data()};
    const int words = forest::inBagWords(nCase);
    int members = 0;  // trees in the group so far
    int j = 0;        // trees replayed so far

    // Each tree's level table and out-of-bag list, one task per tree.
    auto prepare = [&](int g, int) {
        const model::RegressionTree &tree = trees[g];
        tables[g].build(tree.nodeState, tree.splitPoint, tree.splitVar, tree.nodeCount, p.levelCount,
                        p.maxLevels, tableMemory[g], levelSets[g]);
        isPacked[g] = regression::packTree(tree, p.levelCount, packed + static_cast<long>(g) * largest, largest) ? 1 : 0;
        int *cases = oobCases + static_cast<long>(g) * nCase;
        oobCount[g] = outOfBagCases(bags[g], nCase, cases);
    };
    // Cases of tree g through the tree, their predictions into prediction.
    auto routeThrough = [&](int g, const double *x, const int *cases, int count, double *prediction) {
        const model::RegressionTree &tree = trees[g];
        if (isPacked[g] == 0) {
            regression::routeCases(x, nVar, tree, p.levelCount, tables[g], cases, count, prediction, nullptr);
            return;
        }
        const model::LevelTable &table = tables[g];
        routeSideBySide(
            x, nVar, packed + static_cast<long>(g) * largest, cases, count,
            [&](int k, const double *values) {
                return model::caseGoesLeft(values, k, tree.splitPoint, tree.splitVar, p.levelCount, table);
            },
            [&](int n, int k) { prediction[n] = tree.nodeValue[k]; });
    };
    // Part of a tree's out-of-bag cases, or of its test cases.
    auto route = [&](int task, int) {
        const int g = task / (2 * parts);
        const int part = task % (2 * parts);
        int first, end;
        if (part < parts) {
            partRange(oobCount[g], part, parts, first, end);
            routeThrough(g, p.x, oobCases + static_cast<long>(g) * nCase + first, end - first,
                         treePred + static_cast<long>(g) * nCase);
        } else if (nTest > 0) {
            partRange(nTest, part - parts, parts, first, end);
            routeThrough(g, p.xTest, everyCase + first, end - first, testTreePred + static_cast<long>(g) * nTest);
        }
    };
    // The group's trees added in forest order.
    auto flush = [&] {
        runRouting(r.team, members, prepare);
        runRouting(r.team, members * 2 * parts, route);
        for (int g = 0; g < members; ++g, ++j) {
            const std::uint32_t *bag = bags[g];
            double treeErr = 0.0;
            const double mse = regression::addOutOfBagTree(
                state, [bag](int n) { return forest::inBagBit(bag, n); }, treePred + static_cast<long>(g) * nCase,
                residual, treeErr);
            double testErr = 0.0;
            if (nTest > 0) testErr = regression::addTestTree(state, j, testTreePred + static_cast<long>(g) * nTest);
            out.oobMse[static_cast<std::size_t>(j)] = mse;
            if (p.testLabelled != 0) out.testMse[static_cast<std::size_t>(j)] = testErr;
            tables[g].release();
        }
        members = 0;
    };
    forEachTree(*r.blocks, [&](const TreeAt &at) {
        const BlockResult *b = at.block;
        const long node = at.node;
        trees[members] = model::RegressionTree{b->leftChild.data() + node,  b->rightChild.data() + node,
                                               b->nodeState.data() + node,  b->splitPoint.data() + node,
                                               b->nodeValue.data() + node,  b->splitVar.data() + node,
                                               b->nodeCount[static_cast<std::size_t>(at.tree)]};
        bags[members] = b->inBag.data() + static_cast<long>(at.tree) * words;
        levelSets[members] = at.levelSets;
        if (++members == group) flush();
    });
    if (members > 0) flush();
    regression::correctBias(state);
}

// ---- classification replay

struct ClassificationReplay {
    const Problem *problem;
    const std::vector<const BlockResult *> *blocks;
    CombinedForest *out;
    parallel::Team *team;  // null: one thread
};

void replayClassification(ClassificationReplay &r) {
    const forest::ClassificationProblem &p = r.problem->classification;
    CombinedForest &out = *r.out;
    const bool synthetic = p.options.addSyntheticClass;
    const int nReal = p.nRealCase;
    const int nCase = synthetic ? 2 * nReal : nReal;
    const int nVar = p.nVar;
    const int nClass = p.nClass == 1 ? 2 : p.nClass;
    const int nTest = p.hasTest != 0 ? p.nTest : 0;
    const bool testLabelled = p.testLabelled != 0;
    const int threads = r.team != nullptr ? r.team->size() : 1;
    // The training cases are routed only when their votes count, and then
    // only a tree's out-of-bag cases.
    const int nRouted = synthetic ? 0 : nCase;
    const int largest = largestTree(*r.blocks);
    const long nodeBytes = static_cast<long>(sizeof(regression::PackedNode) + sizeof(model::RouterNode)) + 1;
    const int group = groupSize(threads, 8L * nRouted + 4L * nTest + nodeBytes * largest);
    const int parts = partsPerTree(threads, group);
    // Per tree of a group: the classes of its training and test cases, its
    // out-of-bag cases and their count, its packed nodes (with whether it
    // could be packed), else its router over memory of its own (built on
    // whichever thread prepares the tree, so never from the heap).
    int *treeClass = scratch<int>(static_cast<long>(group) * nRouted);
    int *oobCases = scratch<int>(static_cast<long>(group) * nRouted);
    int *oobCountOf = scratch<int>(group);
    int *testTreeClass = scratch<int>(static_cast<long>(group) * nTest);
    auto *packed = scratch<regression::PackedNode>(static_cast<long>(group) * largest);
    int *isPacked = scratch<int>(group);
    auto *routers = scratch<model::TreeRouter>(group);
    auto *routerMemory = scratch<model::RouterMemory>(group);
    for (int g = 0; g < group; ++g) {
        routers[g] = model::TreeRouter{};
        routerMemory[g] = model::routerMemory(largest);
    }
    int *everyCase = scratch<int>(nTest);
    for (int i = 0; i < nTest; ++i) everyCase[i] = i;
    auto *trees = scratch<model::ClassificationTree>(group);
    auto *bags = scratch<const std::uint32_t *>(group);
    int *oobWrong = scratch<int>(nCase);
    int *classCaseCount = scratch<int>(nClass);
    int *testClassCount = scratch<int>(nClass);
    if (testLabelled)
        for (int n = 0; n < nTest; ++n) testClassCount[p.testLabel[n] - 1] += 1;
    const classification::VoteState votes{
        .nCase = nCase, .nClass = nClass, .classLabel = p.classLabel, .cutoff = p.cutoff,
        .oobVotes = out.oobVotes.data(), .oobCount = out.oobCount.data(), .oobClass = out.oobClass.data(),
        .oobWrong = oobWrong, .classCaseCount = classCaseCount, .nTest = nTest, .testLabelled = testLabelled,
        .testLabel = p.testLabel, .testClassCount = testClassCount, .testVotes = out.testVotes.data(),
        .testClass = out.testClass.data()};
    int *oobVotes = out.oobVotes.data();
    int *oobCount = out.oobCount.data();
    const int words = forest::inBagWords(nCase);
    int members = 0;  // trees in the group so far
    int j = 0;        // trees replayed so far

    // A tree's votes added and the classes and rates of the forest so far,
    // as classification::addTestVotes and addOutOfBagVotes with outOfBagRates
    // make them, on the team. The error counts are whole numbers, so their
    // sums over parts are exact.
    rcompat::LecuyerState &ties = context::currentContext->stream;
    // Per part: cases counted, then cases and errors per class, each part
    // on cache lines of its own.
    const int countWidth = (2 * nClass + 1 + 15) / 16 * 16;
    int *partCounts = scratch<int>(static_cast<long>(caseParts(threads, std::max(nCase, nTest))) * countWidth);
    auto clearCounts = [&](int count) {
        std::fill(partCounts, partCounts + static_cast<long>(caseParts(threads, count)) * countWidth, 0);
    };
    long *classSums = scratch<long>(2L * nClass);  // cases, then errors, per class
    auto rates = [&](int count, double *rate, bool byCountedCases) {
        const int parts = caseParts(threads, count);
        long counted = 0, allWrong = 0;
        std::fill(classSums, classSums + 2L * nClass, 0L);
        for (int part = 0; part < parts; ++part) {
            const int *c = partCounts + static_cast<long>(part) * countWidth;
            counted += c[0];
            for (int k = 0; k < 2 * nClass; ++k) classSums[k] += c[1 + k];
        }
        for (int k = 0; k < nClass; ++k) allWrong += classSums[nClass + k];
        rate[0] = static_cast<double>(allWrong) / static_cast<double>(byCountedCases ? counted : count);
        for (int k = 0; k < nClass; ++k)
            rate[k + 1] = static_cast<double>(classSums[nClass + k]) /
                          static_cast<double>(byCountedCases ? classSums[k] : testClassCount[k]);
    };
    auto addTestTree = [&](const int *testTreeClassOf, int treesDone, double *testRate) {
        double *testVotes = out.testVotes.data();
        int *testClass = out.testClass.data();
        const int parts = caseParts(threads, nTest);
        // A tree class outside 1 .. nClass casts no vote.
        auto addVotes = [&](int part, int) {
            int first, end;
            partRange(nTest, part, parts, first, end);
            for (int n = first; n < end; ++n) {
                const int c = testTreeClassOf[n];
                if (c >= 1 && c <= nClass) testVotes[(c - 1) + static_cast<long>(n) * nClass] += 1.0;
            }
        };
        runRouting(r.team, parts, addVotes);
        clearCounts(nTest);
        const double divisor = static_cast<double>(treesDone);
        chooseClassesOnTeam(
            r.team, threads, nTest, nClass, testVotes, [divisor](int) { return divisor; }, [](int) { return false; },
            p.cutoff, testClass, ties, [&](int part, int n) {
                if (!testLabelled || testClass[n] == p.testLabel[n]) return;
                partCounts[static_cast<long>(part) * countWidth + 1 + nClass + p.testLabel[n] - 1] += 1;
            });
        if (testLabelled) rates(nTest, testRate, false);
    };
    auto addOutOfBagTree = [&](const std::uint32_t *bag, const int *treeClassOf, double *oobRate) {
        const int parts = caseParts(threads, nCase);
        auto addVotes = [&](int part, int) {
            int first, end;
            partRange(nCase, part, parts, first, end);
            for (int n = first; n < end; ++n) {
                if (forest::inBagBit(bag, n)) continue;
                const int c = treeClassOf[n];
                if (c >= 1 && c <= nClass) oobVotes[(c - 1) + static_cast<long>(n) * nClass] += 1;
                oobCount[n] += 1;
            }
        };
        runRouting(r.team, parts, addVotes);
        clearCounts(nCase);
        chooseClassesOnTeam(
            r.team, threads, nCase, nClass, oobVotes, [&](int n) { return static_cast<double>(oobCount[n]); },
            [&](int n) { return oobCount[n] == 0; }, p.cutoff, out.oobClass.data(), ties, [&](int part, int n) {
                int *c = partCounts + static_cast<long>(part) * countWidth;
                const int label = p.classLabel[n];
                c[0] += 1;
                c[label] += 1;
                if (out.oobClass[n] != label) c[nClass + label] += 1;
            });
        rates(nCase, oobRate, true);
    };
    // Each tree's packed nodes or router, and its out-of-bag list, one task
    // per tree.
    auto prepare = [&](int g, int) {
        const model::ClassificationTree &tree = trees[g];
        isPacked[g] = packClassificationTree(tree, p.levelCount, packed + static_cast<long>(g) * largest, largest) ? 1 : 0;
        if (isPacked[g] == 0)
            routers[g].build(tree.nodeState, tree.splitPoint, tree.splitVar, tree.childPair, tree.childPair + 1, 2,
                             tree.nodeCount, p.levelCount, p.maxLevels, routerMemory[g], tree.factors);
        if (nRouted == 0) return;
        int *cases = oobCases + static_cast<long>(g) * nRouted;
        oobCountOf[g] = outOfBagCases(bags[g], nRouted, cases);
    };
    // Cases of tree g through the tree, their classes into treeClassOf.
    auto routeThrough = [&](int g, const double *x, const int *cases, int count, int *treeClassOf) {
        const model::ClassificationTree &tree = trees[g];
        if (isPacked[g] == 0) {
            for (int i = 0; i < count; ++i) {
                const int n = cases[i];
                treeClassOf[n] = tree.nodeClass[routers[g].route(x + static_cast<long>(n) * nVar)];
            }
            return;
        }
        // Packed trees split on numeric variables only.
        routeSideBySide(
            x, nVar, packed + static_cast<long>(g) * largest, cases, count, [](int, const double *) { return false; },
            [&](int n, int k) { treeClassOf[n] = tree.nodeClass[k]; });
    };
    // Part of a tree's out-of-bag cases, or of its test cases.
    auto route = [&](int task, int) {
        const int g = task / (2 * parts);
        const int part = task % (2 * parts);
        int first, end;
        if (part < parts) {
            if (nRouted == 0) return;
            partRange(oobCountOf[g], part, parts, first, end);
            routeThrough(g, p.x, oobCases + static_cast<long>(g) * nRouted + first, end - first,
                         treeClass + static_cast<long>(g) * nRouted);
        } else if (nTest > 0) {
            partRange(nTest, part - parts, parts, first, end);
            routeThrough(g, p.xTest, everyCase + first, end - first, testTreeClass + static_cast<long>(g) * nTest);
        }
    };
    // The group's trees added in forest order.
    auto flush = [&] {
        runRouting(r.team, members, prepare);
        runRouting(r.team, members * 2 * parts, route);
        for (int g = 0; g < members; ++g) routers[g].release();
        for (int g = 0; g < members; ++g, ++j) {
            double *testRates = testLabelled ? out.testErrorRate.data() + static_cast<long>(j) * (nClass + 1) : nullptr;
            if (nTest > 0) addTestTree(testTreeClass + static_cast<long>(g) * nTest, j + 1, testRates);
            if (synthetic) continue;  // the votes of a tree's synthetic cases were not kept
            addOutOfBagTree(bags[g], treeClass + static_cast<long>(g) * nCase,
                            out.oobErrorRate.data() + static_cast<long>(j) * (nClass + 1));
        }
        members = 0;
    };
    for (const BlockResult *b : *r.blocks) {
        long node = 0;
        long setAt = 0;
        for (int t = 0; t < b->ntree; ++t) {
            const int nodes = b->nodeCount[static_cast<std::size_t>(t)];
            trees[members] = model::ClassificationTree{
                b->childPair.data() + 2 * node, b->nodeState.data() + node, b->splitPoint.data() + node,
                b->splitVar.data() + node,      b->nodeClass.data() + node, nodes,
                model::FactorRouting{treeLevelSets(*b, t, setAt), nullptr, false}};
            bags[members] = b->inBag.data() + static_cast<long>(t) * words;
            node += nodes;
            if (++members == group) flush();
        }
        // In an unsupervised forest a block's end is a group's end: the
        // block's own votes are added there.
        if (synthetic && members > 0) flush();
        if (synthetic) {
            // The block's own votes and counts, added; the rates of the forest
            // so far at the block's last tree.
            for (std::size_t i = 0; i < b->oobVotes.size(); ++i) oobVotes[i] += b->oobVotes[i];
            for (int n = 0; n < nCase; ++n) oobCount[n] += b->oobCount[static_cast<std::size_t>(n)];
            classification::outOfBagRates(votes, out.oobErrorRate.data() + static_cast<long>(j - 1) * (nClass + 1));
            // Inside the first block the forest so far is that block alone:
            // its own run's rates are the forest's (their ties drawn from
            // the block's stream). Inside later blocks they are unknown.
            const long rows = static_cast<long>(nClass + 1) * (b->ntree - 1);
            if (b == r.blocks->front() && rows > 0 && static_cast<long>(b->oobErrorRate.size()) > rows)
                std::copy(b->oobErrorRate.begin(), b->oobErrorRate.begin() + rows, out.oobErrorRate.begin());
        }
    }
    if (members > 0) flush();
}

template <typename Replay, void (*body)(Replay &)>
void replayBody(void *replay) {
    body(*static_cast<Replay *>(replay));
}

template <typename Replay, void (*body)(Replay &)>
int runReplay(Replay &replay, std::int32_t tieSeed) {
    // The replay's own context: tie draws from the tie stream, scratch of its
    // own, no host service. Heap-held so that it is valid after a jump.
    auto *ctx = new (std::nothrow) context::ThreadContext;
    if (ctx == nullptr) return kCombineOutOfMemory;
    ctx->stream = rcompat::lecuyerSeeded(tieSeedOf(tieSeed));
    const int failure = context::runAbandonable(*ctx, replayBody<Replay, body>, &replay);
    ctx->reclaim();
    delete ctx;
    return failure == context::kNone ? kCombineOk : kCombineOutOfMemory;
}

long totalTrees(const std::vector<const BlockResult *> &blocks) {
    long total = 0;
    for (const BlockResult *b : blocks) total += b->ntree;
    return total;
}

// The sums over trees that the blocks keep, added block after block: the
// same for both kinds of forest.
struct BlockSums {
    std::vector<double> gain, impSum, impSumSq, localSum, proximity, proxTest;
    std::vector<int> pairCount;
};

BlockSums sumBlocks(const std::vector<const BlockResult *> &blocks, int nVar) {
    BlockSums s;
    s.gain.assign(static_cast<std::size_t>(nVar), 0.0);
    for (const BlockResult *b : blocks) {
        addInto(s.gain, b->gainSum);
        addInto(s.impSum, b->importanceSum);
        addInto(s.impSumSq, b->importanceSumSq);
        addInto(s.localSum, b->localImportanceSum);
        addInto(s.proximity, b->proximitySum);
        addInto(s.pairCount, b->oobPairCount);
        addInto(s.proxTest, b->proxTestSum);
    }
    return s;
}

// The proximities of the blocks' trees folded into the sums (blocks that
// hold counts of their own are already in them), then handed to the
// forest. Returns a CombineStatus.
int foldProximities(const Problem &problem, const std::vector<const BlockResult *> &blocks, int threads,
                    BlockSums &sums, CombinedForest &out) {
    const int folded = foldTreeProximities(problem, blocks, threads, sums.proximity, sums.pairCount, sums.proxTest,
                                           &out.foldedProximity);
    if (folded != kCombineOk) return folded;
    out.proximity = std::move(sums.proximity);
    out.proxTest = std::move(sums.proxTest);
    return kCombineOk;
}

// The routing team of a replay: its workers start here, outside the
// replay's abandonable frames, and end when the combination returns.
struct RoutingTeam {
    explicit RoutingTeam(int threads)
        : team(std::min(threads, parallel::kMaxThreads) - 1, parallel::runInWorkerContext) {}
    parallel::Team *get() { return team.size() > 1 ? &team : nullptr; }
    parallel::Team team;
};

int combineRegression(const Problem &problem, const std::vector<const BlockResult *> &blocks, std::int32_t tieSeed,
                      CombinedForest &out, int threads) {
    const forest::RegressionProblem &p = problem.regression;
    const int nCase = p.nCase;
    const int nVar = p.nVar;
    const int nTest = p.hasTest != 0 ? p.nTest : 0;
    const int ntree = static_cast<int>(totalTrees(blocks));
    const bool doImportance = p.importance.doImportance;
    const bool doLocal = doImportance && p.importance.doLocalImportance;
    out.ntree = ntree;
    out.oobPred.assign(static_cast<std::size_t>(nCase), 0.0);
    out.oobCount.assign(static_cast<std::size_t>(nCase), 0);
    out.oobMse.assign(static_cast<std::size_t>(ntree), 0.0);
    out.testPred.assign(static_cast<std::size_t>(nTest), 0.0);
    out.testMse.assign(p.testLabelled != 0 ? static_cast<std::size_t>(ntree) : 0, 0.0);
    out.biasCoef.assign(2, 0.0);
    RoutingTeam team(threads);
    RegressionReplay replay{&problem, &blocks, &out, team.get()};
    const int status = runReplay<RegressionReplay, replayRegression>(replay, tieSeed);
    if (status != kCombineOk) return status;

    // Sums over trees, block after block, finished as one run over them.
    BlockSums sums = sumBlocks(blocks, nVar);
    out.importance.assign(static_cast<std::size_t>(doImportance ? 2 * nVar : nVar), 0.0);
    std::copy(sums.gain.begin(), sums.gain.end(), out.importance.begin() + (doImportance ? nVar : 0));
    if (doImportance) {
        std::copy(sums.impSum.begin(), sums.impSum.end(), out.importance.begin());
        out.importanceSD = std::move(sums.impSumSq);
        out.localImportance = std::move(sums.localSum);
    } else {
        out.importanceSD.assign(static_cast<std::size_t>(nVar), 0.0);
    }
    const bool doProximity = p.doProximity != 0;
    if (doProximity) {
        const int folded = foldProximities(problem, blocks, threads, sums, out);
        if (folded != kCombineOk) return folded;
    }
    regression::finishSums(regression::ForestSums{
        .nCase = nCase, .nVar = nVar, .ntree = ntree, .doImportance = doImportance, .doLocalImportance = doLocal,
        .importance = out.importance.data(), .importanceSD = out.importanceSD.data(),
        .localImportance = out.localImportance.data(), .oobCount = out.oobCount.data(),
        .proximity = doProximity && !out.foldedProximity.held ? out.proximity.data() : nullptr,
        .oobPairCount = doProximity && p.oobProx != 0 ? sums.pairCount.data() : nullptr,
        .proxTest = doProximity ? out.proxTest.data() : nullptr,
        .proxTestCells = static_cast<long>(out.proxTest.size())});
    const BlockResult *last = blocks.back();
    out.lastGroupCode = last->lastGroupCode;
    out.lastPermutedX = last->lastPermutedX;
    return kCombineOk;
}

int combineClassification(const Problem &problem, const std::vector<const BlockResult *> &blocks,
                          std::int32_t tieSeed, CombinedForest &out, int threads) {
    const forest::ClassificationProblem &p = problem.classification;
    const bool synthetic = p.options.addSyntheticClass;
    const bool doImportance = p.options.doImportance;
    const bool doLocal = doImportance && p.options.doLocalImportance;
    const int nReal = p.nRealCase;
    const int nCase = synthetic ? 2 * nReal : nReal;
    const int nVar = p.nVar;
    const int nClass = p.nClass == 1 ? 2 : p.nClass;
    const int nTest = p.hasTest != 0 ? p.nTest : 0;
    const int ntree = static_cast<int>(totalTrees(blocks));
    out.ntree = ntree;
    out.oobVotes.assign(static_cast<std::size_t>(nClass) * nCase, 0);
    out.oobCount.assign(static_cast<std::size_t>(nCase), 0);
    out.oobClass.assign(static_cast<std::size_t>(nCase), 0);
    // Within a block of an unsupervised forest no rate is known: NaN.
    out.oobErrorRate.assign(static_cast<std::size_t>(nClass + 1) * ntree,
                            synthetic ? std::numeric_limits<double>::quiet_NaN() : 0.0);
    out.testVotes.assign(static_cast<std::size_t>(nClass) * nTest, 0.0);
    out.testClass.assign(static_cast<std::size_t>(nTest), 0);
    out.testErrorRate.assign(p.testLabelled != 0 ? static_cast<std::size_t>(nClass + 1) * ntree : 0, 0.0);
    RoutingTeam team(threads);
    ClassificationReplay replay{&problem, &blocks, &out, team.get()};
    const int status = runReplay<ClassificationReplay, replayClassification>(replay, tieSeed);
    if (status != kCombineOk) return status;

    BlockSums sums = sumBlocks(blocks, nVar);
    if (doImportance) {
        out.importance.assign(static_cast<std::size_t>(nVar) * (nClass + 2), 0.0);
        std::copy(sums.impSum.begin(), sums.impSum.end(), out.importance.begin());
        out.importanceSD = std::move(sums.impSumSq);
        out.localImportance = std::move(sums.localSum);
    } else {
        out.importance.assign(static_cast<std::size_t>(nVar), 0.0);
    }
    const bool doProximity = p.options.doProximity;
    if (doProximity) {
        const int folded = foldProximities(problem, blocks, threads, sums, out);
        if (folded != kCombineOk) return folded;
    }
    classification::finishSums(classification::ForestSums{
        .nCase = nCase, .nRealCase = nReal, .nVar = nVar, .nClass = nClass, .ntree = ntree,
        .doImportance = doImportance, .doLocalImportance = doLocal, .gainSum = sums.gain.data(),
        .importance = out.importance.data(), .importanceSD = out.importanceSD.data(),
        .localImportance = out.localImportance.data(), .oobCount = out.oobCount.data(),
        .proximity = doProximity && !out.foldedProximity.held ? out.proximity.data() : nullptr,
        .oobPairCount = doProximity && p.options.oobProx ? sums.pairCount.data() : nullptr,
        .proxTest = doProximity ? out.proxTest.data() : nullptr,
        .proxTestCells = static_cast<long>(out.proxTest.size())});
    const BlockResult *last = blocks.back();
    out.lastGroupCode = last->lastGroupCode;
    out.lastPermutedX = last->lastPermutedX;
    return kCombineOk;
}

}  // namespace

std::int32_t tieSeedOf(std::int32_t seed) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(seed) ^ 1592619317U);
}

namespace {

// Every array the combination reads has the size the settings give it.
bool hasTheShapesItsSettingsGive(const Problem &problem, const BlockResult &b) {
    auto is = [](std::size_t size, long expected) { return static_cast<long>(size) == expected; };
    const long n = b.nCase, real = b.nRealCase, p = b.nVar, m = b.nTest, words = forest::inBagWords(b.nCase);
    // The per-case running outputs are read only from unsupervised blocks;
    // other blocks may have given them back.
    const bool synthetic = b.kind == ForestKind::classification && b.nCase != b.nRealCase;
    const auto running = [&](std::size_t size, long expected) { return is(size, expected) || (!synthetic && size == 0); };
    if (!is(b.nodeCount.size(), b.ntree) || !is(b.inBag.size(), words * b.ntree) || !is(b.gainSum.size(), p) ||
        !running(b.oobCount.size(), n))
        return false;
    bool importance, local, proximity, oobProx, keepLast;
    long impRows;
    if (problem.kind == ForestKind::regression) {
        const forest::RegressionProblem &r = problem.regression;
        importance = r.importance.doImportance;
        local = importance && r.importance.doLocalImportance;
        proximity = r.doProximity != 0;
        oobProx = proximity && r.oobProx != 0;
        keepLast = importance && r.keepLastPermutation != 0;
        impRows = p;
        if (!is(b.nodeValue.size(), static_cast<long>(b.nodeState.size()))) return false;
    } else {
        const forest::ClassificationProblem &c = problem.classification;
        importance = c.options.doImportance;
        local = importance && c.options.doLocalImportance;
        proximity = c.options.doProximity;
        oobProx = proximity && c.options.oobProx;
        keepLast = importance && c.options.keepLastPermutation;
        impRows = p * (b.nClass + 1);
        if (!running(b.oobVotes.size(), static_cast<long>(b.nClass) * n)) return false;
    }
    // Blocks grown apart hold no proximity counts; their trees give them.
    const bool heldNone = b.proximitySum.empty() && b.oobPairCount.empty() && b.proxTestSum.empty();
    return (!importance || (is(b.importanceSum.size(), impRows) && is(b.importanceSumSq.size(), impRows))) &&
           (!local || is(b.localImportanceSum.size(), p * n)) && (!proximity || is(b.proximitySum.size(), real * real) || heldNone) &&
           (!oobProx || is(b.oobPairCount.size(), real * real) || heldNone) &&
           (!proximity || m == 0 || is(b.proxTestSum.size(), m * (m + real)) || heldNone) &&
           (!keepLast || (is(b.lastGroupCode.size(), n * p) && is(b.lastPermutedX.size(), n * p)));
}

}  // namespace

int checkCombinable(const Problem &problem, const std::vector<const BlockResult *> &blocks) {
    if (blocks.empty()) return kCombineNothing;
    const bool regression = problem.kind == ForestKind::regression;
    const int nVar = regression ? problem.regression.nVar : problem.classification.nVar;
    const int nCase = regression ? problem.regression.nCase
                                 : (problem.classification.options.addSyntheticClass ? 2 : 1) * problem.classification.nRealCase;
    const int nClass = regression ? 0 : (problem.classification.nClass == 1 ? 2 : problem.classification.nClass);
    const int hasTest = regression ? problem.regression.hasTest : problem.classification.hasTest;
    const int nTest = hasTest != 0 ? (regression ? problem.regression.nTest : problem.classification.nTest) : 0;
    const std::uint64_t fingerprint = dataFingerprint(problem);
    // The combine routines are not told the factor splits: every block must
    // have been grown with those of the first.
    Problem recorded = problem;
    recorded.factors.mode = forest::recordedFactorSplits(problem, blocks.front()->settings);
    const std::vector<int> settings = forest::settingsOf(recorded);
    for (const BlockResult *b : blocks) {
        if (b->kind != problem.kind) return kCombineKindDiffers;
        if (b->nCase != nCase) return kCombineCasesDiffer;
        if (b->nVar != nVar) return kCombineVariablesDiffer;
        if (b->nClass != nClass) return kCombineClassesDiffer;
        if (b->nTest != nTest) return kCombineTestDiffers;
        if (b->levelCount.size() != static_cast<std::size_t>(nVar)) return kCombineLevelsDiffer;
        const int *levels = regression ? problem.regression.levelCount : problem.classification.levelCount;
        for (int v = 0; v < nVar; ++v)
            if (b->levelCount[static_cast<std::size_t>(v)] != levels[v]) return kCombineLevelsDiffer;
        if (b->settings != settings) return kCombineSettingsDiffer;
        if (b->dataFingerprint != fingerprint) return kCombineDataDiffers;
        if (!hasTheShapesItsSettingsGive(problem, *b)) return kCombineDamaged;
    }
    // Each stream once. Single-stream runs (block index -1) carry no stream
    // of their own to compare.
    std::vector<std::pair<std::int32_t, int>> streams;
    for (const BlockResult *b : blocks)
        if (b->blockIndex >= 0) streams.emplace_back(b->seed, b->blockIndex);
    std::sort(streams.begin(), streams.end());
    if (std::adjacent_find(streams.begin(), streams.end()) != streams.end()) return kCombineRepeatedBlock;
    return kCombineOk;
}

int combineBlocks(const Problem &problem, const std::vector<const BlockResult *> &blocks, std::int32_t tieSeed,
                  CombinedForest &out, int threads) {
    try {
        return problem.kind == ForestKind::regression ? combineRegression(problem, blocks, tieSeed, out, threads)
                                                      : combineClassification(problem, blocks, tieSeed, out, threads);
    } catch (const std::bad_alloc &) {
        out = CombinedForest{};
        return kCombineOutOfMemory;
    }
}

}  // namespace thornbeck::combine
