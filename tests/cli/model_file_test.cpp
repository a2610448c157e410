// The model file: both versions read back every field exactly, the forest
// read back predicts what the trained one predicts, and the reader refuses
// every damaged or inconsistent file, every truncation and every flipped
// bit, and anything that is not a regular file of the size its header gives.
#include "model_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "output_file.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

namespace thornbeck::cli {
namespace {

const std::string kCorpus = std::string(THORNBECK_SOURCE_DIR) + "/fuzz/corpus/model_reader/";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- fixtures ------------------------------------------------------------

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A classification model of two trees over a numeric and a categorical
// variable (3 levels): tree 1 splits variable 2 at levels {1, 3}, tree 2 is
// a single node.
Model smallModel() {
    Model m;
    m.kind = ForestKind::Classification;
    m.target = "y";
    m.classLabels = {"no", "yes"};
    m.columns = {{"num", false, {}}, {"colour", true, {"blue", "green", "red"}}};
    m.settings.ntree = 2;
    m.settings.nVarTry = 1;
    m.settings.minNodeSize = 1;
    m.settings.maxNodes = 3;
    m.settings.seed = 5;
    m.settings.nCase = 4;
    m.settings.sampleSize = {4};
    m.settings.classWeight = {1.0, 1.0};
    ForestArrays &f = m.forest;
    f.nodeCount = {3, 1};
    f.nodeState = {1, -1, -1, -1};
    f.splitVar = {2, 0, 0, 0};
    f.splitPoint = {5.0, 0, 0, 0};
    f.splitGain = {0.5, 0, 0, 0};
    f.childPair = {2, 3, 0, 0, 0, 0, 0, 0};
    f.nodeClass = {0, 1, 2, 2};
    m.cutoff = {0.5, 0.5};
    m.oobError.assign(6, 0.25);
    m.confusion = {2, 0, 1, 1};
    m.importanceColumns = 1;
    m.importance = {0.0, 0.25};
    return m;
}

// A reproducible stream for the fixtures (splitmix64).
class Stream {
public:
    explicit Stream(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    double real() { return static_cast<double>(next() >> 11) * 0x1p-53; }

private:
    std::uint64_t state_;
};

// Per-node entries of compact trees laid out in slices of `slots` nodes per
// tree (the rest zeros), as regForest, classForest and version 1 files hold
// them; and back.
template <typename T>
std::vector<T> sliced(const std::vector<T> &compact, const std::vector<std::int32_t> &nodeCount, std::size_t slots,
                      std::size_t width) {
    if (compact.empty()) return {};
    std::vector<T> out(nodeCount.size() * slots * width);
    std::size_t at = 0;
    for (std::size_t t = 0; t < nodeCount.size(); ++t) {
        const std::size_t n = static_cast<std::size_t>(nodeCount[t]) * width;
        std::copy_n(compact.begin() + at, n, out.begin() + t * slots * width);
        at += n;
    }
    return out;
}
template <typename T>
std::vector<T> unsliced(const std::vector<T> &v, const std::vector<std::int32_t> &nodeCount, std::size_t slots,
                        std::size_t width) {
    if (v.empty()) return {};
    std::vector<T> out;
    for (std::size_t t = 0; t < nodeCount.size(); ++t)
        out.insert(out.end(), v.begin() + t * slots * width,
                   v.begin() + (t * slots + static_cast<std::size_t>(nodeCount[t])) * width);
    return out;
}
template <typename Apply>
void forEachNodeArray(ForestArrays &f, Apply apply) {
    for (auto *v : {&f.nodeState, &f.splitVar, &f.leftChild, &f.rightChild, &f.nodeClass}) apply(*v, 1);
    for (auto *v : {&f.splitPoint, &f.splitGain, &f.nodeValue, &f.nodeSumSq}) apply(*v, 1);
    apply(f.childPair, 2);
}
void compactForest(ForestArrays &f, std::size_t slots) {
    forEachNodeArray(f, [&](auto &v, std::size_t width) { v = unsliced(v, f.nodeCount, slots, width); });
}
int largestTree(const ForestArrays &f) { return *std::max_element(f.nodeCount.begin(), f.nodeCount.end()); }
// Entry of node k (1-based) of tree t (1-based) in the compact arrays.
std::size_t nodeIndex(const ForestArrays &f, int t, int k) {
    std::size_t at = 0;
    for (int u = 0; u + 1 < t; ++u) at += static_cast<std::size_t>(f.nodeCount[u]);
    return at + static_cast<std::size_t>(k - 1);
}

struct ForestSpec {
    ForestKind kind = ForestKind::Regression;
    int ntree = 6;
    int capacity = 301;  // slots per tree, more than any tree uses
    int nVar = 5;        // the last two categorical, with 4 and 32 levels
    int nClass = 3;
    bool depthFirst = false;  // daughters numbered depth first, not in split order
    int inBagMax = 0;         // 0: no in-bag table; 1: flags; more: counts
    bool bias = false;
    std::uint64_t seed = 1;
};

// A valid forest of random trees with every field filled, grown in slices
// of `capacity` slots per tree as the trainers grow them and then made
// compact, as the model holds them (or left in slices).
Model randomModel(const ForestSpec &spec, bool compact = true) {
    Stream rng(spec.seed);
    Model m;
    m.kind = spec.kind;
    const bool regression = spec.kind == ForestKind::Regression;
    m.target = spec.kind == ForestKind::Unsupervised ? "" : "target";
    if (spec.kind == ForestKind::Unsupervised) m.classLabels = {"original", "synthetic"};
    if (spec.kind == ForestKind::Classification)
        for (int c = 0; c < spec.nClass; ++c) m.classLabels.push_back("class" + std::to_string(c + 1));
    for (int v = 0; v < spec.nVar; ++v) {
        ColumnSchema col{"x" + std::to_string(v + 1), false, {}};
        const int levels = v == spec.nVar - 1 ? 32 : v == spec.nVar - 2 ? 4 : 0;
        if (levels > 0) {
            col.categorical = true;
            for (int l = 0; l < levels; ++l) col.levels.push_back("l" + std::to_string(l));
        }
        m.columns.push_back(col);
    }
    TrainingSettings &s = m.settings;
    s.ntree = spec.ntree;
    s.nVarTry = 2;
    s.minNodeSize = 5;
    s.maxNodes = spec.capacity;
    s.seed = 77;
    s.nCase = 40;
    s.sampleSize = {50};  // room for the largest tree (2 nodes a case)
    if (!regression) s.classWeight.assign(m.classLabels.size(), 1.0);
    ForestArrays &f = m.forest;
    const std::size_t slots = static_cast<std::size_t>(spec.capacity) * spec.ntree;
    f.nodeState.assign(slots, 0);
    f.splitVar.assign(slots, 0);
    f.splitPoint.assign(slots, 0.0);
    f.splitGain.assign(slots, 0.0);
    if (regression) {
        f.leftChild.assign(slots, 0);
        f.rightChild.assign(slots, 0);
        f.nodeValue.assign(slots, 0.0);
        f.nodeSumSq.assign(slots, 0.0);
    } else {
        f.childPair.assign(2 * slots, 0);
        f.nodeClass.assign(slots, 0);
    }
    const std::vector<int> levels = m.levelCounts();
    for (int t = 0; t < spec.ntree; ++t) {
        const std::size_t base = static_cast<std::size_t>(t) * spec.capacity;
        // Tree shapes: node k splits with probability 0.6 while room is left.
        int used = 1;
        std::function<void(int)> grow;
        std::vector<int> open = {1};
        auto split = [&](int k, int left) {
            const std::size_t i = base + k - 1;
            const int var = 1 + rng.below(spec.nVar);
            f.nodeState[i] = regression ? -3 : 1;
            f.splitVar[i] = var;
            f.splitPoint[i] = levels[var - 1] > 1
                                  ? static_cast<double>(static_cast<std::int32_t>(
                                        static_cast<std::uint32_t>(rng.next()) >> (32 - levels[var - 1])))
                                  : rng.real() * 100.0 - 50.0;
            f.splitGain[i] = rng.real() * 10.0;
            if (regression) {
                f.leftChild[i] = left;
                f.rightChild[i] = left + 1;
            } else {
                f.childPair[2 * i] = left;
                f.childPair[2 * i + 1] = left + 1;
            }
        };
        // The root always splits, so that every tree has a split node.
        auto wantsSplit = [&]() { return used + 2 <= spec.capacity && (used == 1 || rng.below(10) < 6); };
        if (spec.depthFirst) {
            // Preorder numbering: the right daughter comes after the whole
            // left subtree, which is valid though no trainer numbers so.
            grow = [&](int k) {
                if (!wantsSplit() || used > 60) return;
                const std::size_t i = base + k - 1;
                const int left = ++used;
                split(k, left);
                grow(left);
                const int right = ++used;
                if (regression)
                    f.rightChild[i] = right;
                else
                    f.childPair[2 * i + 1] = right;
                grow(right);
            };
            grow(1);
        } else {
            for (std::size_t q = 0; q < open.size(); ++q) {
                if (!wantsSplit() || used > 80) continue;
                split(open[q], used + 1);
                open.push_back(used + 1);
                open.push_back(used + 2);
                used += 2;
            }
        }
        f.nodeCount.push_back(used);
        for (int k = 1; k <= used; ++k) {
            const std::size_t i = base + k - 1;
            if (f.nodeState[i] == 0) f.nodeState[i] = -1;
            if (regression) {
                f.nodeValue[i] = rng.real() * 1e3 - 500.0;
                f.nodeSumSq[i] = rng.below(4) == 0 ? 0.0 : rng.real() * 1e4;
            } else if (f.nodeState[i] == -1) {
                f.nodeClass[i] = 1 + rng.below(m.nClass());
            }
        }
    }
    if (!regression) m.cutoff.assign(m.classLabels.size(), 1.0 / m.nClass());
    m.hasBiasCoef = spec.bias;
    if (spec.bias) {
        m.biasCoef[0] = -0.25;
        m.biasCoef[1] = 1.125;
    }
    const std::size_t perTree = regression ? 1 : m.classLabels.size() + 1;
    for (std::size_t e = 0; e < perTree * spec.ntree; ++e) m.oobError.push_back(rng.real());
    m.testError = m.oobError;
    m.confusion.assign(m.classLabels.size() * m.classLabels.size(), 3);
    m.responseVariance = regression ? 12.5 : 0.0;
    m.importanceColumns = regression ? 2 : m.nClass() + 2;
    for (int e = 0; e < spec.nVar * m.importanceColumns; ++e) m.importance.push_back(rng.real());
    for (int e = 0; e < spec.nVar * (m.importanceColumns - 1); ++e) m.importanceSD.push_back(rng.real());
    if (spec.inBagMax > 0)
        for (int e = 0; e < 40 * spec.ntree; ++e) m.keptInBag.push_back(rng.below(spec.inBagMax + 1));
    if (compact) compactForest(f, static_cast<std::size_t>(spec.capacity));
    return m;
}

// Doubles compared by their bits, so that -0.0 and NaN payloads count.
std::vector<std::uint64_t> bits(const std::vector<double> &v) {
    std::vector<std::uint64_t> b;
    for (double d : v) b.push_back(std::bit_cast<std::uint64_t>(d));
    return b;
}

void expectSameModel(const Model &a, const Model &b) {
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.target, b.target);
    EXPECT_EQ(a.classLabels, b.classLabels);
    ASSERT_EQ(a.columns.size(), b.columns.size());
    for (std::size_t c = 0; c < a.columns.size(); ++c) {
        EXPECT_EQ(a.columns[c].name, b.columns[c].name);
        EXPECT_EQ(a.columns[c].categorical, b.columns[c].categorical);
        EXPECT_EQ(a.columns[c].levels, b.columns[c].levels);
    }
    const TrainingSettings &s = a.settings, &t = b.settings;
    EXPECT_EQ(
        std::tie(s.ntree, s.nVarTry, s.minNodeSize, s.maxNodes, s.seed, s.nCase, s.replace, s.sampleSize,
                 s.strataColumn, s.importance, s.localImportance, s.permRepeats, s.condMaxSplits,
                 s.conditioningVariables, s.proximity, s.oobProximity, s.biasCorrection),
        std::tie(t.ntree, t.nVarTry, t.minNodeSize, t.maxNodes, t.seed, t.nCase, t.replace, t.sampleSize,
                 t.strataColumn, t.importance, t.localImportance, t.permRepeats, t.condMaxSplits,
                 t.conditioningVariables, t.proximity, t.oobProximity, t.biasCorrection));
    EXPECT_EQ(bits(s.classWeight), bits(t.classWeight));
    EXPECT_EQ(std::tie(s.growth, s.blockTrees, s.blockCount), std::tie(t.growth, t.blockTrees, t.blockCount));
    const ForestArrays &f = a.forest, &g = b.forest;
    EXPECT_EQ(f.nodeCount, g.nodeCount);
    EXPECT_EQ(f.nodeState, g.nodeState);
    EXPECT_EQ(f.splitVar, g.splitVar);
    EXPECT_EQ(bits(f.splitPoint), bits(g.splitPoint));
    EXPECT_EQ(bits(f.splitGain), bits(g.splitGain));
    EXPECT_EQ(f.leftChild, g.leftChild);
    EXPECT_EQ(f.rightChild, g.rightChild);
    EXPECT_EQ(bits(f.nodeValue), bits(g.nodeValue));
    EXPECT_EQ(bits(f.nodeSumSq), bits(g.nodeSumSq));
    EXPECT_EQ(f.childPair, g.childPair);
    EXPECT_EQ(f.nodeClass, g.nodeClass);
    EXPECT_EQ(f.levelSetWords, g.levelSetWords);
    EXPECT_EQ(f.levelSets, g.levelSets);
    EXPECT_EQ(f.nodeInBag, g.nodeInBag);
    EXPECT_EQ(std::tie(s.factorSplits, s.unseenLevels), std::tie(t.factorSplits, t.unseenLevels));
    EXPECT_EQ(bits(a.cutoff), bits(b.cutoff));
    EXPECT_EQ(a.hasBiasCoef, b.hasBiasCoef);
    if (a.hasBiasCoef) { EXPECT_EQ(bits({a.biasCoef[0], a.biasCoef[1]}), bits({b.biasCoef[0], b.biasCoef[1]})); }
    EXPECT_EQ(bits(a.oobError), bits(b.oobError));
    EXPECT_EQ(bits(a.testError), bits(b.testError));
    EXPECT_EQ(a.confusion, b.confusion);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.responseVariance),
              std::bit_cast<std::uint64_t>(b.responseVariance));
    EXPECT_EQ(a.importanceColumns, b.importanceColumns);
    EXPECT_EQ(bits(a.importance), bits(b.importance));
    EXPECT_EQ(bits(a.importanceSD), bits(b.importanceSD));
    EXPECT_EQ(a.keptInBag, b.keptInBag);
}

// Version 1 as docs/model-format.md defines it, written here independently
// of the reader, so that the tests can make version 1 files of any model.
std::string version1Bytes(const Model &m) {
    std::string out;
    auto raw = [&](const void *p, std::size_t n) { out.append(static_cast<const char *>(p), n); };
    auto u8 = [&](bool v) { out.push_back(v ? 1 : 0); };
    auto u32 = [&](std::uint32_t v) { raw(&v, 4); };
    auto u64 = [&](std::uint64_t v) { raw(&v, 8); };
    auto f64 = [&](double v) { raw(&v, 8); };
    auto str = [&](const std::string &s) {
        u32(static_cast<std::uint32_t>(s.size()));
        raw(s.data(), s.size());
    };
    auto strings = [&](const std::vector<std::string> &v) {
        u32(static_cast<std::uint32_t>(v.size()));
        for (const std::string &s : v) str(s);
    };
    auto ints = [&](const std::vector<std::int32_t> &v) {
        u64(v.size());
        raw(v.data(), 4 * v.size());
    };
    auto doubles = [&](const std::vector<double> &v) {
        u64(v.size());
        raw(v.data(), 8 * v.size());
    };
    raw("THBKFRST", 8);
    u32(1);
    u32(static_cast<std::uint32_t>(m.kind));
    str(m.target);
    strings(m.classLabels);
    u32(static_cast<std::uint32_t>(m.columns.size()));
    for (const ColumnSchema &c : m.columns) {
        str(c.name);
        u8(c.categorical);
        strings(c.levels);
    }
    const TrainingSettings &s = m.settings;
    for (std::int32_t v : {s.ntree, s.nVarTry, s.minNodeSize, s.maxNodes, s.seed})
        u32(static_cast<std::uint32_t>(v));
    u64(static_cast<std::uint64_t>(s.nCase));
    u8(s.replace);
    ints(s.sampleSize);
    str(s.strataColumn);
    u8(s.importance);
    u8(s.localImportance);
    u32(static_cast<std::uint32_t>(s.permRepeats));
    u32(static_cast<std::uint32_t>(s.condMaxSplits));
    strings(s.conditioningVariables);
    u8(s.proximity);
    u8(s.oobProximity);
    u8(s.biasCorrection);
    doubles(s.classWeight);
    // Slices of the largest tree, as the previous program wrote them. A
    // damaged forest whose arrays do not fit its node counts is written as
    // it is, in slices of its node capacity.
    ForestArrays f = m.forest;
    const std::size_t nodes = f.nodes();
    bool fits = std::all_of(f.nodeCount.begin(), f.nodeCount.end(), [](int n) { return n >= 1; });
    forEachNodeArray(f, [&](auto &v, std::size_t width) { fits = fits && (v.empty() || v.size() == nodes * width); });
    const auto slots = static_cast<std::size_t>(fits ? largestTree(f) : m.settings.maxNodes);
    if (fits) forEachNodeArray(f, [&](auto &v, std::size_t width) { v = sliced(v, f.nodeCount, slots, width); });
    u32(static_cast<std::uint32_t>(slots));
    ints(f.nodeCount);
    ints(f.nodeState);
    ints(f.splitVar);
    doubles(f.splitPoint);
    doubles(f.splitGain);
    if (m.kind == ForestKind::Regression) {
        ints(f.leftChild);
        ints(f.rightChild);
        doubles(f.nodeValue);
        doubles(f.nodeSumSq);
    } else {
        ints(f.childPair);
        ints(f.nodeClass);
    }
    doubles(m.cutoff);
    u8(m.hasBiasCoef);
    f64(m.biasCoef[0]);
    f64(m.biasCoef[1]);
    doubles(m.oobError);
    doubles(m.testError);
    ints(m.confusion);
    f64(m.responseVariance);
    u32(static_cast<std::uint32_t>(m.importanceColumns));
    doubles(m.importance);
    doubles(m.importanceSD);
    ints(m.keptInBag);
    u64(modelChecksum(out));
    return out;
}

// A version 2 file of any model whose arrays have their sizes, valid or not.
std::string version2Bytes(const Model &m) { return modelFileFromSections(modelSections(m, 2)); }

std::vector<std::pair<std::string, Model>> fixtures() {
    std::vector<std::pair<std::string, Model>> out;
    out.emplace_back("small classification", smallModel());
    ForestSpec s;
    out.emplace_back("regression", randomModel(s));
    s.bias = true;
    s.inBagMax = 1;
    s.seed = 2;
    out.emplace_back("regression, bias correction, in-bag flags", randomModel(s));
    s = {};
    s.depthFirst = true;
    s.inBagMax = 3;
    s.seed = 3;
    out.emplace_back("regression numbered depth first, in-bag counts", randomModel(s));
    s = {};
    s.kind = ForestKind::Classification;
    s.seed = 4;
    out.emplace_back("classification", randomModel(s));
    s.depthFirst = true;
    s.inBagMax = 300;  // two bytes per entry
    s.nVar = 300;      // two-byte variables
    s.seed = 5;
    out.emplace_back("classification numbered depth first, wide fields", randomModel(s));
    s = {};
    s.kind = ForestKind::Unsupervised;
    s.ntree = 1;
    s.seed = 6;
    out.emplace_back("unsupervised, one tree", randomModel(s));
    Model blocks = randomModel({});
    blocks.settings.growth = Growth::Blocks;
    blocks.settings.blockTrees = 4;
    blocks.settings.blockCount = 2;
    out.emplace_back("grown in blocks", blocks);
    Model combined = randomModel({});
    combined.settings.growth = Growth::Combined;
    combined.settings.blockCount = 3;
    out.emplace_back("combined", combined);
    return out;
}

// Damage to the version 2 container behind a valid checksum.
std::uint64_t get64(const std::string &b, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
void put32(std::string &b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::string &b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
void reseal(std::string &b) {
    put64(b, 16, b.size());
    put64(b, b.size() - 8, modelChecksum(std::string_view(b).substr(0, b.size() - 8)));
}
// Offset of section s's header in a version 2 file.
std::size_t sectionAt(const std::string &b, int s) {
    std::size_t at = 24;
    for (int i = 0; i < s; ++i) at += 24 + get64(b, at + 8);
    return at;
}

// ---- reading back ----------------------------------------------------------

TEST(ModelFile, BothVersionsReadBackEveryField) {
    for (const auto &[name, model] : fixtures()) {
        SCOPED_TRACE(name);
        const Model expected = model;
        const std::string bytes = serializeModel(model);
        const Model back = parseModel(bytes, "m");
        EXPECT_EQ(back.fileVersion, 2u);
        expectSameModel(back, expected);
        EXPECT_EQ(serializeModel(back), bytes);  // nothing depends on the padding
        if (model.settings.growth == Growth::SingleStream) {
            const Model old = parseModel(version1Bytes(model), "m");
            EXPECT_EQ(old.fileVersion, 1u);
            expectSameModel(old, expected);
        }
    }
}

TEST(ModelFile, LargeSectionsAreCompressed) {
    ForestSpec s;
    s.ntree = 60;
    const Model m = randomModel(s);
    const std::string v2 = serializeModel(m);
    // A slot of a version 1 regression forest takes 48 bytes, used or not.
    EXPECT_LT(v2.size() * 3, version1Bytes(m).size() * 2);
    expectSameModel(parseModel(v2, "m"), m);
}

// A regression forest grown as the trainer grows one: every node's value
// and sum of squares are the running mean and sum of squares of its cases,
// and every gain is the trainer's criterion, over random responses split at
// random places.
Model grownRegressionForest(int ntree, int nCase, std::uint64_t seed) {
    ForestSpec spec;
    spec.ntree = ntree;
    spec.capacity = 2 * nCase + 1;
    Model m = randomModel(spec, false);
    m.settings.sampleSize = {nCase};
    Stream rng(seed);
    ForestArrays &f = m.forest;
    std::fill(f.nodeState.begin(), f.nodeState.end(), 0);
    std::fill(f.leftChild.begin(), f.leftChild.end(), 0);
    std::fill(f.rightChild.begin(), f.rightChild.end(), 0);
    std::fill(f.splitVar.begin(), f.splitVar.end(), 0);
    std::fill(f.splitPoint.begin(), f.splitPoint.end(), 0.0);
    std::fill(f.splitGain.begin(), f.splitGain.end(), 0.0);
    for (int t = 0; t < ntree; ++t) {
        std::vector<double> y(nCase);
        for (double &v : y) v = rng.real() * 40.0 - 10.0;
        const std::size_t base = static_cast<std::size_t>(t) * spec.capacity;
        struct Node {
            int start, end;  // cases [start, end)
        };
        std::vector<Node> nodes = {{0, nCase}};
        auto stats = [&](int start, int end, double &mean, double &ss) {
            mean = ss = 0.0;
            for (int i = start; i < end; ++i) {
                const double n = i - start, d = y[i];
                ss += (n * (mean - d) * (mean - d)) / (n + 1.0);
                mean = (mean * n + d) / (n + 1.0);
            }
        };
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            const std::size_t i = base + k;
            const auto [start, end] = nodes[k];
            stats(start, end, f.nodeValue[i], f.nodeSumSq[i]);
            f.nodeState[i] = -1;
            if (end - start <= 5) continue;
            const int cut = start + 1 + rng.below(end - start - 1);
            double sumLeft = 0.0, sumRight = 0.0;
            for (int c = start; c < cut; ++c) sumLeft += y[c];
            for (int c = cut; c < end; ++c) sumRight += y[c];
            const double n = end - start, sum = n * f.nodeValue[i];
            f.nodeState[i] = -3;
            f.splitVar[i] = 1;
            f.splitPoint[i] = rng.real();
            f.splitGain[i] = (sumLeft * sumLeft / (cut - start) + sumRight * sumRight / (end - cut)) - sum * sum / n;
            f.leftChild[i] = static_cast<int>(nodes.size()) + 1;
            f.rightChild[i] = static_cast<int>(nodes.size()) + 2;
            nodes.push_back({start, cut});
            nodes.push_back({cut, end});
        }
        f.nodeCount[t] = static_cast<int>(nodes.size());
    }
    compactForest(f, static_cast<std::size_t>(spec.capacity));
    return m;
}

// The case counts the writer finds from the node values are the real ones,
// so the split nodes' values, gains and sums of squares take a few bytes
// each: far less than when they do not follow from their daughters.
TEST(ModelFile, SplitNodesOfARegressionForestCostLittle) {
    const Model grown = grownRegressionForest(10, 2000, 3);
    Model scrambled = grown;
    Stream rng(4);
    ForestArrays &f = scrambled.forest;
    for (std::size_t i = 0; i < f.nodeState.size(); ++i)
        if (f.nodeState[i] == -3) {
            f.nodeValue[i] += (rng.real() - 0.5) * 1e-3;
            f.splitGain[i] *= 1.0 + (rng.real() - 0.5) * 1e-3;
            f.nodeSumSq[i] *= 1.0 + (rng.real() - 0.5) * 1e-3;
        }
    const std::string bytes = serializeModel(grown), scrambledBytes = serializeModel(scrambled);
    expectSameModel(parseModel(bytes, "m"), grown);
    expectSameModel(parseModel(scrambledBytes, "m"), scrambled);
    // Three doubles of nearly full entropy per split node, against about
    // a byte each.
    const std::size_t splits = std::count(f.nodeState.begin(), f.nodeState.end(), -3);
    EXPECT_GT(scrambledBytes.size(), bytes.size() + 12 * splits) << bytes.size() << " " << scrambledBytes.size();
}

// Gains and sums of squares are not checked and are kept as they are, NaNs
// of any payload and sign included. A split node's expected sum of squares
// then adds NaNs of different payloads, and which payload a sum of NaNs
// keeps depends on the order the compiled code takes its operands in: the
// writer and the reader must still agree on every bit of it.
TEST(ModelFile, NaNsOfAnyPayloadInGainsAndSumsOfSquaresReadBack) {
    Model m = grownRegressionForest(6, 300, 9);
    ForestArrays &f = m.forest;
    const std::uint64_t payloads[] = {0x7FF8000000000000u, 0xFFF8000000000000u, 0x7FF80000000ABCDEu,
                                      0xFFF8000000000123u, 0x7FF0000000000001u, 0xFFF4000000FEDCBAu};
    Stream rng(12);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < f.nodeState.size(); ++i) {
        if (rng.below(3) != 0) continue;
        const double nan = std::bit_cast<double>(payloads[rng.below(6)]);
        if (f.nodeState[i] == -3 && rng.below(2) == 0)
            f.splitGain[i] = nan;
        else
            f.nodeSumSq[i] = nan;
        ++changed;
    }
    ASSERT_GT(changed, 100u);
    const std::string bytes = serializeModel(m);
    for (int threads : {1, 3}) expectSameModel(parseModel(bytes, "m", threads), m);
    EXPECT_EQ(serializeModel(parseModel(bytes, "m")), bytes);
}

// A model of 40 trees whose in-bag table, of two bytes an entry, is
// compressed in several frames.
Model modelOfManyFrames(std::uint64_t seed) {
    ForestSpec spec;
    spec.ntree = 40;
    spec.inBagMax = 2;
    Model m = randomModel(spec);
    m.settings.nCase = 20000;
    Stream rng(seed);
    m.keptInBag.clear();
    for (int e = 0; e < 20000 * spec.ntree; ++e) m.keptInBag.push_back(rng.below(301));
    return m;
}

// Writing and reading run on threads; neither the bytes, nor the model read
// back, nor the message about a damaged file depends on how many.
TEST(ModelFile, ThreadsChangeNothing) {
    Model m = modelOfManyFrames(5);
    const std::string bytes = serializeModel(m, 1);
    ASSERT_EQ(get64(bytes, sectionAt(bytes, 8)) & 0xFFFFFFFFu, 1u);
    ASSERT_GT(get64(bytes, sectionAt(bytes, 8) + 16), std::uint64_t{1} << 20);  // more than one frame
    for (int threads : {2, 7}) EXPECT_EQ(serializeModel(m, threads), bytes) << threads;
    for (int threads : {1, 2, 7}) expectSameModel(parseModel(bytes, "m", threads), m);
    // Faults in two trees: the first one is named, whatever the threads.
    m.forest.nodeValue[nodeIndex(m.forest, 6, 1)] = kNaN;
    m.forest.nodeValue[nodeIndex(m.forest, 31, 3)] = kInf;
    const std::string damaged = version2Bytes(m);
    for (int threads : {1, 2, 7}) {
        try {
            parseModel(damaged, "m", threads);
            ADD_FAILURE() << threads << ": accepted";
        } catch (const InputError &e) {
            EXPECT_NE(std::string(e.what()).find("tree 6, node 1: node value is not finite"),
                      std::string::npos)
                << threads << ": " << e.what();
        }
    }
}

// The committed version 1 samples (written by the previous program) read as
// before and carry over to version 2 unchanged; the committed version 2
// samples are what this writer makes of them, byte for byte, so a change of
// the written format cannot go unnoticed.
TEST(ModelFile, CommittedSamplesOfBothVersions) {
    for (const std::string name : {"classification", "regression", "unsupervised"}) {
        SCOPED_TRACE(name);
        const std::string v1 = slurp(kCorpus + name + "-v1.model"), v2 = slurp(kCorpus + name + "-v2.model");
        ASSERT_FALSE(v1.empty());
        const Model old = parseModel(v1, name);
        EXPECT_EQ(old.fileVersion, 1u);
        EXPECT_EQ(version1Bytes(old), v1);
        EXPECT_EQ(serializeModel(old), v2);
        expectSameModel(parseModel(v2, name), old);
        EXPECT_EQ(modelFileFromSections(slurp(kCorpus + name + ".sections")), v2);
    }
}

// A model of a wide factor: column x1 of a random model becomes a factor of
// `levels` levels, each of its splits a level set of random left levels in
// its tree's pool (the sets of a tree one after the other), and every node
// gets an in-bag count. Without level sets (levels <= 32) the splits on x1
// hold subset codes.
Model wideModel(ForestKind kind, int levels, std::uint64_t seed) {
    ForestSpec spec;
    spec.kind = kind;
    spec.seed = seed;
    Model m = randomModel(spec);
    Stream rng(seed + 100);
    ColumnSchema &wide = m.columns[0];
    wide.categorical = true;
    for (int l = 0; l < levels; ++l) wide.levels.push_back("w" + std::to_string(l));
    ForestArrays &f = m.forest;
    const int words = (levels + 31) / 32;
    std::size_t node = 0;
    for (std::int32_t count : f.nodeCount) {
        std::int32_t pool = 0;
        for (std::int32_t k = 0; k < count; ++k, ++node) {
            if (f.nodeState[node] == -1 || f.splitVar[node] != 1) continue;
            if (levels <= 32) {
                f.splitPoint[node] = static_cast<double>(
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(rng.next()) >> (32 - levels)));
                continue;
            }
            f.splitPoint[node] = pool;
            for (int w = 0; w < words; ++w) {
                const int bits = std::min(32, levels - 32 * w);
                f.levelSets.push_back(static_cast<std::uint32_t>(rng.next()) >> (32 - bits));
            }
            pool += words;
        }
        f.levelSetWords.push_back(pool);
    }
    if (levels <= 32) f.levelSetWords.clear();
    for (std::size_t i = 0; i < f.nodeState.size(); ++i) f.nodeInBag.push_back(1 + rng.below(300));
    m.settings.factorSplits = FactorSplits::Order;
    m.settings.unseenLevels = UnseenLevels::Mode;
    m.fileVersion = 3;
    return m;
}

// Version 3 reads back what version 2 cannot hold: level sets, node
// in-bag counts and the factor settings; a model without any of it is
// still written as version 2, byte for byte as before.
TEST(ModelFile, Version3ReadsBackLevelSetsCountsAndSettings) {
    struct Case {
        ForestKind kind;
        int levels;  // of the wide factor
        FactorSplits splits;
    } cases[] = {{ForestKind::Regression, 70, FactorSplits::Order},
                 {ForestKind::Classification, 33, FactorSplits::Order},
                 {ForestKind::Unsupervised, 1000, FactorSplits::Order},
                 {ForestKind::Regression, 20, FactorSplits::Order},
                 {ForestKind::Classification, 40, FactorSplits::Tree}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(kindName(c.kind)) + ", " + std::to_string(c.levels) + " levels, " +
                     factorSplitsName(c.splits));
        Model m = wideModel(c.kind, c.levels, 5);
        m.settings.factorSplits = c.splits;
        EXPECT_EQ(m.versionNeeded(), 3u);
        const std::string bytes = serializeModel(m);
        std::uint32_t version = 0;
        std::memcpy(&version, bytes.data() + 8, 4);
        EXPECT_EQ(version, 3u);
        const Model back = parseModel(bytes, "m");
        EXPECT_EQ(back.fileVersion, 3u);
        expectSameModel(back, m);
        // The same through the uncompressed sections.
        expectSameModel(parseModel(modelFileFromSections(modelSections(m), 2, 3), "m"), m);
        // Version 2 has no place for them: such a file is refused when it
        // names more than 32 levels, and reads without them otherwise.
        Model plain = m;
        plain.forest.levelSetWords.clear();
        plain.forest.levelSets.clear();
        plain.forest.nodeInBag.clear();
        plain.settings.factorSplits = FactorSplits::Exact;
        plain.settings.unseenLevels = UnseenLevels::Error;
        if (c.levels > 32) {
            EXPECT_THROW(parseModel(modelFileFromSections(modelSections(m, 2)), "m"), InputError);
        } else {
            EXPECT_EQ(plain.versionNeeded(), 2u);
            expectSameModel(parseModel(modelFileFromSections(modelSections(m, 2)), "m"), plain);
            EXPECT_EQ(serializeModel(plain), modelFileFromSections(modelSections(plain)));
        }
    }
}

// Damage that only version 3 can hold is refused by name, behind a valid
// checksum: level sets outside their tree's pool or naming levels above
// the factor's, pools that do not add up, counts of the wrong size, and a
// section count that does not match the optional sections named.
TEST(ModelFile, Version3DamageIsRefused) {
    const Model good = wideModel(ForestKind::Regression, 70, 8);
    auto firstWideSplit = [](const Model &m) {
        for (std::size_t i = 0; i < m.forest.nodeState.size(); ++i)
            if (m.forest.nodeState[i] != -1 && m.forest.splitVar[i] == 1) return i;
        return std::size_t{0};
    };
    struct Case {
        const char *name;
        std::function<void(Model &)> damage;
        const char *message;
        bool inFile;  // a file can hold it (else only a model in memory, refused before writing)
    } cases[] = {
        {"offset past the pool", [&](Model &m) { m.forest.splitPoint[firstWideSplit(m)] = 1e6; },
         "a level set outside its tree's pool", true},
        {"offset not whole", [&](Model &m) { m.forest.splitPoint[firstWideSplit(m)] = 0.5; }, "tree ", true},
        {"level above the factor's", [](Model &m) { m.forest.levelSets[2] |= 1u << 31; }, "tree ", true},
        {"a negative count", [](Model &m) { m.forest.nodeInBag[3] = -1; }, "node in-bag count", true},
        {"pools that do not add up", [](Model &m) { m.forest.levelSetWords[0] += 1; },
         "level sets of the wrong size", false},
        {"a count too few", [](Model &m) { m.forest.nodeInBag.pop_back(); },
         "node in-bag counts of the wrong size", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model m = good;
        c.damage(m);
        try {
            if (c.inFile)
                parseModel(modelFileFromSections(modelSections(m), 1, 3), "m");
            else
                serializeModel(m);
            ADD_FAILURE() << "accepted";
        } catch (const InputError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // One optional section left out of the file its header describes.
    const std::string sections = modelSections(good);
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < sections.size();) {
        std::uint64_t n = 0;
        std::memcpy(&n, sections.data() + at, 8);
        parts.push_back(std::string_view(sections).substr(at, 8 + n));
        at += 8 + n;
    }
    ASSERT_EQ(parts.size(), 12u);
    std::string fewer;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) fewer += parts[i];
    try {
        parseModel(modelFileFromSections(fewer, 1, 3), "m");
        ADD_FAILURE() << "a missing section accepted";
    } catch (const InputError &e) {
        EXPECT_NE(std::string(e.what()).find("the section count does not match the optional sections"),
                  std::string::npos)
            << e.what();
    }
}

// A model read back predicts with its compact trees, in the library, what
// the plain predictors give on the same trees in slices, bias line and
// tie draws included.
TEST(ModelFile, ForestReadBackPredictsTheSame) {
    for (ForestKind kind : {ForestKind::Regression, ForestKind::Classification}) {
        ForestSpec spec;
        spec.kind = kind;
        spec.ntree = 20;
        spec.bias = kind == ForestKind::Regression;
        const Model trained = randomModel(spec);
        Model loaded = parseModel(serializeModel(trained), "m");
        int nVar = trained.nVar(), nCase = 200, maxLevels = trained.maxLevels(), no = 0, all = 1, threads = 3;
        int ntree = trained.settings.ntree, status = -1;
        std::vector<int> levelCount = trained.levelCounts();
        Stream rng(9);
        std::vector<double> x(static_cast<std::size_t>(nVar) * nCase);
        for (int n = 0; n < nCase; ++n)
            for (int v = 0; v < nVar; ++v)
                x[v + n * nVar] =
                    levelCount[v] > 1 ? 1 + rng.below(levelCount[v]) : rng.real() * 100.0 - 50.0;
        // The trained trees in slices of their capacity.
        ForestArrays slices = trained.forest;
        int maxNodes = spec.capacity;
        forEachNodeArray(slices, [&](auto &v, std::size_t width) {
            v = sliced(v, slices.nodeCount, static_cast<std::size_t>(maxNodes), width);
        });
        std::vector<int> terminal(static_cast<std::size_t>(nCase) * ntree), compactTerminal(terminal.size());
        std::vector<double> expected, got;
        hostSetSeed(3);
        hostBeginCall();
        ForestArrays &f = loaded.forest;
        if (kind == ForestKind::Regression) {
            std::vector<double> yPred(nCase), perTree(static_cast<std::size_t>(nCase) * ntree);
            regForest(x.data(), yPred.data(), &nVar, &nCase, &ntree, slices.leftChild.data(),
                      slices.rightChild.data(), slices.nodeState.data(), &maxNodes, slices.splitPoint.data(),
                      slices.nodeValue.data(), slices.splitVar.data(), slices.nodeCount.data(), levelCount.data(),
                      &maxLevels, &all, perTree.data(), &no, nullptr, &all, terminal.data());
            for (double &v : yPred) v = trained.biasCoef[1] * v + trained.biasCoef[0];
            expected = yPred;
            expected.insert(expected.end(), perTree.begin(), perTree.end());
            std::vector<double> compactPred(nCase, 7.0), compactPerTree(perTree.size());
            int biasCorr = 1;
            thornbeck_regPredictTrees(x.data(), &nVar, &nCase, levelCount.data(), &maxLevels, &ntree,
                                      f.nodeCount.data(), f.nodeState.data(), f.leftChild.data(),
                                      f.rightChild.data(), f.splitVar.data(), f.splitPoint.data(),
                                      f.nodeValue.data(), &biasCorr, loaded.biasCoef, compactPred.data(), &all,
                                      compactPerTree.data(), &all, compactTerminal.data(), &no, nullptr, &threads,
                                      &status);
            got = compactPred;
            got.insert(got.end(), compactPerTree.begin(), compactPerTree.end());
        } else {
            int nClass = trained.nClass();
            std::vector<double> votes(static_cast<std::size_t>(nClass) * nCase), cutoff = trained.cutoff;
            std::vector<int> treeClass(static_cast<std::size_t>(nCase) * ntree), predClass(nCase);
            classForest(&nVar, &nCase, &nClass, &maxLevels, &maxNodes, &ntree, x.data(), slices.splitPoint.data(),
                        nullptr, cutoff.data(), votes.data(), slices.childPair.data(), slices.nodeState.data(),
                        levelCount.data(), slices.nodeClass.data(), treeClass.data(), predClass.data(),
                        slices.splitVar.data(), terminal.data(), slices.nodeCount.data(), &all, &no, nullptr, &all);
            expected = votes;
            expected.insert(expected.end(), predClass.begin(), predClass.end());
            expected.insert(expected.end(), treeClass.begin(), treeClass.end());
            hostSetSeed(3);
            std::vector<int> compactClass(treeClass.size()), compactPred(nCase);
            thornbeck_classPredictTrees(x.data(), &nVar, &nCase, levelCount.data(), &maxLevels, &ntree,
                                        f.nodeCount.data(), f.nodeState.data(), f.childPair.data(),
                                        f.splitVar.data(), f.splitPoint.data(), f.nodeClass.data(), &nClass,
                                        loaded.cutoff.data(), votes.data(), compactPred.data(), &all,
                                        compactClass.data(), &all, compactTerminal.data(), &no, nullptr, &threads,
                                        &status);
            got = votes;
            got.insert(got.end(), compactPred.begin(), compactPred.end());
            got.insert(got.end(), compactClass.begin(), compactClass.end());
        }
        hostEndCall();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(bits(got), bits(expected)) << kindName(kind);
        EXPECT_EQ(compactTerminal, terminal) << kindName(kind);
    }
}

// ---- refusing damage ---------------------------------------------------------

// Files of both versions, with compressed and stored sections.
// A regression model with leaf cases that fit its trees: every terminal
// node holds one or two ascending cases (a leaf of one draw is the empty
// leaf's entry now and then), and the training responses.
Model withLeafCases(Model m) {
    constexpr std::uint32_t kStart = 0x80000000U;
    const auto n = static_cast<std::uint32_t>(m.settings.nCase);
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < m.forest.nodeState.size(); ++i) {
        if (m.forest.nodeState[i] != -1) continue;
        if (i % 7 == 3) {
            m.leafCases.push_back(0xffffffffU);
            continue;
        }
        const std::uint32_t first = next++ % (n - 1);
        m.leafCases.push_back(kStart | first);
        if (i % 2 == 0) m.leafCases.push_back(first + 1);
    }
    for (std::uint32_t c = 0; c < n; ++c) m.trainingResponse.push_back(0.25 * c - 3.0);
    return m;
}

TEST(ModelFile, LeafCasesReadBackAsVersion3AndOnlyWhenPresent) {
    ForestSpec spec;
    spec.ntree = 4;
    const Model plain = randomModel(spec);
    const Model kept = withLeafCases(plain);
    ASSERT_FALSE(kept.leafCases.empty());
    const std::string bytes = serializeModel(kept);
    std::uint32_t version = 0;
    std::memcpy(&version, bytes.data() + 8, 4);
    EXPECT_EQ(version, 3u);
    const Model back = parseModel(bytes, "m");
    EXPECT_EQ(back.fileVersion, 3u);
    expectSameModel(back, kept);
    EXPECT_EQ(back.leafCases, kept.leafCases);
    EXPECT_EQ(back.trainingResponse, kept.trainingResponse);
    EXPECT_EQ(serializeModel(back), bytes);
    // Without leaf cases the file is the version 2 file it always was.
    const std::string without = serializeModel(plain);
    std::memcpy(&version, without.data() + 8, 4);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(without.size() < bytes.size(), true);
}

TEST(ModelFile, LeafCasesThatDoNotFitAreRefused) {
    ForestSpec spec;
    spec.ntree = 3;
    const Model good = withLeafCases(randomModel(spec));
    struct Damage {
        const char *name;
        std::function<void(Model &)> apply;
        const char *message;
    };
    const Damage damages[] = {
        {"an entry short", [](Model &m) { m.leafCases.pop_back(); while ((m.leafCases.back() & 0x80000000U) == 0) m.leafCases.pop_back(); m.leafCases.pop_back(); },
         "the leaf cases do not fit the trees"},
        {"an entry over", [](Model &m) { m.leafCases.push_back(0x80000000U); }, "the leaf cases do not fit the trees"},
        {"a case beyond the rows", [](Model &m) { m.leafCases[0] = 0x80000000U | static_cast<std::uint32_t>(m.settings.nCase); },
         "the leaf cases do not fit the trees"},
        {"a response missing", [](Model &m) { m.trainingResponse.pop_back(); },
         "the training responses do not match the training rows"},
        {"a response not finite", [](Model &m) { m.trainingResponse[1] = kInf; }, "a training response is not finite"},
    };
    for (const Damage &d : damages) {
        Model bad = good;
        d.apply(bad);
        try {
            (void)serializeModel(bad);
            ADD_FAILURE() << d.name << ": written";
        } catch (const InputError &e) {
            EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << d.name << ": " << e.what();
        }
    }
}

std::vector<std::pair<std::string, std::string>> damageTargets() {
    ForestSpec reg;
    reg.ntree = 3;
    reg.inBagMax = 1;
    reg.bias = true;
    ForestSpec cls;
    cls.kind = ForestKind::Classification;
    cls.ntree = 3;
    return {{"v1 sample", slurp(kCorpus + "classification-v1.model")},
            {"v1 small", version1Bytes(smallModel())},
            {"v2 small", serializeModel(smallModel())},
            {"v2 regression", serializeModel(randomModel(reg))},
            {"v2 classification", serializeModel(randomModel(cls))},
            {"v3 leaf cases", serializeModel(withLeafCases(randomModel(reg)))}};
}

TEST(ModelFile, EveryTruncationIsRefused) {
    for (const auto &[name, bytes] : damageTargets())
        for (std::size_t n = 0; n < bytes.size(); ++n)
            EXPECT_THROW(parseModel(std::string_view(bytes).substr(0, n), "m"), InputError)
                << name << " length " << n;
}

TEST(ModelFile, EveryFlippedBitIsRefused) {
    for (const auto &[name, bytes] : damageTargets()) {
        std::string damaged = bytes;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            for (int bit = 0; bit < 8; ++bit) {
                damaged[i] = static_cast<char>(bytes[i] ^ (1 << bit));
                EXPECT_THROW(parseModel(damaged, "m"), InputError) << name << " byte " << i << " bit " << bit;
                damaged[i] = bytes[i];
            }
    }
}

struct Corruption {
    const char *name;
    std::function<void(Model &)> apply;
    const char *message;
    bool inVersion2;  // whether version 2 can hold the fault at all
};

// Inconsistent models written with a valid checksum: the reader must find
// the fault itself, in either version.
TEST(ModelFile, InconsistentForestsAreRefused) {
    auto regression = [](Model &m) {
        ForestSpec s;
        s.ntree = 2;
        m = randomModel(s);
    };
    auto firstSplit = [](const Model &m) {
        std::size_t i = 0;
        while (m.forest.nodeState[i] == -1) ++i;
        return i;
    };
    const Corruption cases[] = {
        {"daughter before parent", [](Model &m) { m.forest.childPair[0] = 1; },
         "tree 1, node 1: daughter out of range", true},
        {"daughter past node count", [](Model &m) { m.forest.childPair[1] = 4; }, "daughter out of range",
         true},
        {"node count past slots", [](Model &m) { m.forest.nodeCount[1] = 4; },
         "tree 2: node count out of range", false},
        {"node count zero", [](Model &m) { m.forest.nodeCount[1] = 0; }, "node count out of range", false},
        {"split variable zero", [](Model &m) { m.forest.splitVar[0] = 0; }, "split variable out of range",
         true},
        {"split variable too large", [](Model &m) { m.forest.splitVar[0] = 3; },
         "split variable out of range", true},
        {"unknown state", [](Model &m) { m.forest.nodeState[0] = -3; }, "invalid node state", false},
        {"class zero", [](Model &m) { m.forest.nodeClass[1] = 0; }, "tree 1, node 2: class out of range",
         true},
        {"class too large", [](Model &m) { m.forest.nodeClass[3] = 3; }, "tree 2, node 1: class out of range",
         true},
        {"code above levels", [](Model &m) { m.forest.splitPoint[0] = 8.0; }, "invalid subset code", true},
        {"code not integral", [](Model &m) { m.forest.splitPoint[0] = 2.5; }, "invalid subset code", true},
        {"code out of int range", [](Model &m) { m.forest.splitPoint[0] = 1e12; }, "invalid subset code",
         true},
        {"code NaN", [](Model &m) { m.forest.splitPoint[0] = kNaN; }, "invalid subset code", true},
        {"zero cutoff", [](Model &m) { m.cutoff[1] = 0.0; }, "a cutoff is not positive", true},
        {"short array", [](Model &m) { m.forest.nodeState.pop_back(); }, "forest array of the wrong size",
         false},
        {"33 levels",
         [](Model &m) {
             m.columns[1].levels.clear();
             for (int i = 0; i < 33; ++i) m.columns[1].levels.push_back("l" + std::to_string(i));
         },
         "level count out of range", true},
        {"duplicate level", [](Model &m) { m.columns[1].levels[2] = "blue"; }, "duplicate level \"blue\"",
         true},
        {"duplicate column", [](Model &m) { m.columns[1].name = "num"; }, "duplicate column name", true},
        {"one class", [](Model &m) { m.classLabels.pop_back(); }, "fewer than two classes", true},
        // Values no training produces.
        {"NaN threshold",
         [&](Model &m) {
             regression(m);
             m.forest.splitPoint[firstSplit(m)] = kNaN;
         },
         "split point is not finite", true},
        {"infinite threshold",
         [&](Model &m) {
             regression(m);
             m.forest.splitPoint[firstSplit(m)] = -kInf;
         },
         "split point is not finite", true},
        {"NaN node value",
         [&](Model &m) {
             regression(m);
             m.forest.nodeValue[2] = kNaN;
         },
         "tree 1, node 3: node value is not finite", true},
        {"infinite node value",
         [&](Model &m) {
             regression(m);
             m.forest.nodeValue[0] = kInf;
         },
         "tree 1, node 1: node value is not finite", true},
        {"NaN bias intercept",
         [&](Model &m) {
             regression(m);
             m.hasBiasCoef = true;
             m.biasCoef[0] = kNaN;
         },
         "bias correction coefficients are not finite", true},
        {"infinite bias slope",
         [&](Model &m) {
             regression(m);
             m.hasBiasCoef = true;
             m.biasCoef[1] = kInf;
         },
         "bias correction coefficients are not finite", true},
        // Finite values whose predictions are not: the mean over the trees
        // and the bias line must stay finite.
        {"bias slope of 1e308",
         [&](Model &m) {
             regression(m);
             m.hasBiasCoef = true;
             m.biasCoef[1] = 1e308;
         },
         "the bias correction of its predictions overflows", true},
        {"node values whose mean overflows",
         [&](Model &m) {
             regression(m);
             for (std::size_t i = 0; i < m.forest.nodeValue.size(); ++i)
                 if (m.forest.nodeState[i] == -1) m.forest.nodeValue[i] = 1.5e308;
         },
         "the mean over the trees of its node values overflows", true},
        // Trees larger than what the header says the forest holds.
        {"tree above its node capacity",
         [](Model &m) {
             m.settings.maxNodes = 1;
         },
         "tree 1: node count out of range (3 nodes, more than its node capacity 1", true},
        {"tree above what its sample gives",
         [&](Model &m) {
             regression(m);  // trees of more than 21 nodes
             m.settings.sampleSize = {10};
         },
         "tree 1: node count out of range", true},
        // How the forest was grown.
        {"block sizes of a single stream", [](Model &m) { m.settings.blockTrees = 1; },
         "block sizes given for a single-stream forest", true},
        {"block count off by one",
         [](Model &m) {
             m.settings.growth = Growth::Blocks;
             m.settings.blockTrees = 1;
             m.settings.blockCount = 3;
         },
         "block size and block count do not match the trees", true},
        {"block size zero",
         [](Model &m) {
             m.settings.growth = Growth::Blocks;
             m.settings.blockCount = 1;
         },
         "block size and block count do not match the trees", true},
        {"one forest combined",
         [](Model &m) {
             m.settings.growth = Growth::Combined;
             m.settings.blockCount = 1;
         },
         "combined forest count out of range", true},
        {"unknown growth", [](Model &m) { m.settings.growth = static_cast<Growth>(7); },
         "unknown way of growing the forest", true},
    };
    for (const Corruption &c : cases) {
        Model m = smallModel();
        c.apply(m);
        auto expectRefused = [&](const std::string &bytes, const char *version) {
            try {
                parseModel(bytes, "m");
                ADD_FAILURE() << c.name << " (" << version << "): accepted";
            } catch (const InputError &e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                    << c.name << " (" << version << "): " << e.what();
            }
        };
        if (m.settings.growth == Growth::SingleStream && m.settings.blockTrees == 0)
            expectRefused(version1Bytes(m), "version 1");
        if (c.inVersion2) expectRefused(version2Bytes(m), "version 2");
        EXPECT_THROW(serializeModel(m), InputError) << c.name;
    }
}

TEST(ModelFile, SubsetCodeWithLevelThirtyTwoIsValid) {
    Model m = smallModel();
    m.columns[1].levels.clear();
    for (int i = 0; i < 32; ++i) m.columns[1].levels.push_back("l" + std::to_string(i));
    m.forest.splitPoint[0] = -2147483647.0;  // levels 1 and 32
    EXPECT_NO_THROW(parseModel(serializeModel(m), "m"));
    EXPECT_NO_THROW(parseModel(version1Bytes(m), "m"));
}

struct ContainerDamage {
    const char *name;
    std::function<void(std::string &)> apply;
    const char *message;
};

TEST(ModelFile, DamagedContainersAreRefused) {
    ForestSpec spec;
    spec.ntree = 4;
    spec.inBagMax = 1;
    const std::string good = serializeModel(randomModel(spec));
    ASSERT_EQ(get64(good, sectionAt(good, 6)) & 0xFFFFFFFFu, 1u);  // node values are compressed
    // The sections of a small model, edited before they are assembled.
    const std::string sections = modelSections(smallModel());
    auto editSections = [&](std::size_t section, std::size_t offset, char value) {
        std::string s = sections;
        std::size_t at = 0;
        for (std::size_t i = 0; i < section; ++i) at += 8 + get64(s, at);
        s[at + 8 + offset] = value;
        return modelFileFromSections(s);
    };
    const ContainerDamage cases[] = {
        // The checksum recomputed, the size field left as it is.
        {"file longer than its header says",
         [](std::string &b) {
             b.insert(b.size() - 8, "x");
             put64(b, b.size() - 8, modelChecksum(std::string_view(b).substr(0, b.size() - 8)));
         },
         "longer than its header says"},
        {"file shorter than its header says",
         [](std::string &b) {
             put64(b, 16, b.size() + 1);
             put64(b, b.size() - 8, modelChecksum(std::string_view(b).substr(0, b.size() - 8)));
         },
         "shorter than its header says"},
        // Checksum and size field both recomputed.
        {"bytes after the checksum",
         [](std::string &b) {
             b += std::string(8, '\0');
             reseal(b);
         },
         "bytes after the checksum"},
        {"section count",
         [](std::string &b) {
             put32(b, 12, 8);
             reseal(b);
         },
         "unexpected section count"},
        {"unknown codec",
         [](std::string &b) {
             put32(b, sectionAt(b, 4), 2);
             reseal(b);
         },
         "unknown codec in split points"},
        {"reserved field",
         [](std::string &b) {
             put32(b, sectionAt(b, 2) + 4, 1);
             reseal(b);
         },
         "reserved field set in split variables"},
        {"stored section of another size",
         [](std::string &b) {
             put64(b, sectionAt(b, 1) + 16, get64(b, sectionAt(b, 1) + 16) + 1);
             reseal(b);
         },
         "sizes disagree in node kinds"},
        {"compressed section of another size",
         [](std::string &b) {
             put64(b, sectionAt(b, 6) + 16, get64(b, sectionAt(b, 6) + 16) + 8);
             reseal(b);
         },
         "wrong size of node values"},
        {"damaged frame",
         [](std::string &b) {
             b[sectionAt(b, 6) + 24 + 6] ^= 0x55;
             reseal(b);
         },
         "damaged compressed section: node values"},
        {"compressed header fields",
         [](std::string &b) {
             put32(b, sectionAt(b, 0), 1);
             reseal(b);
         },
         "compressed header fields"},
    };
    for (const ContainerDamage &c : cases) {
        std::string b = good;
        c.apply(b);
        try {
            parseModel(b, "m");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InputError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // The small model: 4 nodes, 1 split, 3 terminal nodes, one byte per
    // field; the last four bytes of its header fields are the in-bag width.
    const std::size_t headBytes = get64(sections, 0);
    const struct {
        const char *name;
        std::size_t section, offset;
        char value;
        const char *message;
    } edits[] = {
        {"node kind past the last node", 1, 0, 0x11, "node kinds beyond the last node"},
        {"split variable past the columns", 2, 0, 2, "tree 1, node 1: split variable out of range"},
        {"class past the classes", 6, 1, 2, "tree 1, node 3: class out of range"},
        {"daughter far away", 3, 0, 100, "tree 1, node 1: daughter out of range"},
        {"right daughter before its parent", 3, 1, 5, "tree 1, node 1: daughter out of range"},
        {"unknown in-bag width", 0, headBytes - 4, 3, "unknown in-bag width"},
        {"in-bag table of a model without one", 0, headBytes - 4, 8, "wrong size of in-bag flags"},
    };
    for (const auto &e : edits) {
        try {
            parseModel(editSections(e.section, e.offset, e.value), "m");
            ADD_FAILURE() << e.name << ": accepted";
        } catch (const InputError &error) {
            EXPECT_NE(std::string(error.what()).find(e.message), std::string::npos)
                << e.name << ": " << error.what();
        }
    }
}

// ---- the file itself ---------------------------------------------------------

class ModelFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "thornbeck-model-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    std::string refusal(const std::string &file) const {
        try {
            readModelFile(file);
        } catch (const InputError &e) {
            return e.what();
        }
        return "accepted";
    }
    std::string dir_;
};

TEST_F(ModelFileOnDisk, ReadsBothVersions) {
    write("v1.model", version1Bytes(smallModel()));
    write("v2.model", serializeModel(smallModel()));
    expectSameModel(readModelFile(path("v1.model")), smallModel());
    expectSameModel(readModelFile(path("v2.model")), smallModel());
}

// What is not a regular file, or not as long as its header says, is refused
// before it is read: none of these may take long or take memory.
TEST_F(ModelFileOnDisk, RefusesWhatIsNotAModelFileOfItsSize) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(path("dir"));
    write("empty", "");
    write("short", "THBK");
    write("future", std::string("THBKFRST\x07\0\0\0", 12) + std::string(40, '\0'));
    auto sparse = [&](const std::string &name, const std::string &head) {
        write(name, head);
        ASSERT_EQ(truncate(path(name).c_str(), off_t{1} << 40), 0);  // a terabyte, almost all of it a hole
    };
    sparse("sparse", "");
    sparse("sparse-v1", version1Bytes(smallModel()));
    sparse("sparse-v2", serializeModel(smallModel()));
    const struct {
        std::string file, message;
    } cases[] = {
        {path("fifo"), "not a regular file"},
        {path("dir"), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {path("missing"), "cannot open"},
        {path("empty"), "not a thornbeck model file"},
        {path("short"), "not a thornbeck model file"},
        {path("future"), "model file version 7 is not supported (this program reads versions 1 to 3)"},
        {path("sparse"), "not a thornbeck model file"},
        {path("sparse-v1"), "is not the one its header gives"},
        {path("sparse-v2"), "is not the one its header gives"},
    };
    for (const auto &c : cases)
        EXPECT_NE(refusal(c.file).find(c.message), std::string::npos) << c.file << ": " << refusal(c.file);
}

// A new file gets its sections at their offsets as they are made, anything
// else the file in order: either way it is the file serializeModel makes.
TEST_F(ModelFileOnDisk, AModelWrittenAsItIsEncodedIsTheSerializedFile) {
    const Model m = modelOfManyFrames(9);
    const std::string bytes = serializeModel(m, 1);
    for (int threads : {1, 7}) {
        OutputFile out(path("m.model"));
        ASSERT_TRUE(out.positioned());
        writeModelFile(out, m, threads);
        out.write("and on");  // the file goes on after the model
        out.commit();
        EXPECT_EQ(slurp(path("m.model")), bytes + "and on") << threads;
    }
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const int fd = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
    std::string got;
    {
        OutputFile out(path("fifo"));
        EXPECT_FALSE(out.positioned());
        std::thread reader([&] {
            char buffer[65536];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        });
        writeModelFile(out, m, 4);
        out.commit();
        reader.join();
    }
    close(fd);
    EXPECT_EQ(got, bytes);
}

// A write that fails on the writing thread (here beyond a file size limit)
// is the caller's error, and the file it was for is never made.
TEST_F(ModelFileOnDisk, AFailedWriteOfASectionIsReportedAndLeavesNoFile) {
    const Model m = modelOfManyFrames(9);
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    void (*const handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 65536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message = "accepted";
    {
        OutputFile out(path("m.model"));
        try {
            writeModelFile(out, m, 4);
        } catch (const InputError &e) {
            message = e.what();
        }
    }
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    EXPECT_NE(message.find("cannot write " + path("m.model")), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(path("m.model")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 0);
}

}  // namespace
}  // namespace thornbeck::cli
