// Versions 2 and 3 of the model file (layout: docs/model-format.md). Version
// 3 is version 2 with a few more header fields (how factors were split, how
// unseen levels are routed, which optional sections follow) and optional
// sections after the ten of version 2 (level sets, node in-bag counts);
// version 2 is written whenever a model needs none of that. Each tree
// with its own node count, fields as narrow as their values allow in byte
// planes, regression split nodes as departures from what their daughters
// give, large sections as zstd frames written and read on threads.
//
// Each section is defined once, for both directions. The header fields are
// one list (visitHead) that a writing and a reading codec walk; each forest
// section is one walk over a tree's nodes (nodeKinds ... populations) that
// an Encoding runs to put the model's fields into the section's planes and
// a Decoding runs to get them back. A field added to a section is therefore
// read wherever it is written, at the same place and in the same width.
#include <sys/mman.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "model_codec.h"
#include "model_leaf_cases.h"
#include "output_file.h"

namespace thornbeck::cli {
namespace modelcodec {
namespace {

// A fixed header, ten sections (version 3: then the optional sections the
// header fields name) and the checksum. Each section has its own header
// (codec, stored size, size after decoding) and is stored as is or as zstd
// frames. Section 0 holds every field but the per-node arrays and the
// in-bag table and is never compressed; its fields give the exact size of
// every other section before any of them is decompressed.

constexpr std::uint32_t kSectionCount = 10;  // the sections of every file
// Version 3's optional sections, numbered after the others: section
// kSectionCount + b is present when bit b of the header field "optional
// sections" is set, and they follow in the order of their numbers. A new
// one takes the next bit; a reader refuses bits it does not know.
constexpr std::uint32_t kOptionalSectionCount = 3;
constexpr std::uint32_t kMostSections = kSectionCount + kOptionalSectionCount;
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
    kLevelSets = 10,   // optional: every tree's pool of level-set words
    kNodeInBag = 11,   // optional: per node, the in-bag cases that reached it
    kLeafCases = 12,   // optional: the training responses and every tree's leaf cases (model_leaf_cases.h)
};

const char *const kSectionNames[kMostSections] = {
    "header fields", "node kinds",  "split variables", "daughters",
    "split points",  "split gains", "node values",     "node sums of squares",
    "in-bag flags",  "populations", "level sets",      "node in-bag counts",
    "leaf cases"};

constexpr std::uint32_t optionalBit(Section s) { return 1u << (s - kSectionCount); }

// ---- stored values ---------------------------------------------------------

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

// A decoded variable, daughter or class as the forest arrays hold it. The
// validation that follows decoding names any value out of range; one that
// an int cannot hold becomes 0, which is out of range for all three.
std::int32_t fieldValue(std::int64_t v) {
    return v >= 0 && v <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(v) : 0;
}
std::int32_t fieldValue(std::uint64_t v) {
    return fieldValue(static_cast<std::int64_t>(std::min<std::uint64_t>(v, 1ull << 40)));
}

// How a field's values are stored: encode gives the unsigned number put in
// the file, decode the value back from it.
struct Bits {  // a double, bit for bit
    static std::uint64_t encode(double v) { return std::bit_cast<std::uint64_t>(v); }
    static double decode(std::uint64_t s) { return std::bit_cast<double>(s); }
};
struct FromOne {  // a variable or a class, 1-based in the arrays, 0-based in the file
    static std::uint64_t encode(std::int32_t v) { return static_cast<std::uint32_t>(v - 1); }
    static std::int32_t decode(std::uint64_t s) { return fieldValue(s + 1); }
};
struct Relative {  // a node number, as the zigzag of its offset from an expected one
    std::int64_t expected;
    std::uint64_t encode(std::int64_t v) const { return zigzag(v - expected); }
    std::int32_t decode(std::uint64_t s) const {
        return fieldValue(unzigzag(static_cast<std::uint32_t>(s)) + expected);
    }
};
struct Word {  // a word of a level set, as it is
    static std::uint64_t encode(std::uint32_t v) { return v; }
    static std::uint32_t decode(std::uint64_t s) { return static_cast<std::uint32_t>(s); }
};
struct InBagCount {  // an in-bag entry, as its 32 bits unsigned
    static std::uint64_t encode(std::int32_t v) { return static_cast<std::uint32_t>(v); }
    static std::int32_t decode(std::uint64_t s) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(s));
    }
};

// Fields of w bytes are stored as w planes: byte 0 of every element, then
// byte 1 of every element, and so on. The high bytes of node numbers, codes
// and doubles then lie together, which is what makes them compress.
//
// PlaneWriter writes elements first, first + 1, ... of a planed field of
// `count` elements that occupies out[0 .. count * width). A plane of width
// 0 stores nothing (and needs no bytes).
class PlaneWriter {
public:
    PlaneWriter(char *out, std::size_t count, int width, std::size_t first = 0)
        : p_(out), count_(count), next_(first), width_(width) {}
    void put(std::uint64_t v) {
        std::size_t at = next_++;
        for (int b = 0; b < width_; ++b, at += count_) p_[at] = static_cast<char>(v >> (8 * b));
    }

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

// Whether a bit field of `used` bits has a bit set past them.
bool bitsBeyond(std::string_view bits, std::size_t used) {
    return used % 8 != 0 && (static_cast<unsigned char>(bits.back()) >> (used % 8)) != 0;
}

// ---- section 0: the header fields -------------------------------------------

// The codecs visitHead runs: one puts each field in the file, the other
// takes it from the file. A field's name is what a reader's message about
// a file cut short in it says.
class HeadWriter {
public:
    explicit HeadWriter(Writer &w) : w_(w) {}
    template <class T>
    void field(const T &v, const char *) {
        if constexpr (std::is_enum_v<T>) {
            static_assert(std::is_same_v<std::underlying_type_t<T>, std::uint32_t>);
            w_.u32(static_cast<std::uint32_t>(v));
        } else if constexpr (std::is_same_v<T, bool>) {
            w_.u8(v);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            w_.i32(v);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            w_.u32(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w_.i64(v);
        } else if constexpr (std::is_same_v<T, double>) {
            w_.f64(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
            w_.str(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            w_.strings(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
            w_.ints(v);
        } else {
            static_assert(std::is_same_v<T, std::vector<double>>,
                          "a field of a type the file does not store");
            w_.doubles(v);
        }
    }
    // The element count of a list whose elements follow field by field.
    template <class T>
    void count(const std::vector<T> &v, std::uint64_t, const char *) {
        w_.u32(static_cast<std::uint32_t>(v.size()));
    }
    // A model to write was validated before, or is written as it is.
    void require(bool, const char *) {}

private:
    Writer &w_;
};

class HeadReader {
public:
    explicit HeadReader(Reader &r) : r_(r) {}
    template <class T>
    void field(T &v, const char *what) {
        if constexpr (std::is_enum_v<T>) {
            static_assert(std::is_same_v<std::underlying_type_t<T>, std::uint32_t>);
            v = static_cast<T>(r_.u32(what));
        } else if constexpr (std::is_same_v<T, bool>) {
            v = r_.u8(what);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            v = r_.i32(what);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            v = r_.u32(what);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            v = r_.i64(what);
        } else if constexpr (std::is_same_v<T, double>) {
            v = r_.f64(what);
        } else if constexpr (std::is_same_v<T, std::string>) {
            v = r_.str(what);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            v = r_.strings(what);
        } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
            v = r_.ints(what);
        } else {
            static_assert(std::is_same_v<T, std::vector<double>>,
                          "a field of a type the file does not store");
            v = r_.doubles(what);
        }
    }
    // Each element takes at least `leastBytes`: a count the bytes left
    // cannot hold is refused before anything is allocated for it.
    template <class T>
    void count(std::vector<T> &v, std::uint64_t leastBytes, const char *what) {
        const std::uint32_t n = r_.u32(what);
        r_.need(static_cast<std::uint64_t>(n) * leastBytes, what);
        v.resize(n);
    }
    // A value the rest of the reading relies on at once.
    void require(bool ok, const char *what) const {
        if (!ok) r_.corrupt(what);
    }

private:
    Reader &r_;
};

// The settings, and how the forest was grown. S is TrainingSettings, const
// when writing.
template <class Codec, class S>
void visitSettings(Codec &c, S &s) {
    c.field(s.ntree, "ntree");
    c.field(s.nVarTry, "variables tried");
    c.field(s.minNodeSize, "minimum node size");
    c.field(s.maxNodes, "node capacity");
    c.field(s.seed, "seed");
    c.field(s.nCase, "training rows");
    c.field(s.replace, "replace");
    c.field(s.sampleSize, "sample size");
    c.field(s.strataColumn, "strata column");
    c.field(s.importance, "importance");
    c.field(s.localImportance, "local importance");
    c.field(s.permRepeats, "permutation repeats");
    c.field(s.condMaxSplits, "conditional split limit");
    c.field(s.conditioningVariables, "conditioning variables");
    c.field(s.proximity, "proximity");
    c.field(s.oobProximity, "out-of-bag proximity");
    c.field(s.biasCorrection, "bias correction");
    c.field(s.classWeight, "class weights");
    c.field(s.growth, "growth");
    c.field(s.blockTrees, "block size");
    c.field(s.blockCount, "block count");
}

// What version 3 adds to section 0 beside the model's own fields: which
// optional sections follow, and the width of the node in-bag counts.
struct Version3Head {
    std::uint32_t version = 2;
    std::uint32_t optional = 0;
    std::uint32_t nodeInBagWidth = 0;
};

// Every field of section 0, in file order. M is Model (const when
// writing); the in-bag width is the writer's choice and not the model's,
// and so are the optional sections (X: Version3Head, const when writing).
template <class Codec, class M, class Width, class X>
void visitHead(Codec &c, M &m, Width &inBagWidth, X &v3) {
    c.field(m.kind, "forest kind");
    c.require(m.kind == ForestKind::Classification || m.kind == ForestKind::Regression ||
                  m.kind == ForestKind::Unsupervised,
              "unknown forest kind");
    c.field(m.target, "target");
    c.field(m.classLabels, "class labels");
    c.count(m.columns, 9, "columns");  // name length, kind, level count
    for (auto &column : m.columns) {
        c.field(column.name, "column name");
        c.field(column.categorical, "column kind");
        c.field(column.levels, "levels");
    }
    visitSettings(c, m.settings);
    c.field(m.forest.nodeCount, "node counts");
    c.field(m.cutoff, "cutoffs");
    c.field(m.hasBiasCoef, "bias correction");
    if (m.hasBiasCoef) {
        c.field(m.biasCoef[0], "bias correction");
        c.field(m.biasCoef[1], "bias correction");
    }
    c.field(m.oobError, "error trajectory");
    c.field(m.testError, "test trajectory");
    c.field(m.confusion, "confusion matrix");
    c.field(m.responseVariance, "response variance");
    c.field(m.importanceColumns, "importance");
    c.field(m.importance, "importance");
    c.field(m.importanceSD, "importance errors");
    c.field(inBagWidth, "in-bag width");
    if (v3.version < 3) return;
    c.field(m.settings.factorSplits, "factor splits");
    c.field(m.settings.unseenLevels, "unseen levels");
    c.field(v3.optional, "optional sections");
    c.require((v3.optional >> kOptionalSectionCount) == 0, "an optional section this program does not know");
    if ((v3.optional & optionalBit(kLevelSets)) != 0) c.field(m.forest.levelSetWords, "level-set words");
    if ((v3.optional & optionalBit(kNodeInBag)) != 0) c.field(v3.nodeInBagWidth, "node in-bag width");
}

// The shapes every forest section follows from: counts of the head section
// and, for split nodes, of the node kinds.
struct Shape {
    bool regression = false;
    std::size_t trees = 0, nodes = 0, splits = 0;
    std::int32_t largestTree = 0;
    int varWidth = 1, nodeWidth = 1, classWidth = 1;
    int inBagWidth = 0;  // 0: no table; 1, 2, 4 bytes; 8: one bit per entry
    int populationWidth = 1;
    std::int64_t rootPopulation = 1;
    std::size_t inBagEntries = 0;
    std::uint32_t optional = 0;  // version 3: the optional sections present
    std::size_t levelSetWords = 0;
    int nodeInBagWidth = 0;

    bool has(Section s) const { return s >= kSectionCount && (optional & optionalBit(s)) != 0; }
    std::size_t terminals() const { return nodes - splits; }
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
                return regression ? nodes * 8 : terminals() * classWidth;
            case kNodeSumSq:
                return regression ? nodes * 8 : 0;
            case kInBag:
                return inBagWidth == 8 ? (inBagEntries + 7) / 8 : inBagEntries * inBagWidth;
            case kPopulations:
                return regression ? splits * populationWidth : 0;
            case kLevelSets:
                return has(s) ? levelSetWords * 4 : 0;
            case kNodeInBag:
                return has(s) ? nodes * static_cast<std::size_t>(nodeInBagWidth) : 0;
            case kLeafCases:
                return 0;  // its size follows from the trees' draws: see leafCaseSectionBound
        }
        return 0;
    }
};

// The case count a regression tree's root starts with: the sample size.
std::int64_t rootPopulation(const Model &m) {
    const std::vector<std::int32_t> &size = m.settings.sampleSize;
    return size.size() == 1 && size[0] >= 1 ? size[0] : 1;
}

// The shape the head fields give, but for the split count (the node kinds
// give it).
Shape shapeOf(const Model &m, int inBagWidth, std::size_t inBagEntries, const Version3Head &v3) {
    Shape shape;
    shape.regression = m.kind == ForestKind::Regression;
    shape.trees = m.forest.nodeCount.size();
    for (std::int32_t n : m.forest.nodeCount) {
        shape.nodes += static_cast<std::size_t>(std::max(n, 0));
        shape.largestTree = std::max(shape.largestTree, n);
    }
    shape.varWidth = widthFor(m.columns.empty() ? 0 : m.columns.size() - 1);
    shape.nodeWidth = widthFor(2 * static_cast<std::uint64_t>(std::max(shape.largestTree, 0)));
    shape.classWidth = widthFor(m.classLabels.empty() ? 0 : m.classLabels.size() - 1);
    shape.inBagWidth = inBagWidth;
    shape.inBagEntries = inBagEntries;
    shape.rootPopulation = rootPopulation(m);
    shape.populationWidth = widthFor(static_cast<std::uint64_t>(shape.rootPopulation));
    shape.optional = v3.optional;
    for (std::int32_t w : m.forest.levelSetWords)
        shape.levelSetWords += static_cast<std::size_t>(std::max(w, 0));
    shape.nodeInBagWidth = static_cast<int>(v3.nodeInBagWidth);
    return shape;
}

// The version 3 fields the writer chooses: an optional section for each
// array the model holds, node in-bag counts in the narrowest width.
Version3Head version3Of(const Model &m) {
    Version3Head v3;
    v3.version = m.versionNeeded();
    if (v3.version < 3) return v3;
    if (!m.forest.levelSetWords.empty()) v3.optional |= optionalBit(kLevelSets);
    if (hasLeafCases(m)) v3.optional |= optionalBit(kLeafCases);
    if (!m.forest.nodeInBag.empty()) {
        v3.optional |= optionalBit(kNodeInBag);
        std::uint32_t largest = 0;
        for (std::int32_t n : m.forest.nodeInBag) largest = std::max(largest, static_cast<std::uint32_t>(n));
        v3.nodeInBagWidth = static_cast<std::uint32_t>(widthFor(largest));
    }
    return v3;
}

// The in-bag width the writer takes: bits when every entry is 0 or 1,
// otherwise the narrowest width that holds the largest entry.
int inBagWidthOf(const Model &m) {
    if (m.keptInBag.empty()) return 0;
    std::uint32_t largest = 0;
    for (std::int32_t v : m.keptInBag) largest = std::max(largest, static_cast<std::uint32_t>(v));
    return largest <= 1 ? 8 : widthFor(largest);
}

std::string headOf(const Model &m, int inBagWidth, const Version3Head &v3) {
    Writer w;
    HeadWriter codec(w);
    const auto width = static_cast<std::uint32_t>(inBagWidth);
    visitHead(codec, m, width, v3);
    return std::move(w.bytes());
}

// Reads the head section into m and returns the shapes of the others,
// except the split count. Nothing is decoded for a tree larger than its
// settings allow.
Shape readHead(std::string_view bytes, Model &m, const std::string &source, std::uint32_t version) {
    Reader r(bytes, source);
    HeadReader codec(r);
    std::uint32_t inBagWidth = 0;
    m.fileVersion = version;
    Version3Head v3;
    v3.version = version;
    visitHead(codec, m, inBagWidth, v3);
    if (!r.atEnd()) r.corrupt("bytes after the last header field");

    const std::vector<std::int32_t> &counts = m.forest.nodeCount;
    if (m.settings.ntree < 1 || counts.size() != static_cast<std::size_t>(m.settings.ntree))
        r.corrupt("node counts do not match the trees");
    const std::int64_t most = largestTreeAllowed(m.settings);
    if (most < 1) r.corrupt("sample size or node capacity out of range");
    std::size_t nodes = 0;
    for (std::size_t t = 0; t < counts.size(); ++t) {
        const std::int32_t n = counts[t];
        if (n < 1 || n > most)
            r.corrupt("tree " + std::to_string(t + 1) + ": node count out of range" +
                      (n > most ? " (" + std::to_string(n) + " nodes, more than its node capacity " +
                                      std::to_string(m.settings.maxNodes) + " and sample size allow)"
                                : ""));
        nodes += static_cast<std::size_t>(n);
    }
    // The compact arrays (childPair two entries per node) must fit the
    // library's int lengths.
    if (nodes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2))
        r.corrupt("forest too large");
    if (inBagWidth != 0 && inBagWidth != 1 && inBagWidth != 2 && inBagWidth != 4 && inBagWidth != 8)
        r.corrupt("unknown in-bag width");
    std::size_t inBagEntries = 0;
    if (inBagWidth != 0) {
        if (m.settings.nCase < 1 || m.settings.nCase > std::numeric_limits<std::int32_t>::max())
            r.corrupt("training rows out of range");
        inBagEntries = static_cast<std::size_t>(m.settings.nCase) * counts.size();
    }
    if (v3.optional & optionalBit(kLevelSets)) {
        if (m.forest.levelSetWords.size() != counts.size())
            r.corrupt("level-set words do not match the trees");
        std::uint64_t words = 0;
        for (std::int32_t w : m.forest.levelSetWords) {
            if (w < 0) r.corrupt("level-set words out of range");
            words += static_cast<std::uint64_t>(w);
        }
        // A tree's pool holds at most one set of the widest factor per
        // split node, and a set takes at most kMaxFactorLevels / 32 words.
        if (words > static_cast<std::uint64_t>(nodes) * (kMaxFactorLevels / 32))
            r.corrupt("level sets larger than the trees can hold");
    }
    if ((v3.optional & optionalBit(kNodeInBag)) && v3.nodeInBagWidth != 1 && v3.nodeInBagWidth != 2 &&
        v3.nodeInBagWidth != 4)
        r.corrupt("unknown node in-bag width");
    return shapeOf(m, static_cast<int>(inBagWidth), inBagEntries, v3);
}

// ---- sections 1 to 9: the forest --------------------------------------------

// Where a tree lies: its first node in the per-node arrays and in the
// sections' per-node parts, its first split node in their per-split parts.
struct TreeSpan {
    std::size_t index, node, split;
    std::int32_t count;  // nodes
};

struct Layout {
    Shape shape;
    std::vector<std::size_t> nodeStart, splitStart;  // per tree, and the total after the last

    TreeSpan tree(std::size_t t) const {
        return {t, nodeStart[t], splitStart[t], static_cast<std::int32_t>(nodeStart[t + 1] - nodeStart[t])};
    }
};

// Case counts of a regression tree's nodes, by slot (one more: the slot of
// a daughter outside the tree, in a model that is not valid).
using Counts = std::vector<std::int64_t>;

// The two directions a section walk runs in. An Encoding reads the model
// (const) and puts each field into the section's bytes; a Decoding gets
// each field from the bytes into the model. Regression split nodes'
// values, gains and sums of squares are stored as departures from what
// their daughters give: an Encoding works the departure out, a Decoding
// keeps its bits in the field for restoreSplitNodes.
class Encoding {
public:
    using Forest = const ForestArrays;
    using Plane = PlaneWriter;

    // Without bytes every plane stores nothing: a walk then only works out
    // what it derives (the case counts of populations).
    explicit Encoding(std::string *bytes) : bytes_(bytes) {}
    Plane plane(std::size_t count, int width, std::size_t first) const {
        return bytes_ != nullptr ? PlaneWriter(bytes_->data(), count, width, first)
                                 : PlaneWriter(nullptr, 0, 0);
    }
    template <class Code, class T>
    static void field(Plane &p, const T &v, const Code &code) {
        p.put(code.encode(v));
    }
    template <class Expected>
    static void departure(Plane &p, double v, Expected &&expected) {
        p.put(std::bit_cast<std::uint64_t>(v) ^ std::bit_cast<std::uint64_t>(expected()));
    }
    // A value the file holds and the model does not: worked out by `derive`.
    template <class Derive>
    static void derived(Plane &p, std::int64_t &v, Derive &&derive) {
        v = derive();
        p.put(static_cast<std::uint64_t>(v));
    }
    // Bit `at` of a bit field: set when v is not `zero`.
    void bit(std::size_t at, std::int32_t v, std::int32_t, std::int32_t zero) const {
        if (v != zero) (*bytes_)[at / 8] = static_cast<char>((*bytes_)[at / 8] | (1 << (at % 8)));
    }

private:
    std::string *bytes_;
};

class Decoding {
public:
    using Forest = ForestArrays;
    using Plane = PlaneReader;

    explicit Decoding(std::string_view bytes) : bytes_(bytes) {}
    Plane plane(std::size_t count, int width, std::size_t first) const {
        return {bytes_, count, width, first};
    }
    template <class Code, class T>
    static void field(Plane &p, T &v, const Code &code) {
        v = code.decode(p.get());
    }
    template <class Expected>
    static void departure(Plane &p, double &v, Expected &&) {
        v = Bits::decode(p.get());
    }
    template <class Derive>
    static void derived(Plane &p, std::int64_t &v, Derive &&) {
        v = static_cast<std::int64_t>(p.get());
    }
    void bit(std::size_t at, std::int32_t &v, std::int32_t one, std::int32_t zero) const {
        v = ((static_cast<unsigned char>(bytes_[at / 8]) >> (at % 8)) & 1u) ? one : zero;
    }
    std::string_view bytes() const { return bytes_; }

private:
    std::string_view bytes_;
};

// Visits the split nodes of a tree in order, with their rank in the tree.
template <class F, class Visit>
void forSplits(F &f, const TreeSpan &t, Visit &&visit) {
    std::int64_t j = 0;
    for (std::int32_t k = 0; k < t.count; ++k) {
        const std::size_t i = t.node + static_cast<std::size_t>(k);
        if (f.nodeState[i] != -1) visit(i, j++);
    }
}

// Slot of a daughter within its tree's slice, or `slots` when it lies
// outside (in a model that is not valid).
std::size_t daughterSlot(std::int32_t daughter, std::size_t slots) {
    return daughter >= 1 && static_cast<std::size_t>(daughter) <= slots
               ? static_cast<std::size_t>(daughter - 1)
               : slots;
}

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
constexpr std::uint64_t kQuietBit = std::uint64_t{1} << 51;  // of a NaN
struct Daughters {
    double nLeft, nRight, vLeft, vRight, ssLeft, ssRight;
};
Daughters daughtersOf(const ForestArrays &f, const TreeSpan &t, std::size_t i, const Counts &count) {
    const auto slots = static_cast<std::size_t>(t.count);
    const std::size_t l = daughterSlot(f.leftChild[i], slots), r = daughterSlot(f.rightChild[i], slots);
    return {static_cast<double>(count[l]),
            static_cast<double>(count[r]),
            l < slots ? f.nodeValue[t.node + l] : 0.0,
            r < slots ? f.nodeValue[t.node + r] : 0.0,
            l < slots ? f.nodeSumSq[t.node + l] : 0.0,
            r < slots ? f.nodeSumSq[t.node + r] : 0.0};
}
double expectedValue(const Daughters &d) {
    return (d.nLeft * d.vLeft + d.nRight * d.vRight) / (d.nLeft + d.nRight);
}
double expectedGain(const Daughters &d, double value) {
    const double sumLeft = d.nLeft * d.vLeft, sumRight = d.nRight * d.vRight,
                 sum = (d.nLeft + d.nRight) * value;
    return (sumLeft * sumLeft / d.nLeft + sumRight * sumRight / d.nRight) - sum * sum / (d.nLeft + d.nRight);
}
// Sums of squares and gains are kept as they are, NaNs of any payload
// included. When more than one term is a NaN, the payload a sum keeps
// depends on the order the compiled code takes its operands in, which the
// writer and the reader need not share; so the first NaN term is taken, as
// the processor makes it quiet. A sum with one NaN term or none is the
// sum's own bits.
double expectedSumSq(const Daughters &d, double gain) {
    for (const double term : {d.ssLeft, d.ssRight, gain})
        if (std::isnan(term)) return std::bit_cast<double>(std::bit_cast<std::uint64_t>(term) | kQuietBit);
    return d.ssLeft + d.ssRight + gain;
}
double restored(double departureBits, double expected) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(departureBits) ^
                                 std::bit_cast<std::uint64_t>(expected));
}

// Decoding, once a regression tree's values, gains and sums of squares
// hold their stored bits and its case counts are known: restores its split
// nodes from the last back, each from daughters already restored, in the
// order the encoder's departures were taken (value, then gain, then sum of
// squares).
void restoreSplitNodes(ForestArrays &f, const TreeSpan &t, const Counts &count) {
    for (std::int32_t k = t.count - 1; k >= 0; --k) {
        const std::size_t i = t.node + static_cast<std::size_t>(k);
        if (f.nodeState[i] == -1) continue;
        const Daughters d = daughtersOf(f, t, i, count);
        f.nodeValue[i] = restored(f.nodeValue[i], expectedValue(d));
        f.splitGain[i] = restored(f.splitGain[i], expectedGain(d, f.nodeValue[i]));
        f.nodeSumSq[i] = restored(f.nodeSumSq[i], expectedSumSq(d, f.splitGain[i]));
    }
}

// The writer's estimate of how many of a split node's n cases went right,
// from where its value lies between its daughters'; in 0 .. n.
std::int64_t estimatedRight(std::int64_t n, double value, double left, double right) {
    const double r = std::nearbyint((value - left) / (right - left) * static_cast<double>(n));
    if (!(r >= 0.0)) return 0;
    return r >= static_cast<double>(n) ? n : static_cast<std::int64_t>(r);
}

// Section 1, node kinds: a bit per node, 1 for a split node. Returns the
// tree's split nodes. Trees share the bytes at their edges, so an Encoding
// runs it on one thread.
template <class Io>
std::size_t nodeKinds(const Io &io, typename Io::Forest &f, const TreeSpan &t, std::int32_t splitState) {
    std::size_t splits = 0;
    for (std::int32_t k = 0; k < t.count; ++k) {
        const std::size_t i = t.node + static_cast<std::size_t>(k);
        io.bit(i, f.nodeState[i], splitState, -1);
        splits += f.nodeState[i] != -1;
    }
    return splits;
}

// Section 2, split variables.
template <class Io>
void splitVariables(const Io &io, typename Io::Forest &f, const Shape &shape, const TreeSpan &t) {
    auto vars = io.plane(shape.splits, shape.varWidth, t.split);
    forSplits(f, t, [&](std::size_t i, std::int64_t) { io.field(vars, f.splitVar[i], FromOne{}); });
}

// Section 3, daughters. A tree's j-th split node (0-based, in node order)
// has daughters 2j + 2 and 2j + 3 when it was grown by splitting nodes in
// order; only departures from that are stored. Regression daughters are
// leftChild and rightChild, classification ones the pairs of childPair.
template <class Io>
void daughters(const Io &io, typename Io::Forest &f, const Shape &shape, const TreeSpan &t) {
    auto lefts = io.plane(2 * shape.splits, shape.nodeWidth, t.split);
    auto rights = io.plane(2 * shape.splits, shape.nodeWidth, shape.splits + t.split);
    auto *left = shape.regression ? f.leftChild.data() : f.childPair.data();
    auto *right = shape.regression ? f.rightChild.data() : f.childPair.data() + 1;
    const std::size_t step = shape.regression ? 1 : 2;
    forSplits(f, t, [&](std::size_t i, std::int64_t j) {
        io.field(lefts, left[step * i], Relative{2 * j + 2});
        io.field(rights, right[step * i], Relative{std::int64_t{left[step * i]} + 1});
    });
}

// Section 4, split points.
template <class Io>
void splitPoints(const Io &io, typename Io::Forest &f, const Shape &shape, const TreeSpan &t) {
    auto points = io.plane(shape.splits, 8, t.split);
    forSplits(f, t, [&](std::size_t i, std::int64_t) { io.field(points, f.splitPoint[i], Bits{}); });
}

// Section 5, split gains: as they are, or departures in a regression tree.
template <class Io>
void splitGains(const Io &io, typename Io::Forest &f, const Shape &shape, const TreeSpan &t,
                const Counts &count) {
    auto gains = io.plane(shape.splits, 8, t.split);
    forSplits(f, t, [&](std::size_t i, std::int64_t) {
        if (!shape.regression) {
            io.field(gains, f.splitGain[i], Bits{});
            return;
        }
        io.departure(gains, f.splitGain[i],
                     [&] { return expectedGain(daughtersOf(f, t, i, count), f.nodeValue[i]); });
    });
}

// Section 6, node values. Regression: the terminal nodes' values first,
// then the split nodes' departures (the two kinds compress better apart).
// Classification: the terminal nodes' classes.
template <class Io>
void nodeValues(const Io &io, typename Io::Forest &f, const Shape &shape, const TreeSpan &t,
                const Counts &count) {
    if (!shape.regression) {
        auto classes = io.plane(shape.terminals(), shape.classWidth, t.node - t.split);
        for (std::int32_t k = 0; k < t.count; ++k) {
            const std::size_t i = t.node + static_cast<std::size_t>(k);
            if (f.nodeState[i] == -1) io.field(classes, f.nodeClass[i], FromOne{});
        }
        return;
    }
    auto leaves = io.plane(shape.nodes, 8, t.node - t.split);
    auto splits = io.plane(shape.nodes, 8, shape.terminals() + t.split);
    for (std::int32_t k = 0; k < t.count; ++k) {
        const std::size_t i = t.node + static_cast<std::size_t>(k);
        if (f.nodeState[i] == -1)
            io.field(leaves, f.nodeValue[i], Bits{});
        else
            io.departure(splits, f.nodeValue[i], [&] { return expectedValue(daughtersOf(f, t, i, count)); });
    }
}

// Section 7, node sums of squares (regression), laid out as the values.
template <class Io>
void nodeSumSq(const Io &io, typename Io::Forest &f, const Shape &shape, const TreeSpan &t,
               const Counts &count) {
    auto leaves = io.plane(shape.nodes, 8, t.node - t.split);
    auto splits = io.plane(shape.nodes, 8, shape.terminals() + t.split);
    for (std::int32_t k = 0; k < t.count; ++k) {
        const std::size_t i = t.node + static_cast<std::size_t>(k);
        if (f.nodeState[i] == -1)
            io.field(leaves, f.nodeSumSq[i], Bits{});
        else
            io.departure(splits, f.nodeSumSq[i],
                         [&] { return expectedSumSq(daughtersOf(f, t, i, count), f.splitGain[i]); });
    }
}

// Section 8, the in-bag table: bits, or planes of the width the header
// gives. Bag is the model's keptInBag, already of its size.
template <class Io, class Bag>
void inBagTable(const Io &io, Bag &bag, const Shape &shape) {
    if (shape.inBagWidth == 8) {
        for (std::size_t e = 0; e < shape.inBagEntries; ++e) io.bit(e, bag[e], 1, 0);
    } else if (shape.inBagWidth != 0) {
        auto entries = io.plane(shape.inBagEntries, shape.inBagWidth, 0);
        for (auto &v : bag) io.field(entries, v, InBagCount{});
    }
}

// Section 10, level sets: every word of every tree's pool, trees in order,
// as 4 planes. Section 11, node in-bag counts: per node, in the planes of
// the width the header gives. Words is the model's levelSets, counts its
// nodeInBag, both already of their size.
template <class Io, class Words>
void levelSetWords(const Io &io, Words &words, const Shape &shape) {
    auto plane = io.plane(shape.levelSetWords, 4, 0);
    for (auto &w : words) io.field(plane, w, Word{});
}
template <class Io, class Nodes>
void nodeInBagCounts(const Io &io, Nodes &counts, const Shape &shape) {
    auto plane = io.plane(shape.nodes, shape.nodeInBagWidth, 0);
    for (auto &n : counts) io.field(plane, n, InBagCount{});
}

// Section 9, populations (regression), and the case counts sections 5 to 7
// derive from: from the root down, a split node of n cases hands r to its
// right daughter and n - r to its left one. The encoder estimates r from
// the node values; the decoder takes it as stored.
template <class Io>
void populations(const Io &io, typename Io::Forest &f, const Shape &shape, const TreeSpan &t, Counts &count) {
    auto rights = io.plane(shape.splits, shape.populationWidth, t.split);
    const auto slots = static_cast<std::size_t>(t.count);
    count.assign(slots + 1, 0);
    count[0] = shape.rootPopulation;
    for (std::int32_t k = 0; k < t.count; ++k) {
        const std::size_t i = t.node + static_cast<std::size_t>(k);
        if (f.nodeState[i] == -1) continue;
        const std::int64_t n = std::clamp<std::int64_t>(count[k], 0, shape.rootPopulation);
        const std::size_t l = daughterSlot(f.leftChild[i], slots), r = daughterSlot(f.rightChild[i], slots);
        std::int64_t goesRight = 0;
        io.derived(rights, goesRight, [&] {
            return estimatedRight(n, f.nodeValue[i], l < slots ? f.nodeValue[t.node + l] : 0.0,
                                  r < slots ? f.nodeValue[t.node + r] : 0.0);
        });
        count[l] = n - goesRight;
        count[r] = goesRight;
    }
}

// Runs visit(tree, counts) for every tree, the trees in contiguous parts
// on threads; `counts` is scratch of the part.
template <class Visit>
void eachTree(const Layout &layout, int threads, Visit &&visit) {
    const auto parts = ranges(layout.shape.trees, threads);
    parallelFor(parts.size(), threads, [&](std::size_t part) {
        Counts count;
        for (std::size_t t = parts[part].first; t < parts[part].second; ++t) visit(layout.tree(t), count);
    });
}

// ---- encoding the forest ------------------------------------------------------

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

Layout layoutOf(const Model &m, int threads) {
    Layout layout;
    Shape &shape = layout.shape;
    shape = shapeOf(m, inBagWidthOf(m), m.keptInBag.size(), version3Of(m));
    const ForestArrays &f = m.forest;
    layout.nodeStart.assign(shape.trees + 1, 0);
    layout.splitStart.assign(shape.trees + 1, 0);
    for (std::size_t t = 0; t < shape.trees; ++t)
        layout.nodeStart[t + 1] = layout.nodeStart[t] + static_cast<std::size_t>(f.nodeCount[t]);
    // Each tree's split nodes counted on threads, then added up in order.
    std::vector<std::size_t> splits(shape.trees, 0);
    eachTree(layout, threads, [&](const TreeSpan &t, Counts &) {
        std::size_t n = 0;
        for (std::int32_t k = 0; k < t.count; ++k) n += f.nodeState[t.node + static_cast<std::size_t>(k)] != -1;
        splits[t.index] = n;
    });
    for (std::size_t t = 0; t < shape.trees; ++t) layout.splitStart[t + 1] = layout.splitStart[t] + splits[t];
    shape.splits = layout.splitStart[shape.trees];
    return layout;
}

// `out` as n zero bytes. Its memory is kept from section to section; large
// ones are cleared on threads, which also share the kernel's work of
// mapping the pages the first time (resize then finds them mapped).
void zeroedSection(std::string &out, std::size_t n, int threads) {
    constexpr std::size_t kLarge = std::size_t{16} << 20;
    if (out.capacity() < n) {
        std::string().swap(out);
        out.reserve(n);
        adviseHugePages(out.data(), n);
    }
    if (n >= kLarge) {
        char *storage = out.data();
        const auto parts = ranges((n + 4095) / 4096, threads);
        parallelFor(parts.size(), threads, [&](std::size_t part) {
            const std::size_t from = parts[part].first * 4096, to = std::min(parts[part].second * 4096, n);
            std::memset(storage + from, 0, to - from);
        });
        // Past the old size resize writes zeros again, over mapped pages.
        out.resize(n);
        return;
    }
    out.assign(n, '\0');
}

// Forest section s of a model, uncompressed, into `out`; trees are encoded
// in parallel, each into its own part of the section.
void encodeSection(const Model &m, const Layout &layout, Section s, int threads, std::string &out) {
    if (s == kLeafCases) {
        out = layout.shape.has(s) ? encodeLeafCases(m) : std::string();
        return;
    }
    const Shape &shape = layout.shape;
    const ForestArrays &f = m.forest;
    zeroedSection(out, shape.sectionBytes(s), threads);
    const Encoding io(&out);
    if (s == kSplitFlags) {
        // Node i's bit is bit i % 8 of byte i / 8 over the forest's nodes end
        // to end, as nodeKinds puts it: whole bytes go to threads, so that
        // no two share one.
        const std::size_t bytes = out.size();
        const auto parts = ranges(bytes, threads);
        parallelFor(parts.size(), threads, [&](std::size_t part) {
            const std::size_t end = std::min(parts[part].second * 8, shape.nodes);
            for (std::size_t i = parts[part].first * 8; i < end; ++i) io.bit(i, f.nodeState[i], 0, -1);
        });
        return;
    }
    if (s == kInBag) {
        inBagTable(io, m.keptInBag, shape);
        return;
    }
    if (s == kLevelSets) {
        if (shape.has(s)) levelSetWords(io, f.levelSets, shape);
        return;
    }
    if (s == kNodeInBag) {
        if (shape.has(s)) nodeInBagCounts(io, f.nodeInBag, shape);
        return;
    }
    // The regression sections that follow from the case counts find them
    // first, and only the populations section stores them.
    const bool counted =
        shape.regression && (s == kSplitGains || s == kNodeValues || s == kNodeSumSq || s == kPopulations);
    const Encoding counting(nullptr);
    eachTree(layout, threads, [&](const TreeSpan &t, Counts &count) {
        if (counted) populations(s == kPopulations ? io : counting, f, shape, t, count);
        switch (s) {
            case kSplitVars:
                splitVariables(io, f, shape, t);
                break;
            case kDaughters:
                daughters(io, f, shape, t);
                break;
            case kSplitPoints:
                splitPoints(io, f, shape, t);
                break;
            case kSplitGains:
                splitGains(io, f, shape, t, count);
                break;
            case kNodeValues:
                nodeValues(io, f, shape, t, count);
                break;
            case kNodeSumSq:
                if (shape.regression) nodeSumSq(io, f, shape, t, count);
                break;
            default:
                break;
        }
    });
}

std::string encodeSection(const Model &m, const Layout &layout, Section s, int threads) {
    std::string out;
    encodeSection(m, layout, s, threads, out);
    return out;
}

// ---- decoding the forest ------------------------------------------------------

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

struct SectionEntry {
    std::uint32_t codec = 0;
    std::string_view stored;
    std::uint64_t size = 0;
};

// Decodes the forest sections into m, whose head fields shape gives. The
// sections are decoded one after the other into one buffer, which the next
// one reuses (the populations have one of their own, kept until the split
// nodes are restored); each is checked first to have the size its shape
// gives, so that nothing is decompressed into more than that.
void decodeForest(Model &m, Shape shape, const std::array<SectionEntry, kMostSections> &entry,
                  const Reader &r, int threads) {
    std::string buffer, populationBuffer;
    auto section = [&](Section s) {
        if (entry[s].size != shape.sectionBytes(s))
            r.corrupt(std::string("wrong size of ") + kSectionNames[s]);
        return Decoding(decodeSection(entry[s].codec, entry[s].stored, shape.sectionBytes(s),
                                      s == kPopulations ? populationBuffer : buffer, r, kSectionNames[s],
                                      threads));
    };
    ForestArrays &f = m.forest;
    const std::size_t all = shape.nodes;
    // The trees are held compactly, as the library keeps them. Each is
    // decoded from its own part of every section: where those parts start
    // follows from the node counts and, for split nodes, from the node kinds.
    Layout layout;
    layout.nodeStart.assign(shape.trees + 1, 0);
    layout.splitStart.assign(shape.trees + 1, 0);
    for (std::size_t t = 0; t < shape.trees; ++t)
        layout.nodeStart[t + 1] = layout.nodeStart[t] + static_cast<std::size_t>(f.nodeCount[t]);
    layout.shape = shape;
    {
        // The split starts are not known yet, and node kinds do not use them.
        const Decoding io = section(kSplitFlags);
        zeroed(f.nodeState, all, threads);
        std::vector<std::size_t> splits(shape.trees, 0);
        const std::int32_t splitState = shape.regression ? -3 : 1;
        eachTree(layout, threads,
                 [&](const TreeSpan &t, Counts &) { splits[t.index] = nodeKinds(io, f, t, splitState); });
        for (std::size_t t = 0; t < shape.trees; ++t)
            layout.splitStart[t + 1] = layout.splitStart[t] + splits[t];
        shape.splits = layout.splitStart[shape.trees];
        layout.shape = shape;
        if (bitsBeyond(io.bytes(), shape.nodes)) r.corrupt("node kinds beyond the last node");
    }
    {
        const Decoding io = section(kSplitVars);
        zeroed(f.splitVar, all, threads);
        eachTree(layout, threads, [&](const TreeSpan &t, Counts &) { splitVariables(io, f, shape, t); });
    }
    {
        const Decoding io = section(kDaughters);
        if (shape.regression) {
            zeroed(f.leftChild, all, threads);
            zeroed(f.rightChild, all, threads);
        } else {
            zeroed(f.childPair, 2 * all, threads);
        }
        eachTree(layout, threads, [&](const TreeSpan &t, Counts &) { daughters(io, f, shape, t); });
    }
    {
        const Decoding io = section(kSplitPoints);
        zeroed(f.splitPoint, all, threads);
        eachTree(layout, threads, [&](const TreeSpan &t, Counts &) { splitPoints(io, f, shape, t); });
    }
    {
        // Regression gains are departures, restored below with the values.
        const Decoding io = section(kSplitGains);
        zeroed(f.splitGain, all, threads);
        eachTree(layout, threads,
                 [&](const TreeSpan &t, Counts &count) { splitGains(io, f, shape, t, count); });
    }
    if (shape.regression) {
        const Decoding counts = section(kPopulations);
        {
            const Decoding io = section(kNodeValues);
            zeroed(f.nodeValue, all, threads);
            eachTree(layout, threads,
                     [&](const TreeSpan &t, Counts &count) { nodeValues(io, f, shape, t, count); });
        }
        const Decoding io = section(kNodeSumSq);
        zeroed(f.nodeSumSq, all, threads);
        eachTree(layout, threads, [&](const TreeSpan &t, Counts &count) {
            nodeSumSq(io, f, shape, t, count);
            populations(counts, f, shape, t, count);
            restoreSplitNodes(f, t, count);
        });
    } else {
        {
            const Decoding io = section(kNodeValues);
            zeroed(f.nodeClass, all, threads);
            eachTree(layout, threads,
                     [&](const TreeSpan &t, Counts &count) { nodeValues(io, f, shape, t, count); });
        }
        section(kNodeSumSq);
        section(kPopulations);
    }
    {
        const Decoding io = section(kInBag);
        zeroed(m.keptInBag, shape.inBagEntries, threads);
        inBagTable(io, m.keptInBag, shape);
        if (shape.inBagWidth == 8 && bitsBeyond(io.bytes(), shape.inBagEntries))
            r.corrupt("in-bag flags beyond the last entry");
    }
    if (shape.has(kLevelSets)) {
        const Decoding io = section(kLevelSets);
        zeroed(f.levelSets, shape.levelSetWords, threads);
        levelSetWords(io, f.levelSets, shape);
    }
    if (shape.has(kNodeInBag)) {
        const Decoding io = section(kNodeInBag);
        zeroed(f.nodeInBag, shape.nodes, threads);
        nodeInBagCounts(io, f.nodeInBag, shape);
    }
    if (shape.has(kLeafCases)) {
        // Its size is bounded by the trees just read, before it is decompressed.
        const SectionEntry &e = entry[kLeafCases];
        if (e.size > leafCaseSectionBound(m)) r.corrupt("wrong size of leaf cases");
        decodeLeafCases(decodeSection(e.codec, e.stored, e.size, buffer, r, kSectionNames[kLeafCases], threads), m,
                        r.source());
    }
}

}  // namespace

Model parseVersion2(std::string_view bytes, const std::string &source, int threads) {
    Reader r(bytes, source);
    char magic[sizeof kModelMagic];
    r.raw(magic, sizeof magic, "header");
    const std::uint32_t version = r.u32("header");
    const std::uint32_t sections = r.u32("header");
    const std::uint64_t fileBytes = r.u64("header");
    if (fileBytes != bytes.size())
        r.corrupt(bytes.size() < fileBytes ? "truncated: the file is shorter than its header says"
                                           : "the file is longer than its header says");
    if (version == 2 ? sections != kSectionCount : sections < kSectionCount || sections > kMostSections)
        r.corrupt("unexpected section count");
    // The sizes are followed first, so that the checksum can be checked
    // over the file before any other field is looked at.
    std::array<SectionEntry, kMostSections> entry;
    std::array<std::uint32_t, kMostSections> reserved{};
    for (std::uint32_t s = 0; s < sections; ++s) {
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
    for (std::uint32_t s = 0; s < sections; ++s) {
        if (reserved[s] != 0) r.corrupt(std::string("reserved field set in ") + kSectionNames[s]);
        if (entry[s].codec != kStored && entry[s].codec != kZstd)
            r.corrupt(std::string("unknown codec in ") + kSectionNames[s]);
        if (entry[s].codec == kStored && entry[s].size != entry[s].stored.size())
            r.corrupt(std::string("sizes disagree in ") + kSectionNames[s]);
    }
    if (entry[kHead].codec != kStored) r.corrupt("compressed header fields");

    Model m;
    const Shape shape = readHead(entry[kHead].stored, m, source, version);
    // The optional sections present follow in the order of their numbers:
    // each moves to its own number, and an absent one stays empty.
    if (sections != kSectionCount + static_cast<std::uint32_t>(std::popcount(shape.optional)))
        r.corrupt("the section count does not match the optional sections");
    std::uint32_t next = kSectionCount;
    std::array<SectionEntry, kMostSections> byNumber;
    std::copy(entry.begin(), entry.begin() + kSectionCount, byNumber.begin());
    for (std::uint32_t s = kSectionCount; s < kMostSections; ++s)
        if (shape.has(static_cast<Section>(s))) byNumber[s] = entry[next++];
    decodeForest(m, shape, byNumber, r, threads);
    validateModel(m, source, threads);
    return m;
}

namespace {

// A section's header; parseVersion2 reads it back before the stored bytes.
std::string sectionHeader(std::uint32_t codec, std::uint64_t stored, std::uint64_t size) {
    Writer w;
    w.u32(codec);
    w.u32(0);
    w.u64(stored);
    w.u64(size);
    return std::move(w.bytes());
}

struct ZstdEncoder {
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ~ZstdEncoder() { ZSTD_freeCCtx(context); }
};

// A section compressed as frames of kFrameBytes each (the last one
// shorter), so that a reader can decompress them in parallel; one string
// per frame, of its exact size. Frames are compressed independently, so
// the bytes do not depend on the threads.
std::vector<std::string> compressSection(std::string_view raw, int threads) {
    const std::size_t frames = (raw.size() + kFrameBytes - 1) / kFrameBytes;
    std::vector<std::string> packed(frames);
    parallelFor(frames, threads, [&](std::size_t i) {
        thread_local ZstdEncoder encoder;
        thread_local std::string room;
        if (encoder.context == nullptr) throw std::bad_alloc();
        const std::string_view in = raw.substr(i * kFrameBytes, kFrameBytes);
        room.resize(ZSTD_compressBound(in.size()));
        const std::size_t n =
            ZSTD_compressCCtx(encoder.context, room.data(), room.size(), in.data(), in.size(), kZstdLevel);
        if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
        packed[i].assign(room.data(), n);
    });
    return packed;
}

// A model file in pieces: the header with the head section, every other
// section's header and stored bytes (a deque, so that a piece keeps its
// place as more are added), and the checksum.
struct FilePieces {
    std::string first;
    std::deque<std::string> rest;
    std::uint64_t checksum = 0;
    std::uint64_t size = 0;  // of the whole file

    std::string joined() const {
        std::string file;
        file.reserve(size);
        file += first;
        for (const std::string &p : rest) file += p;
        file.append(reinterpret_cast<const char *>(&checksum), 8);
        return file;
    }
};

// Receives a piece of a file with its offset in the file.
using PieceSink = std::function<void(std::uint64_t, std::string_view)>;

// Assembles the file: each forest section compressed where that makes it
// smaller.
// `section(s, scratch)` gives section s uncompressed, made in `scratch` or
// elsewhere; it is asked for one section at a time, so that a writer needs
// to hold only one uncompressed section besides the file's pieces.
// `sections` counts them all, the head included; `version` is 2 or 3.
// Every piece after the first goes to `early`, when given, as soon as it
// is made; the first holds the file size, known only at the end.
void assembleFile(FilePieces &file, std::string_view head,
                  const std::function<std::string_view(std::uint32_t, std::string &)> &section,
                  std::uint32_t version, std::uint32_t sections, int threads, const PieceSink *early = nullptr) {
    Writer w;
    w.raw(kModelMagic, sizeof kModelMagic);
    w.u32(version);
    w.u32(sections);
    w.u64(0);  // the file size, filled in below
    file.first = std::move(w.bytes());
    file.first += sectionHeader(kStored, head.size(), head.size());
    file.first.append(head.data(), head.size());
    std::uint64_t at = file.first.size();
    auto add = [&](std::string piece) {
        file.rest.push_back(std::move(piece));
        if (early != nullptr) (*early)(at, file.rest.back());
        at += file.rest.back().size();
    };
    std::string scratch;
    for (std::uint32_t s = 1; s < sections; ++s) {
        const std::string_view raw = section(s, scratch);
        if (raw.size() >= 64) {
            std::vector<std::string> frames = compressSection(raw, threads);
            std::size_t packed = 0;
            for (const std::string &f : frames) packed += f.size();
            if (packed < raw.size()) {
                add(sectionHeader(kZstd, packed, raw.size()));
                for (std::string &f : frames) add(std::move(f));
                continue;
            }
        }
        add(sectionHeader(kStored, raw.size(), raw.size()));
        add(std::string(raw));
    }
    std::string().swap(scratch);
    file.size = at + 8;
    std::memcpy(file.first.data() + sizeof kModelMagic + 8, &file.size, 8);
    XXH64_state_t *state = XXH64_createState();
    if (state == nullptr) throw std::bad_alloc();
    XXH64_reset(state, 0);
    XXH64_update(state, file.first.data(), file.first.size());
    for (const std::string &p : file.rest) XXH64_update(state, p.data(), p.size());
    file.checksum = XXH64_digest(state);
    XXH64_freeState(state);
}

// Writes pieces at their offsets on a thread of its own, in the order they
// are added, while the caller goes on making more. The pieces must stay
// valid until finish() returns or the writer is destroyed. The first error
// of the writing is kept, the later pieces dropped, and finish() throws it.
class PieceWriter {
public:
    explicit PieceWriter(OutputFile &out) : out_(out), thread_([this] { run(); }) {}
    PieceWriter(const PieceWriter &) = delete;
    PieceWriter &operator=(const PieceWriter &) = delete;
    // Without finish() (the caller failed) what is still queued is dropped.
    ~PieceWriter() { stop(true); }

    void add(std::uint64_t at, std::string_view piece) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            queue_.emplace_back(at, piece);
        }
        wake_.notify_one();
    }
    void finish() {
        stop(false);
        if (error_) std::rethrow_exception(error_);
    }

private:
    void stop(bool dropRest) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            if (dropRest) queue_.clear();
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    void run() {
        for (;;) {
            std::pair<std::uint64_t, std::string_view> next;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
                if (queue_.empty()) return;
                next = queue_.front();
                queue_.pop_front();
            }
            if (error_) continue;
            try {
                out_.writeAt(next.first, next.second);
            } catch (...) {
                error_ = std::current_exception();
            }
        }
    }

    OutputFile &out_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::uint64_t, std::string_view>> queue_;
    bool done_ = false;
    std::exception_ptr error_;  // written by the thread, read after it is joined
    std::thread thread_;        // last, so that it starts with the rest in place
};

}  // namespace

namespace {

// The sections of a file of this shape, in file order: the ten of every
// file, then the optional ones present.
std::vector<Section> sectionsOf(const Shape &shape) {
    std::vector<Section> out;
    for (std::uint32_t s = 0; s < kMostSections; ++s)
        if (s < kSectionCount || shape.has(static_cast<Section>(s))) out.push_back(static_cast<Section>(s));
    return out;
}

}  // namespace

// Where a version 2 or 3 file ends by its header and section headers.
std::uint64_t version2Length(FileWalk &w) {
    w.skip(sizeof kModelMagic, "header");
    const std::uint32_t version = w.u32("header");
    const std::uint32_t sections = w.u32("header");
    const std::uint64_t fileBytes = w.u64("header");
    if (version == 2 ? sections != kSectionCount : sections < kSectionCount || sections > kMostSections)
        w.corrupt("unexpected section count");
    for (std::uint32_t s = 0; s < sections; ++s) {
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

namespace {

// The model's file in pieces (see assembleFile).
void modelPieces(FilePieces &file, const Model &m, int threads, const PieceSink *early) {
    const Layout layout = layoutOf(m, threads);
    const Version3Head v3 = version3Of(m);
    const std::vector<Section> sections = sectionsOf(layout.shape);
    assembleFile(
        file, headOf(m, layout.shape.inBagWidth, v3),
        [&](std::uint32_t s, std::string &scratch) -> std::string_view {
            encodeSection(m, layout, sections[s], threads, scratch);
            return scratch;
        },
        v3.version, static_cast<std::uint32_t>(sections.size()), threads, early);
}

}  // namespace

std::string serializeModel(const Model &m, int threads) {
    threads = threadsFor(threads);
    validateModel(m, "the model to write", threads);
    FilePieces file;
    modelPieces(file, m, threads, nullptr);
    return file.joined();
}

void writeModelFile(OutputFile &out, const Model &m, int threads) {
    threads = threadsFor(threads);
    FilePieces file;
    if (!out.positioned()) {
        modelPieces(file, m, threads, nullptr);
        out.write(file.first);
        for (const std::string &p : file.rest) out.write(p);
        out.write(std::string_view(reinterpret_cast<const char *>(&file.checksum), 8));
        return;
    }
    // Sections are written as they are made; the first piece, which holds
    // the file's size, and the checksum come last.
    {
        PieceWriter writer(out);
        const PieceSink early = [&writer](std::uint64_t at, std::string_view piece) { writer.add(at, piece); };
        modelPieces(file, m, threads, &early);
        writer.add(0, file.first);
        writer.add(file.size - 8, std::string_view(reinterpret_cast<const char *>(&file.checksum), 8));
        writer.finish();
    }
    out.continueAt(file.size);
}

std::string modelSections(const Model &m, std::uint32_t version) {
    requireShape(m);
    Layout layout = layoutOf(m, 1);
    Version3Head v3 = version3Of(m);
    if (version == 2) {
        // What version 2 can hold of the model, for tests of its reader.
        v3 = Version3Head();
        layout.shape.optional = 0;
    }
    Writer w;
    for (const Section s : sectionsOf(layout.shape)) {
        const std::string bytes =
            s == kHead ? headOf(m, layout.shape.inBagWidth, v3) : encodeSection(m, layout, s, 1);
        w.u64(bytes.size());
        w.raw(bytes.data(), bytes.size());
    }
    return std::move(w.bytes());
}

std::string modelFileFromSections(std::string_view bytes, int threads, std::uint32_t version) {
    Reader r(bytes, "sections");
    std::vector<std::string_view> views;
    while (!r.atEnd() && views.size() < kMostSections)
        views.push_back(r.view(r.u64("section size"), "section"));
    if (!r.atEnd()) r.corrupt("bytes after the last section");
    if (version == 0) version = views.size() == kSectionCount ? 2 : 3;
    if (views.size() < kSectionCount || (version == 2 && views.size() != kSectionCount))
        r.corrupt("wrong number of sections");
    FilePieces file;
    assembleFile(
        file, views[kHead], [&](std::uint32_t s, std::string &) { return views[s]; }, version,
        static_cast<std::uint32_t>(views.size()), threadsFor(threads));
    return file.joined();
}

}  // namespace thornbeck::cli
