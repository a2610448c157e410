// Version 2 of the model file (layout: docs/model-format.md): each tree
// with its own node count, fields as narrow as their values allow in byte
// planes, regression split nodes as departures from what their daughters
// give, large sections as zstd frames written and read on threads.
#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "model_codec.h"

namespace thornbeck::cli {
namespace modelcodec {
namespace {

// A fixed header, ten sections and the checksum. Each section has its own
// header (codec, stored size, size after decoding) and is stored as is or
// as zstd frames. Section 0 holds every field but the per-node arrays and
// the in-bag table and is never compressed; its fields give the exact size
// of every other section before any of them is decompressed.

constexpr std::uint32_t kSectionCount = 10;
constexpr std::uint32_t kStored = 0, kZstd = 1;
constexpr int kZstdLevel = 3;
constexpr std::size_t kFrameBytes = std::size_t{1} << 20;  // decoded bytes per zstd frame

enum Section : std::uint32_t {
    kHead = 0,
    kSplitFlags = 1,  // a bit per node: 1 for a split node
    kSplitVars = 2,   // per split node: variable - 1
    kDaughters = 3,  // per split node: the left daughter's offset from its usual number, then the right one's
    kSplitPoints = 4,  // per split node
    kSplitGains = 5,   // per split node (regression: departures from the expected gain)
    kNodeValues =
        6,  // regression: terminal nodes, then split departures; classification: class - 1 per terminal node
    kNodeSumSq = 7,    // regression: terminal nodes, then split departures; classification: empty
    kInBag = 8,        // nCase x ntree in-bag entries, or empty
    kPopulations = 9,  // regression: per split node, the right daughter's case count; classification: empty
};

const char *const kSectionNames[kSectionCount] = {
    "header fields", "node kinds",  "split variables",      "daughters",    "split points",
    "split gains",   "node values", "node sums of squares", "in-bag flags", "populations"};

// Bytes per element of an unsigned field whose values are at most `largest`.
int widthFor(std::uint64_t largest) { return largest <= 0xFFu ? 1 : largest <= 0xFFFFu ? 2 : 4; }

std::uint32_t zigzag(std::int64_t v) {
    return static_cast<std::uint32_t>(v >= 0 ? 2 * static_cast<std::uint64_t>(v)
                                             : 2 * static_cast<std::uint64_t>(-v) - 1);
}
std::int64_t unzigzag(std::uint32_t z) {
    return (z & 1u) ? -static_cast<std::int64_t>((static_cast<std::uint64_t>(z) + 1) / 2)
                    : static_cast<std::int64_t>(z / 2);
}

// Fields of w bytes are stored as w planes: byte 0 of every element, then
// byte 1 of every element, and so on. The high bytes of node numbers, codes
// and doubles then lie together, which is what makes them compress.
//
// PlaneWriter writes elements first, first + 1, ... of a planed field of
// `count` elements that occupies out[0 .. count * width).
class PlaneWriter {
public:
    PlaneWriter(std::string &out, std::size_t count, int width, std::size_t first = 0)
        : p_(out.data()), count_(count), next_(first), width_(width) {}
    void put(std::uint64_t v) {
        char *p = p_ + next_++;
        for (int b = 0; b < width_; ++b, p += count_) *p = static_cast<char>(v >> (8 * b));
    }
    void putDouble(double d) { put(std::bit_cast<std::uint64_t>(d)); }

private:
    char *p_;
    std::size_t count_, next_;
    int width_;
};

class PlaneReader {
public:
    PlaneReader(std::string_view bytes, std::size_t count, int width, std::size_t first = 0)
        : p_(reinterpret_cast<const unsigned char *>(bytes.data())),
          count_(count),
          done_(first),
          width_(width) {}
    std::uint64_t get() {
        if (next_ == filled_) fill();
        return block_[next_++];
    }
    double getDouble() { return std::bit_cast<double>(get()); }

private:
    // Gathers the next block of elements plane by plane: sequential reads
    // the compiler can vectorise, where element by element would hop
    // between the planes.
    void fill() {
        const std::size_t first = done_, n = std::min<std::size_t>(kBlock, count_ - first);
        const unsigned char *plane = p_ + first;
        for (std::size_t i = 0; i < n; ++i) block_[i] = plane[i];
        for (int b = 1; b < width_; ++b) {
            plane += count_;
            for (std::size_t i = 0; i < n; ++i) block_[i] |= static_cast<std::uint64_t>(plane[i]) << (8 * b);
        }
        done_ += n;
        next_ = 0;
        filled_ = n;
    }

    static constexpr std::size_t kBlock = 512;
    const unsigned char *p_;
    std::size_t count_, done_, next_ = 0, filled_ = 0;
    int width_;
    std::array<std::uint64_t, kBlock> block_;
};

// The shapes every section follows from: counts of the head section.
struct Shape {
    bool regression = false;
    std::size_t trees = 0, nodes = 0, splits = 0;
    std::int32_t largestTree = 0;
    int varWidth = 1, nodeWidth = 1, classWidth = 1;
    int inBagWidth = 0;  // 0: no table; 1, 2, 4 bytes; 8: one bit per entry
    int populationWidth = 1;
    std::int64_t rootPopulation = 1;
    std::size_t inBagEntries = 0;

    std::size_t sectionBytes(Section s) const {
        switch (s) {
            case kHead:
                return 0;
            case kSplitFlags:
                return (nodes + 7) / 8;
            case kSplitVars:
                return splits * varWidth;
            case kDaughters:
                return 2 * splits * nodeWidth;
            case kSplitPoints:
            case kSplitGains:
                return splits * 8;
            case kNodeValues:
                return regression ? nodes * 8 : (nodes - splits) * classWidth;
            case kNodeSumSq:
                return regression ? nodes * 8 : 0;
            case kInBag:
                return inBagWidth == 8 ? (inBagEntries + 7) / 8 : inBagEntries * inBagWidth;
            case kPopulations:
                return regression ? splits * populationWidth : 0;
        }
        return 0;
    }
};

// Regression split nodes. A split node's value, gain and sum of squares
// follow, up to rounding, from its daughters' values and sums of squares
// and the number of cases on each side: the value is the daughters' mean
// weighted by their counts, the gain is the trainer's criterion on those
// sums, and the sum of squares is the daughters' plus the gain. The file
// holds each daughter count split, and for these three fields only the
// bits in which the real value departs from the expected one (exclusive
// or): mostly zeros in the high bytes. Daughters come after their parent,
// so a reader going from a tree's last node back has them when it needs
// them. The counts go the other way: the root has the sample size, and a
// split node of n cases gives r to its right daughter and n - r to its
// left one. The departures restore every bit whatever the counts are; the
// writer estimates them from the values, and only the size of the file
// depends on how well.
double expectedValue(double nLeft, double nRight, double left, double right) {
    return (nLeft * left + nRight * right) / (nLeft + nRight);
}
double expectedGain(double nLeft, double nRight, double left, double right, double value) {
    const double sumLeft = nLeft * left, sumRight = nRight * right, sum = (nLeft + nRight) * value;
    return (sumLeft * sumLeft / nLeft + sumRight * sumRight / nRight) - sum * sum / (nLeft + nRight);
}
std::uint64_t departure(double actual, double expected) {
    return std::bit_cast<std::uint64_t>(actual) ^ std::bit_cast<std::uint64_t>(expected);
}
double restored(double departureBits, double expected) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(departureBits) ^
                                 std::bit_cast<std::uint64_t>(expected));
}

// The case count a regression tree's root starts with: the sample size.
std::int64_t rootPopulation(const Model &m) {
    const std::vector<std::int32_t> &size = m.settings.sampleSize;
    return size.size() == 1 && size[0] >= 1 ? size[0] : 1;
}

// The writer's estimate of how many of a split node's n cases went right,
// from where its value lies between its daughters'; in 0 .. n.
std::int64_t estimatedRight(std::int64_t n, double value, double left, double right) {
    const double r = std::nearbyint((value - left) / (right - left) * static_cast<double>(n));
    if (!(r >= 0.0)) return 0;
    return r >= static_cast<double>(n) ? n : static_cast<std::int64_t>(r);
}

// Slot of a daughter within its tree's slice, or `slots` when it lies
// outside (in a model that is not valid).
std::size_t daughterSlot(std::int32_t daughter, std::size_t slots) {
    return daughter >= 1 && static_cast<std::size_t>(daughter) <= slots
               ? static_cast<std::size_t>(daughter - 1)
               : slots;
}

void writeHead(Writer &w, const Model &m, int inBagWidth) {
    w.u32(static_cast<std::uint32_t>(m.kind));
    w.str(m.target);
    w.strings(m.classLabels);
    w.u32(static_cast<std::uint32_t>(m.columns.size()));
    for (const ColumnSchema &c : m.columns) {
        w.str(c.name);
        w.u8(c.categorical);
        w.strings(c.levels);
    }
    writeSettings(w, m.settings);
    w.u32(static_cast<std::uint32_t>(m.settings.growth));
    w.i32(m.settings.blockTrees);
    w.i32(m.settings.blockCount);
    w.ints(m.forest.nodeCount);
    w.doubles(m.cutoff);
    w.u8(m.hasBiasCoef);
    if (m.hasBiasCoef) {
        w.f64(m.biasCoef[0]);
        w.f64(m.biasCoef[1]);
    }
    w.doubles(m.oobError);
    w.doubles(m.testError);
    w.ints(m.confusion);
    w.f64(m.responseVariance);
    w.i32(m.importanceColumns);
    w.doubles(m.importance);
    w.doubles(m.importanceSD);
    w.u32(static_cast<std::uint32_t>(inBagWidth));
}

// Reads the head section into m and returns the shapes of the others,
// except the split count, which the node kinds give.
Shape readHead(std::string_view bytes, Model &m, const std::string &source) {
    Reader r(bytes, source);
    m.fileVersion = 2;
    readSchema(r, m);
    const std::uint32_t nVar = static_cast<std::uint32_t>(m.columns.size());
    m.settings = readSettings(r);
    m.settings.growth = static_cast<Growth>(r.u32("growth"));
    m.settings.blockTrees = r.i32("block size");
    m.settings.blockCount = r.i32("block count");
    m.forest.nodeCount = r.ints("node counts");
    m.cutoff = r.doubles("cutoffs");
    m.hasBiasCoef = r.u8("bias correction");
    if (m.hasBiasCoef) {
        m.biasCoef[0] = r.f64("bias correction");
        m.biasCoef[1] = r.f64("bias correction");
    }
    m.oobError = r.doubles("error trajectory");
    m.testError = r.doubles("test trajectory");
    m.confusion = r.ints("confusion matrix");
    m.responseVariance = r.f64("response variance");
    m.importanceColumns = r.i32("importance");
    m.importance = r.doubles("importance");
    m.importanceSD = r.doubles("importance errors");
    const std::uint32_t inBagWidth = r.u32("in-bag width");
    if (!r.atEnd()) r.corrupt("bytes after the last header field");

    Shape shape;
    shape.regression = m.kind == ForestKind::Regression;
    const std::vector<std::int32_t> &counts = m.forest.nodeCount;
    if (m.settings.ntree < 1 || counts.size() != static_cast<std::size_t>(m.settings.ntree))
        r.corrupt("node counts do not match the trees");
    shape.trees = counts.size();
    // Nothing is decoded for a tree larger than its settings allow.
    const std::int64_t most = largestTreeAllowed(m.settings);
    if (most < 1) r.corrupt("sample size or node capacity out of range");
    for (std::size_t t = 0; t < counts.size(); ++t) {
        const std::int32_t n = counts[t];
        if (n < 1 || n > most)
            r.corrupt("tree " + std::to_string(t + 1) + ": node count out of range" +
                      (n > most ? " (" + std::to_string(n) + " nodes, more than its node capacity " +
                                      std::to_string(m.settings.maxNodes) + " and sample size allow)"
                                : ""));
        shape.nodes += static_cast<std::size_t>(n);
        shape.largestTree = std::max(shape.largestTree, n);
    }
    // The compact arrays (childPair two entries per node) must fit the
    // library's int lengths.
    if (shape.nodes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2))
        r.corrupt("forest too large");
    shape.varWidth = widthFor(nVar > 0 ? nVar - 1 : 0);
    shape.nodeWidth = widthFor(2 * static_cast<std::uint64_t>(shape.largestTree));
    shape.classWidth = widthFor(m.classLabels.empty() ? 0 : m.classLabels.size() - 1);
    if (inBagWidth != 0 && inBagWidth != 1 && inBagWidth != 2 && inBagWidth != 4 && inBagWidth != 8)
        r.corrupt("unknown in-bag width");
    shape.inBagWidth = static_cast<int>(inBagWidth);
    shape.rootPopulation = rootPopulation(m);
    shape.populationWidth = widthFor(static_cast<std::uint64_t>(shape.rootPopulation));
    if (inBagWidth != 0) {
        if (m.settings.nCase < 1 || m.settings.nCase > std::numeric_limits<std::int32_t>::max())
            r.corrupt("training rows out of range");
        shape.inBagEntries = static_cast<std::size_t>(m.settings.nCase) * shape.trees;
    }
    return shape;
}

// The array sizes the encoder relies on; all a model must satisfy to be
// written unchecked.
void requireShape(const Model &m) {
    const ForestArrays &f = m.forest;
    const std::size_t ntree = f.nodeCount.size();
    bool ok = ntree >= 1;
    std::size_t size = 0;
    for (std::int32_t n : f.nodeCount) {
        ok = ok && n >= 1;
        size += static_cast<std::size_t>(std::max(n, 0));
    }
    ok = ok && f.nodeState.size() == size && f.splitVar.size() == size && f.splitPoint.size() == size &&
         f.splitGain.size() == size;
    if (m.kind == ForestKind::Regression)
        ok = ok && f.leftChild.size() == size && f.rightChild.size() == size && f.nodeValue.size() == size &&
             f.nodeSumSq.size() == size;
    else
        ok = ok && f.childPair.size() == 2 * size && f.nodeClass.size() == size;
    if (!ok) throw InputError("the model to write: forest arrays of the wrong size");
}

int inBagWidthOf(const Model &m) {
    if (m.keptInBag.empty()) return 0;
    std::uint32_t largest = 0;
    for (std::int32_t v : m.keptInBag) largest = std::max(largest, static_cast<std::uint32_t>(v));
    return largest <= 1 ? 8 : widthFor(largest);
}

// The per-node sections of a model, uncompressed; trees are encoded in
// parallel, each into its own part of every section.
std::array<std::string, kSectionCount> encodeSections(const Model &m, int threads,
                                                      std::uint32_t only = kSectionCount) {
    const ForestArrays &f = m.forest;
    const bool regression = m.kind == ForestKind::Regression;
    Shape shape;
    shape.regression = regression;
    shape.trees = f.nodeCount.size();
    // Where each tree's nodes and split nodes start, in the arrays and in
    // the sections.
    std::vector<std::size_t> nodeStart(shape.trees + 1, 0), splitStart(shape.trees + 1, 0);
    for (std::size_t t = 0; t < shape.trees; ++t) {
        const std::int32_t count = f.nodeCount[t];
        shape.largestTree = std::max(shape.largestTree, count);
        std::size_t splits = 0;
        for (std::int32_t k = 0; k < count; ++k) splits += f.nodeState[nodeStart[t] + k] != -1;
        nodeStart[t + 1] = nodeStart[t] + static_cast<std::size_t>(count);
        splitStart[t + 1] = splitStart[t] + splits;
    }
    shape.nodes = nodeStart[shape.trees];
    shape.splits = splitStart[shape.trees];
    shape.varWidth = widthFor(m.columns.empty() ? 0 : m.columns.size() - 1);
    shape.nodeWidth = widthFor(2 * static_cast<std::uint64_t>(shape.largestTree));
    shape.classWidth = widthFor(m.classLabels.empty() ? 0 : m.classLabels.size() - 1);
    shape.inBagWidth = inBagWidthOf(m);
    shape.inBagEntries = m.keptInBag.size();
    shape.rootPopulation = rootPopulation(m);
    shape.populationWidth = widthFor(static_cast<std::uint64_t>(shape.rootPopulation));

    // `only`: the one section to encode (the others stay empty and are not
    // written), or kSectionCount for all of them.
    auto on = [only](Section s) { return only == kSectionCount || only == s; };
    std::array<std::string, kSectionCount> out;
    for (std::uint32_t s = 1; s < kSectionCount; ++s)
        if (on(static_cast<Section>(s))) out[s].assign(shape.sectionBytes(static_cast<Section>(s)), '\0');
    const std::size_t terminals = shape.nodes - shape.splits;
    const auto parts = ranges(shape.trees, threads);
    parallelFor(parts.size(), threads, [&](std::size_t part) {
        for (std::size_t t = parts[part].first; t < parts[part].second; ++t) {
            const std::size_t node = nodeStart[t], split = splitStart[t], terminal = node - split;
            PlaneWriter vars(out[kSplitVars], shape.splits, shape.varWidth, split);
            PlaneWriter lefts(out[kDaughters], 2 * shape.splits, shape.nodeWidth, split);
            PlaneWriter rights(out[kDaughters], 2 * shape.splits, shape.nodeWidth, shape.splits + split);
            PlaneWriter points(out[kSplitPoints], shape.splits, 8, split);
            PlaneWriter gains(out[kSplitGains], shape.splits, 8, split);
            // Regression values and sums of squares: the terminal nodes'
            // first, then the split nodes' departures; the two kinds
            // compress better apart.
            PlaneWriter values(out[kNodeValues], regression ? shape.nodes : terminals,
                               regression ? 8 : shape.classWidth, terminal);
            PlaneWriter splitValues(out[kNodeValues], regression ? shape.nodes : 0, 8, terminals + split);
            PlaneWriter leafSumSq(out[kNodeSumSq], regression ? shape.nodes : 0, 8, terminal);
            PlaneWriter splitSumSq(out[kNodeSumSq], regression ? shape.nodes : 0, 8, terminals + split);
            PlaneWriter populations(out[kPopulations], regression ? shape.splits : 0, shape.populationWidth,
                                    split);
            const std::size_t base = nodeStart[t], slots = static_cast<std::size_t>(f.nodeCount[t]);
            // Case counts, from the root down (see expectedValue).
            std::vector<std::int64_t> count;
            if (regression && (on(kPopulations) || on(kNodeValues) || on(kSplitGains) || on(kNodeSumSq))) {
                count.assign(slots + 1, 0);
                count[0] = shape.rootPopulation;
                for (std::int32_t k = 0; k < f.nodeCount[t]; ++k) {
                    const std::size_t i = base + k;
                    if (f.nodeState[i] == -1) continue;
                    const std::size_t l = daughterSlot(f.leftChild[i], slots),
                                      r = daughterSlot(f.rightChild[i], slots);
                    const double left = l < slots ? f.nodeValue[base + l] : 0.0,
                                 right = r < slots ? f.nodeValue[base + r] : 0.0;
                    const std::int64_t n = std::clamp<std::int64_t>(count[k], 0, shape.rootPopulation);
                    const std::int64_t goesRight = estimatedRight(n, f.nodeValue[i], left, right);
                    if (on(kPopulations)) populations.put(static_cast<std::uint64_t>(goesRight));
                    count[l] = n - goesRight;
                    count[r] = goesRight;
                }
            }
            // A tree's j-th split node (0-based, in node order) has daughters
            // 2j + 2 and 2j + 3 when it was grown by splitting nodes in
            // order; only departures from that are stored.
            std::int64_t j = 0;
            for (std::int32_t k = 0; k < f.nodeCount[t]; ++k) {
                const std::size_t i = base + k;
                if (f.nodeState[i] == -1) {
                    if (regression) {
                        if (on(kNodeValues)) values.putDouble(f.nodeValue[i]);
                        if (on(kNodeSumSq)) leafSumSq.putDouble(f.nodeSumSq[i]);
                    } else if (on(kNodeValues)) {
                        values.put(static_cast<std::uint32_t>(f.nodeClass[i] - 1));
                    }
                    continue;
                }
                const std::int64_t left = regression ? f.leftChild[i] : f.childPair[2 * i];
                const std::int64_t right = regression ? f.rightChild[i] : f.childPair[2 * i + 1];
                if (on(kSplitVars)) vars.put(static_cast<std::uint32_t>(f.splitVar[i] - 1));
                if (on(kDaughters)) {
                    lefts.put(zigzag(left - (2 * j + 2)));
                    rights.put(zigzag(right - left - 1));
                }
                if (on(kSplitPoints)) points.putDouble(f.splitPoint[i]);
                ++j;
                if (!regression) {
                    if (on(kSplitGains)) gains.putDouble(f.splitGain[i]);
                    continue;
                }
                if (!on(kNodeValues) && !on(kSplitGains) && !on(kNodeSumSq)) continue;
                const std::size_t l = daughterSlot(f.leftChild[i], slots),
                                  r = daughterSlot(f.rightChild[i], slots);
                const double nLeft = static_cast<double>(count[l]), nRight = static_cast<double>(count[r]);
                const double vLeft = l < slots ? f.nodeValue[base + l] : 0.0,
                             vRight = r < slots ? f.nodeValue[base + r] : 0.0;
                const double ssLeft = l < slots ? f.nodeSumSq[base + l] : 0.0,
                             ssRight = r < slots ? f.nodeSumSq[base + r] : 0.0;
                const double value = f.nodeValue[i], gain = f.splitGain[i];
                if (on(kNodeValues))
                    splitValues.put(departure(value, expectedValue(nLeft, nRight, vLeft, vRight)));
                if (on(kSplitGains))
                    gains.put(departure(gain, expectedGain(nLeft, nRight, vLeft, vRight, value)));
                if (on(kNodeSumSq)) splitSumSq.put(departure(f.nodeSumSq[i], ssLeft + ssRight + gain));
            }
        }
    });
    // Node kinds: trees share the bytes at their edges, so one pass.
    std::string &flags = out[kSplitFlags];
    for (std::size_t t = 0; t < shape.trees && on(kSplitFlags); ++t)
        for (std::int32_t k = 0; k < f.nodeCount[t]; ++k) {
            const std::size_t bit = nodeStart[t] + static_cast<std::size_t>(k);
            if (f.nodeState[bit] != -1)
                flags[bit / 8] = static_cast<char>(flags[bit / 8] | (1 << (bit % 8)));
        }
    if (shape.inBagWidth != 0 && on(kInBag)) {
        const std::size_t n = m.keptInBag.size();
        std::string &bag = out[kInBag];
        if (shape.inBagWidth == 8) {
            for (std::size_t e = 0; e < n; ++e)
                if (m.keptInBag[e] != 0) bag[e / 8] = static_cast<char>(bag[e / 8] | (1 << (e % 8)));
        } else {
            PlaneWriter w(bag, n, shape.inBagWidth);
            for (std::int32_t v : m.keptInBag) w.put(static_cast<std::uint32_t>(v));
        }
    }
    return out;
}

// A vector of n zeros. Large ones are backed by huge pages where the
// system offers them on request (a forest of many nodes then takes a
// fraction of the page faults, which are much of the time a load takes),
// and their pages are first touched by several threads, which share the
// kernel's work of clearing them; filling the vector then finds them mapped.
template <class T>
void zeroed(std::vector<T> &v, std::size_t n, int threads) {
    std::vector<T>().swap(v);
    v.reserve(n);
    const std::size_t bytes = n * sizeof(T);
    adviseHugePages(v.data(), bytes);
    if (bytes >= (std::size_t{64} << 20)) {
        volatile unsigned char *storage = reinterpret_cast<unsigned char *>(v.data());
        const auto parts = ranges(bytes / 4096, threads);
        parallelFor(parts.size(), threads, [&](std::size_t part) {
            for (std::size_t page = parts[part].first; page < parts[part].second; ++page)
                storage[page * 4096] = 0;
        });
    }
    v.resize(n);
}

// The same for a buffer that is reused: it keeps its memory when it is
// large enough.
void zeroedBytes(std::string &buffer, std::size_t n) {
    if (buffer.capacity() < n) {
        std::string().swap(buffer);
        buffer.reserve(n);
        adviseHugePages(buffer.data(), n);
    }
    buffer.resize(n);
}

struct ZstdDecoder {
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ~ZstdDecoder() { ZSTD_freeDCtx(context); }
};

// The decoded bytes of a section: the stored ones, or the decompressed ones
// in `buffer`. A compressed section is one or more zstd frames, each with
// its size in its own header; they are decompressed in parallel, each into
// its place. The decoded size was checked against the shape before, and
// the frames must fill it exactly.
std::string_view decodeSection(std::uint32_t codec, std::string_view stored, std::size_t size,
                               std::string &buffer, const Reader &r, const char *name, int threads) {
    if (codec == kStored) return stored;
    auto damaged = [&]() { r.corrupt(std::string("damaged compressed section: ") + name); };
    struct Frame {
        std::string_view in;
        std::size_t at, size;
    };
    std::vector<Frame> frames;
    std::size_t at = 0;
    for (std::string_view rest = stored; !rest.empty();) {
        const std::size_t in = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
        const unsigned long long out = ZSTD_getFrameContentSize(rest.data(), rest.size());
        if (ZSTD_isError(in) || out == ZSTD_CONTENTSIZE_UNKNOWN || out == ZSTD_CONTENTSIZE_ERROR ||
            out > size - at)
            damaged();
        frames.push_back({rest.substr(0, in), at, static_cast<std::size_t>(out)});
        at += static_cast<std::size_t>(out);
        rest.remove_prefix(in);
    }
    if (at != size) damaged();
    zeroedBytes(buffer, size);
    parallelFor(frames.size(), threads, [&](std::size_t i) {
        thread_local ZstdDecoder decoder;
        if (decoder.context == nullptr) throw std::bad_alloc();
        const Frame &fr = frames[i];
        const std::size_t got =
            ZSTD_decompressDCtx(decoder.context, buffer.data() + fr.at, fr.size, fr.in.data(), fr.in.size());
        if (ZSTD_isError(got) || got != fr.size) damaged();
    });
    return std::string_view(buffer.data(), size);
}

// A decoded variable, daughter or class as the forest arrays hold it. The
// validation that follows decoding names any value out of range; one that
// an int cannot hold becomes 0, which is out of range for all three.
std::int32_t fieldValue(std::int64_t v) {
    return v >= 0 && v <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(v) : 0;
}
std::int32_t fieldValue(std::uint64_t v) {
    return fieldValue(static_cast<std::int64_t>(std::min<std::uint64_t>(v, 1ull << 40)));
}

struct SectionEntry {
    std::uint32_t codec = 0;
    std::string_view stored;
    std::uint64_t size = 0;
};

}  // namespace

Model parseVersion2(std::string_view bytes, const std::string &source, int threads) {
    Reader r(bytes, source);
    char magic[sizeof kModelMagic];
    r.raw(magic, sizeof magic, "header");
    r.u32("header");
    const std::uint32_t sections = r.u32("header");
    const std::uint64_t fileBytes = r.u64("header");
    if (fileBytes != bytes.size())
        r.corrupt(bytes.size() < fileBytes ? "truncated: the file is shorter than its header says"
                                           : "the file is longer than its header says");
    if (sections != kSectionCount) r.corrupt("unexpected section count");
    // The sizes are followed first, so that the checksum can be checked
    // over the file before any other field is looked at.
    std::array<SectionEntry, kSectionCount> entry;
    std::array<std::uint32_t, kSectionCount> reserved{};
    for (std::uint32_t s = 0; s < kSectionCount; ++s) {
        entry[s].codec = r.u32(kSectionNames[s]);
        reserved[s] = r.u32(kSectionNames[s]);
        const std::uint64_t stored = r.u64(kSectionNames[s]);
        entry[s].size = r.u64(kSectionNames[s]);
        entry[s].stored = r.view(stored, kSectionNames[s]);
    }
    const std::string_view body = bytes.substr(0, bytes.size() - 8);
    const std::uint64_t storedSum = r.u64("checksum");
    if (!r.atEnd()) r.corrupt("bytes after the checksum");
    if (storedSum != modelChecksum(body)) r.corrupt("checksum mismatch: the file is damaged");
    for (std::uint32_t s = 0; s < kSectionCount; ++s) {
        if (reserved[s] != 0) r.corrupt(std::string("reserved field set in ") + kSectionNames[s]);
        if (entry[s].codec != kStored && entry[s].codec != kZstd)
            r.corrupt(std::string("unknown codec in ") + kSectionNames[s]);
        if (entry[s].codec == kStored && entry[s].size != entry[s].stored.size())
            r.corrupt(std::string("sizes disagree in ") + kSectionNames[s]);
    }
    if (entry[kHead].codec != kStored) r.corrupt("compressed header fields");

    Model m;
    Shape shape = readHead(entry[kHead].stored, m, source);
    // Sections are decoded one after the other into one buffer, which the
    // next one reuses (the populations have one of their own).
    std::string buffer, populationBuffer;
    auto section = [&](Section s) {
        // The size every section must have follows from the fields read
        // before it; nothing is decompressed into more than that.
        if (entry[s].size != shape.sectionBytes(s))
            r.corrupt(std::string("wrong size of ") + kSectionNames[s]);
        return decodeSection(entry[s].codec, entry[s].stored, shape.sectionBytes(s),
                             s == kPopulations ? populationBuffer : buffer, r, kSectionNames[s], threads);
    };

    ForestArrays &f = m.forest;
    const bool regression = shape.regression;
    // The trees are held compactly, as the library keeps them.
    const std::size_t all = shape.nodes;
    const std::int32_t splitState = regression ? -3 : 1;
    // Trees are decoded in parallel, each from its own part of every
    // section: where those parts start follows from the node counts and,
    // for split nodes, from the node kinds.
    std::vector<std::size_t> nodeStart(shape.trees + 1, 0), splitStart(shape.trees + 1, 0);
    for (std::size_t t = 0; t < shape.trees; ++t)
        nodeStart[t + 1] = nodeStart[t] + static_cast<std::size_t>(f.nodeCount[t]);
    const auto parts = ranges(shape.trees, threads);
    auto eachTree = [&](const std::function<void(std::size_t)> &decode) {
        parallelFor(parts.size(), threads, [&](std::size_t part) {
            for (std::size_t t = parts[part].first; t < parts[part].second; ++t) decode(t);
        });
    };
    {
        const std::string_view flags = section(kSplitFlags);
        zeroed(f.nodeState, all, threads);
        std::vector<std::size_t> splits(shape.trees, 0);
        eachTree([&](std::size_t t) {
            for (std::int32_t k = 0; k < f.nodeCount[t]; ++k) {
                const std::size_t bit = nodeStart[t] + static_cast<std::size_t>(k);
                const bool split = (static_cast<unsigned char>(flags[bit / 8]) >> (bit % 8)) & 1u;
                f.nodeState[bit] = split ? splitState : -1;
                splits[t] += split;
            }
        });
        for (std::size_t t = 0; t < shape.trees; ++t) splitStart[t + 1] = splitStart[t] + splits[t];
        shape.splits = splitStart[shape.trees];
        if (shape.nodes % 8 != 0 && (static_cast<unsigned char>(flags.back()) >> (shape.nodes % 8)) != 0)
            r.corrupt("node kinds beyond the last node");
    }
    // Visits the split nodes of tree t in order, with their rank in the tree.
    auto forSplits = [&](std::size_t t, auto &&visit) {
        std::int64_t j = 0;
        for (std::int32_t k = 0; k < f.nodeCount[t]; ++k) {
            const std::size_t i = nodeStart[t] + k;
            if (f.nodeState[i] != -1) visit(i, j++);
        }
    };
    {
        const std::string_view bytes = section(kSplitVars);
        zeroed(f.splitVar, all, threads);
        eachTree([&](std::size_t t) {
            PlaneReader vars(bytes, shape.splits, shape.varWidth, splitStart[t]);
            forSplits(t, [&](std::size_t i, std::int64_t) { f.splitVar[i] = fieldValue(vars.get() + 1); });
        });
    }
    {
        const std::string_view bytes = section(kDaughters);
        // Regression daughters go to leftChild and rightChild, classification
        // ones to the pairs of childPair.
        std::int32_t *left = nullptr, *right = nullptr;
        std::size_t step = 1;
        if (regression) {
            zeroed(f.leftChild, all, threads);
            zeroed(f.rightChild, all, threads);
            left = f.leftChild.data();
            right = f.rightChild.data();
        } else {
            zeroed(f.childPair, 2 * all, threads);
            left = f.childPair.data();
            right = left + 1;
            step = 2;
        }
        eachTree([&](std::size_t t) {
            PlaneReader lefts(bytes, 2 * shape.splits, shape.nodeWidth, splitStart[t]);
            PlaneReader rights(bytes, 2 * shape.splits, shape.nodeWidth, shape.splits + splitStart[t]);
            forSplits(t, [&](std::size_t i, std::int64_t j) {
                const std::int32_t l =
                    fieldValue(unzigzag(static_cast<std::uint32_t>(lefts.get())) + 2 * j + 2);
                left[step * i] = l;
                right[step * i] = fieldValue(unzigzag(static_cast<std::uint32_t>(rights.get())) + l + 1);
            });
        });
    }
    auto splitDoubles = [&](Section s, std::vector<double> &into) {
        const std::string_view bytes = section(s);
        zeroed(into, all, threads);
        eachTree([&](std::size_t t) {
            PlaneReader p(bytes, shape.splits, 8, splitStart[t]);
            forSplits(t, [&](std::size_t i, std::int64_t) { into[i] = p.getDouble(); });
        });
    };
    splitDoubles(kSplitPoints, f.splitPoint);
    // Regression gains are departures, restored below with the values.
    splitDoubles(kSplitGains, f.splitGain);
    const std::size_t terminals = shape.nodes - shape.splits;
    if (regression) {
        const std::string_view populations = section(kPopulations);
        const std::string_view values = section(kNodeValues);
        zeroed(f.nodeValue, all, threads);
        eachTree([&](std::size_t t) {
            PlaneReader leaves(values, shape.nodes, 8, nodeStart[t] - splitStart[t]);
            PlaneReader departures(values, shape.nodes, 8, terminals + splitStart[t]);
            for (std::int32_t k = 0; k < f.nodeCount[t]; ++k) {
                const std::size_t i = nodeStart[t] + k;
                f.nodeValue[i] = f.nodeState[i] == -1 ? leaves.getDouble() : departures.getDouble();
            }
        });
        const std::string_view sumSq = section(kNodeSumSq);
        zeroed(f.nodeSumSq, all, threads);
        eachTree([&](std::size_t t) {
            PlaneReader leaves(sumSq, shape.nodes, 8, nodeStart[t] - splitStart[t]);
            PlaneReader departures(sumSq, shape.nodes, 8, terminals + splitStart[t]);
            const std::size_t base = nodeStart[t], slots = static_cast<std::size_t>(f.nodeCount[t]);
            for (std::int32_t k = 0; k < f.nodeCount[t]; ++k) {
                const std::size_t i = base + k;
                f.nodeSumSq[i] = f.nodeState[i] == -1 ? leaves.getDouble() : departures.getDouble();
            }
            // Case counts from the root down, as the writer made them.
            std::vector<std::int64_t> count(slots + 1, 0);
            count[0] = shape.rootPopulation;
            PlaneReader p(populations, shape.splits, shape.populationWidth, splitStart[t]);
            for (std::int32_t k = 0; k < f.nodeCount[t]; ++k) {
                const std::size_t i = base + k;
                if (f.nodeState[i] == -1) continue;
                const std::int64_t n = std::clamp<std::int64_t>(count[k], 0, shape.rootPopulation);
                const auto goesRight = static_cast<std::int64_t>(p.get());
                count[daughterSlot(f.leftChild[i], slots)] = n - goesRight;
                count[daughterSlot(f.rightChild[i], slots)] = goesRight;
            }
            // A split node's daughters come after it: going from the last
            // node back restores them before it.
            for (std::int32_t k = f.nodeCount[t] - 1; k >= 0; --k) {
                const std::size_t i = base + static_cast<std::size_t>(k);
                if (f.nodeState[i] == -1) continue;
                const std::size_t l = daughterSlot(f.leftChild[i], slots),
                                  r = daughterSlot(f.rightChild[i], slots);
                const double nLeft = static_cast<double>(count[l]), nRight = static_cast<double>(count[r]);
                const double vLeft = l < slots ? f.nodeValue[base + l] : 0.0,
                             vRight = r < slots ? f.nodeValue[base + r] : 0.0;
                const double ssLeft = l < slots ? f.nodeSumSq[base + l] : 0.0,
                             ssRight = r < slots ? f.nodeSumSq[base + r] : 0.0;
                f.nodeValue[i] = restored(f.nodeValue[i], expectedValue(nLeft, nRight, vLeft, vRight));
                f.splitGain[i] =
                    restored(f.splitGain[i], expectedGain(nLeft, nRight, vLeft, vRight, f.nodeValue[i]));
                f.nodeSumSq[i] = restored(f.nodeSumSq[i], ssLeft + ssRight + f.splitGain[i]);
            }
        });
    } else {
        const std::string_view bytes = section(kNodeValues);
        zeroed(f.nodeClass, all, threads);
        eachTree([&](std::size_t t) {
            PlaneReader p(bytes, terminals, shape.classWidth, nodeStart[t] - splitStart[t]);
            for (std::int32_t k = 0; k < f.nodeCount[t]; ++k) {
                const std::size_t i = nodeStart[t] + k;
                if (f.nodeState[i] == -1) f.nodeClass[i] = fieldValue(p.get() + 1);
            }
        });
        section(kNodeSumSq);
        section(kPopulations);
    }
    {
        const std::string_view bag = section(kInBag);
        zeroed(m.keptInBag, shape.inBagEntries, threads);
        if (shape.inBagWidth == 8) {
            for (std::size_t e = 0; e < shape.inBagEntries; ++e)
                m.keptInBag[e] = (static_cast<unsigned char>(bag[e / 8]) >> (e % 8)) & 1;
            if (shape.inBagEntries % 8 != 0 &&
                (static_cast<unsigned char>(bag.back()) >> (shape.inBagEntries % 8)) != 0)
                r.corrupt("in-bag flags beyond the last entry");
        } else if (shape.inBagWidth != 0) {
            PlaneReader p(bag, shape.inBagEntries, shape.inBagWidth);
            for (std::int32_t &v : m.keptInBag)
                v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.get()));
        }
    }
    std::string().swap(buffer);
    std::string().swap(populationBuffer);
    validateModel(m, source, threads);
    return m;
}

namespace {

void appendSection(std::string &file, std::uint32_t codec, std::string_view stored, std::uint64_t size) {
    Writer w;
    w.u32(codec);
    w.u32(0);
    w.u64(stored.size());
    w.u64(size);
    file += w.bytes();
    file.append(stored.data(), stored.size());
}

struct ZstdEncoder {
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ~ZstdEncoder() { ZSTD_freeCCtx(context); }
};

// A section compressed as frames of kFrameBytes each (the last one
// shorter), so that a reader can decompress them in parallel. Frames are
// compressed independently, so the bytes do not depend on the threads.
std::string compressSection(std::string_view raw, int threads) {
    const std::size_t frames = (raw.size() + kFrameBytes - 1) / kFrameBytes;
    std::vector<std::string> packed(frames);
    parallelFor(frames, threads, [&](std::size_t i) {
        thread_local ZstdEncoder encoder;
        if (encoder.context == nullptr) throw std::bad_alloc();
        const std::string_view in = raw.substr(i * kFrameBytes, kFrameBytes);
        std::string &out = packed[i];
        out.resize(ZSTD_compressBound(in.size()));
        const std::size_t n =
            ZSTD_compressCCtx(encoder.context, out.data(), out.size(), in.data(), in.size(), kZstdLevel);
        if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
        out.resize(n);
    });
    std::string all;
    for (const std::string &p : packed) all += p;
    return all;
}

// Assembles the file: each forest section compressed where that makes it
// smaller.
// `section(s, scratch)` gives section s uncompressed, made in `scratch` or
// elsewhere; it is asked for one section at a time, so that a writer needs
// to hold only one uncompressed section besides the file.
std::string assembleFile(std::string_view head,
                         const std::function<std::string_view(std::uint32_t, std::string &)> &section,
                         int threads) {
    std::string file;
    Writer w;
    w.raw(kModelMagic, sizeof kModelMagic);
    w.u32(kModelVersion);
    w.u32(kSectionCount);
    w.u64(0);  // the file size, filled in below
    file = std::move(w.bytes());
    appendSection(file, kStored, head, head.size());
    std::string scratch;
    for (std::uint32_t s = 1; s < kSectionCount; ++s) {
        const std::string_view raw = section(s, scratch);
        if (raw.size() >= 64) {
            const std::string packed = compressSection(raw, threads);
            if (packed.size() < raw.size()) {
                appendSection(file, kZstd, packed, raw.size());
                std::string().swap(scratch);
                continue;
            }
        }
        appendSection(file, kStored, raw, raw.size());
        std::string().swap(scratch);
    }
    const std::uint64_t total = file.size() + 8;
    std::memcpy(file.data() + sizeof kModelMagic + 8, &total, 8);
    const std::uint64_t sum = modelChecksum(file);
    file.append(reinterpret_cast<const char *>(&sum), 8);
    return file;
}

std::string headOf(const Model &m) {
    Writer head;
    writeHead(head, m, inBagWidthOf(m));
    return std::move(head.bytes());
}

}  // namespace

// Where a version 2 file ends by its header and section headers.
std::uint64_t version2Length(FileWalk &w) {
    w.skip(sizeof kModelMagic + 4, "header");
    const std::uint32_t sections = w.u32("header");
    const std::uint64_t fileBytes = w.u64("header");
    if (sections != kSectionCount) w.corrupt("unexpected section count");
    for (std::uint32_t s = 0; s < kSectionCount; ++s) {
        w.skip(8, kSectionNames[s]);
        const std::uint64_t stored = w.u64(kSectionNames[s]);
        w.skip(8, kSectionNames[s]);
        w.skip(stored, kSectionNames[s]);
    }
    const std::uint64_t end = w.position() + 8;
    return end == fileBytes ? end : ~std::uint64_t{0};
}

}  // namespace modelcodec

using namespace modelcodec;

std::string serializeModel(const Model &m, int threads) {
    threads = threadsFor(threads);
    validateModel(m, "the model to write", threads);
    return assembleFile(
        headOf(m),
        [&](std::uint32_t s, std::string &scratch) -> std::string_view {
            scratch = std::move(encodeSections(m, threads, s)[s]);
            return scratch;
        },
        threads);
}

std::string modelSections(const Model &m) {
    requireShape(m);
    std::array<std::string, kSectionCount> sections = encodeSections(m, 1);
    sections[kHead] = headOf(m);
    Writer w;
    for (const std::string &s : sections) {
        w.u64(s.size());
        w.raw(s.data(), s.size());
    }
    return std::move(w.bytes());
}

std::string modelFileFromSections(std::string_view bytes, int threads) {
    Reader r(bytes, "sections");
    std::array<std::string_view, kSectionCount> views;
    for (std::uint32_t s = 0; s < kSectionCount; ++s) views[s] = r.view(r.u64("section size"), "section");
    if (!r.atEnd()) r.corrupt("bytes after the last section");
    return assembleFile(
        views[kHead], [&](std::uint32_t s, std::string &) { return views[s]; }, threadsFor(threads));
}

}  // namespace thornbeck::cli
