// The block runner's memory figures (see memory_budget.h), and what the
// system can still give, read from /proc and the memory cgroups (version 1
// and 2) the process is in. Where those files are missing (another system)
// the system's memory is unknown and a run has no budget unless its host
// sets one.
#include "blocks/memory_budget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "classification/forest_training.h"
#include "regression/forest_training.h"
#include "regression/regression.h"

namespace thornbeck::blocks {
namespace {

using forest::ForestKind;

template <typename T>
double held(const std::vector<T> &v) {
    return static_cast<double>(v.capacity()) * sizeof(T);
}

thread_local MemoryRecord tRecord;

// The first number on the line of `file` that starts with `key` (the whole
// file when the key is empty); false when there is none.
bool readNumber(const std::string &file, const char *key, double &value) {
    std::FILE *f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    const std::size_t keyLength = std::strlen(key);
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, keyLength) != 0) continue;
        char *end = nullptr;
        const double v = std::strtod(line + keyLength, &end);
        if (end != line + keyLength) {
            value = v;
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

// The process's path in a cgroup hierarchy of /proc/self/cgroup: version 2
// ("0::/path") when `controller` is empty, else the version 1 hierarchy
// that lists it.
bool cgroupPath(const char *controller, std::string &path) {
    std::FILE *f = std::fopen("/proc/self/cgroup", "r");
    if (f == nullptr) return false;
    char line[1024];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        char *first = std::strchr(line, ':');
        char *second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
        if (second == nullptr) continue;
        const std::string controllers(first + 1, second);
        bool match = false;
        if (*controller == '\0') {
            match = controllers.empty() && std::strncmp(line, "0:", 2) == 0;
        } else {
            std::size_t at = 0;
            while (!match && at <= controllers.size()) {
                const std::size_t comma = std::min(controllers.find(',', at), controllers.size());
                match = controllers.compare(at, comma - at, controller) == 0;
                at = comma + 1;
            }
        }
        if (!match) continue;
        path.assign(second + 1);
        while (!path.empty() && (path.back() == '\n' || path.back() == '/')) path.pop_back();
        found = true;
    }
    std::fclose(f);
    return found;
}

}  // namespace

double cgroupRoom(const std::string &root, std::string path, bool version1) {
    const char *limitFile = version1 ? "memory.limit_in_bytes" : "memory.max";
    const char *usageFile = version1 ? "memory.usage_in_bytes" : "memory.current";
    const char *cacheKey = version1 ? "total_cache " : "file ";
    const char *shmemKey = version1 ? "total_shmem " : "shmem ";
    double room = -1;
    for (;;) {
        const std::string dir = root + path + "/";
        double limit = 0, usage = 0, cache = 0, shmem = 0;
        // Version 1 writes "no limit" as a number near 2^63.
        if (readNumber(dir + limitFile, "", limit) && limit > 0 && limit < 1e18 &&
            readNumber(dir + usageFile, "", usage)) {
            readNumber(dir + "memory.stat", cacheKey, cache);
            readNumber(dir + "memory.stat", shmemKey, shmem);
            const double reclaimable = std::max(0.0, cache - shmem);
            const double left = std::max(0.0, limit - std::max(0.0, usage - reclaimable));
            room = room < 0 ? left : std::min(room, left);
        }
        if (path.empty()) break;
        const std::size_t slash = path.rfind('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
    return room;
}

double sharedBytes(const forest::Problem &problem) {
    if (problem.kind == ForestKind::regression) {
        const forest::RegressionProblem &p = problem.regression;
        const double cells = static_cast<double>(p.nCase) * p.nVar;
        return cells * (4 + 1 + 8) + p.nVar * (5.0 + 8.0 * regression::kMaxBins);
    }
    const forest::ClassificationProblem &c = problem.classification;
    const double n = c.options.addSyntheticClass ? 2.0 * c.nRealCase : c.nRealCase;
    return n * c.nVar * 8;
}

double presortBuildBytes(const forest::Problem &problem, int threads) {
    const bool regression = problem.kind == ForestKind::regression;
    const forest::ClassificationProblem &c = problem.classification;
    const double n = regression ? problem.regression.nCase
                                : (c.options.addSyntheticClass ? 2.0 * c.nRealCase : c.nRealCase);
    const int nVar = regression ? problem.regression.nVar : c.nVar;
    // Each thread that sorts a variable holds its keys and case numbers.
    return std::max(1, std::min(threads, nVar)) * n * 12;
}

double blockBytes(const forest::Problem &problem, int trees, int treeThreads, bool keepLeafCases,
                  double nodesPerTree, bool alone) {
    const int threads = std::max(1, treeThreads);
    if (problem.kind == ForestKind::regression)
        return regression::regressionBlockBytes(problem.regression, trees, threads, nodesPerTree, keepLeafCases);
    return classification::classificationBlockBytes(problem.classification, trees, threads, nodesPerTree,
                                                    !alone);
}

double resultBytes(const forest::BlockResult &b) {
    double bytes = sizeof(forest::BlockResult);
    bytes += held(b.levelCount) + held(b.settings) + held(b.nodeCount) + held(b.nodeState) + held(b.splitVar) +
             held(b.splitPoint) + held(b.splitGain) + held(b.leftChild) + held(b.rightChild) + held(b.nodeValue) +
             held(b.nodeSumSq) + held(b.childPair) + held(b.nodeClass) + held(b.levelSetWords) +
             held(b.levelSets) + held(b.nodeInBag) + held(b.inBag) + held(b.leafCases) + held(b.gainSum) +
             held(b.importanceSum) + held(b.importanceSumSq) + held(b.localImportanceSum) +
             held(b.proximitySum) + held(b.oobPairCount) + held(b.proxTestSum) + held(b.lastGroupCode) +
             held(b.lastPermutedX) + held(b.oobCount) + held(b.oobPred) + held(b.oobMse) + held(b.testPred) +
             held(b.testMse) + held(b.biasCoef) + held(b.oobVotes) + held(b.oobClass) + held(b.oobErrorRate) +
             held(b.testVotes) + held(b.testClass) + held(b.testErrorRate) + held(b.syntheticX);
    return bytes;
}

double sinkBytes(const forest::TreeSink &s) {
    const auto held = [](const auto &a) { return static_cast<double>(a.capacity) * sizeof(*a.data); };
    return held(s.nodeCount) + held(s.nodeState) + held(s.splitVar) + held(s.splitPoint) + held(s.splitGain) +
           held(s.leftChild) + held(s.rightChild) + held(s.nodeValue) + held(s.nodeSumSq) + held(s.childPair) +
           held(s.nodeClass) + held(s.inBag) + held(s.levelSetWords) + held(s.levelSets) + held(s.nodeInBag) +
           held(s.leafCases);
}

double measuredPeak(std::size_t mostHeld, std::size_t heldAtEnd, double sinkAtMost,
                    const forest::TreeSink &sinkAtEnd, const forest::BlockResult &result) {
    return std::max(static_cast<double>(mostHeld) + sinkAtMost,
                    static_cast<double>(heldAtEnd) + sinkBytes(sinkAtEnd) + resultBytes(result));
}

double laterBlockBytes(const forest::Problem &problem, int trees, int treeThreads, bool keepLeafCases,
                       const std::vector<GrownBlock> &grown, double nodesPerTree, bool alone) {
    // Trees of the same data grow to nearly the same size, but a tree's
    // node arrays grow in steps (of a half or a quarter), so that blocks
    // whose trees have as many nodes may hold them in rooms a step apart:
    // an eighth more nodes than the most seen, in the formula's terms,
    // covers that for a measured block's later peers (its store and kept
    // trees are most of what a node costs). The formula, not measured,
    // keeps a quarter more.
    double measured = -1;
    const double larger = nodesPerTree * 9 / 8;
    const double formula = blockBytes(problem, trees, treeThreads, keepLeafCases, larger, alone);
    for (const GrownBlock &b : grown) {
        if (b.trees != trees || b.peak <= 0) continue;
        // What the formula says this block adds to the grown one: the
        // nodes of larger trees, and the scratch of more threads (or takes
        // away, of fewer: that scratch is sized by the threads exactly).
        const double onItsThreads = blockBytes(problem, trees, b.treeThreads, keepLeafCases, larger, alone);
        const double nodes =
            onItsThreads - blockBytes(problem, trees, b.treeThreads, keepLeafCases, b.nodes, alone);
        measured = std::max(measured, b.peak + std::max(0.0, nodes) + (formula - onItsThreads));
    }
    if (measured >= 0) return measured;
    return blockBytes(problem, trees, treeThreads, keepLeafCases,
                      nodesPerTree > 0 ? 1.25 * nodesPerTree : 0.0, alone);
}

double systemAvailableBytes() {
    double available = -1;
    double kib = 0;
    if (readNumber("/proc/meminfo", "MemAvailable:", kib)) available = kib * 1024;
    std::string path;
    double room = -1;
    if (cgroupPath("", path))
        room = cgroupRoom("/sys/fs/cgroup", path, false);
    if (room < 0 && cgroupPath("memory", path))
        room = cgroupRoom("/sys/fs/cgroup/memory", path, true);
    if (room >= 0) available = available < 0 ? room : std::min(available, room);
    return available < 0 ? 0 : available;
}

double defaultMemoryLimit() {
    const double available = systemAvailableBytes();
    if (available <= 0) return 0;
    const double margin = std::min(std::max(available / 20, 256.0 * 1048576), available / 2);
    return available - margin;
}

MemoryRecord lastMemoryRecord() { return tRecord; }

void setLastMemoryRecord(MemoryRecord record) { tRecord = record; }

}  // namespace thornbeck::blocks
