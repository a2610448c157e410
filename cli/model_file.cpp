// Writing and reading the model file (layout: docs/model-format.md).
#include "model_file.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "errors.h"

namespace thornbeck::cli {

const char *kindName(ForestKind kind) {
    switch (kind) {
        case ForestKind::Classification: return "classification";
        case ForestKind::Regression: return "regression";
        case ForestKind::Unsupervised: return "unsupervised";
    }
    return "unknown";
}

int Model::maxLevels() const {
    int most = 1;
    for (const ColumnSchema &c : columns) most = std::max(most, c.levelCount());
    return most;
}

std::vector<int> Model::levelCounts() const {
    std::vector<int> counts;
    counts.reserve(columns.size());
    for (const ColumnSchema &c : columns) counts.push_back(c.levelCount());
    return counts;
}

std::uint64_t modelChecksum(std::string_view bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

namespace {

// ---- writing -------------------------------------------------------------
// Every value is little-endian; the machines this runs on are, so the
// bytes are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the model writer assumes a little-endian machine");

class Writer {
public:
    void raw(const void *p, std::size_t n) {
        if (n > 0) out_.append(static_cast<const char *>(p), n);
    }
    void u8(bool v) {
        const unsigned char b = v ? 1 : 0;
        raw(&b, 1);
    }
    void u32(std::uint32_t v) { raw(&v, 4); }
    void i32(std::int32_t v) { raw(&v, 4); }
    void i64(std::int64_t v) { raw(&v, 8); }
    void u64(std::uint64_t v) { raw(&v, 8); }
    void f64(double v) { raw(&v, 8); }
    void str(const std::string &s) {
        u32(static_cast<std::uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    void strings(const std::vector<std::string> &v) {
        u32(static_cast<std::uint32_t>(v.size()));
        for (const std::string &s : v) str(s);
    }
    void ints(const std::vector<std::int32_t> &v) {
        u64(v.size());
        raw(v.data(), v.size() * 4);
    }
    void doubles(const std::vector<double> &v) {
        u64(v.size());
        raw(v.data(), v.size() * 8);
    }
    std::string &bytes() { return out_; }

private:
    std::string out_;
};

// ---- reading -------------------------------------------------------------
class Reader {
public:
    Reader(std::string_view bytes, const std::string &source) : bytes_(bytes), source_(source) {}

    [[noreturn]] void corrupt(const std::string &what) const {
        throw InputError(source_ + ": not a valid model file (" + what + ")");
    }
    void need(std::uint64_t n, const char *what) const {
        if (n > bytes_.size() - pos_) corrupt(std::string("truncated in ") + what);
    }
    void raw(void *p, std::size_t n, const char *what) {
        need(n, what);
        if (n == 0) return;  // an empty vector's data() may be null
        std::memcpy(p, bytes_.data() + pos_, n);
        pos_ += n;
    }
    bool u8(const char *what) {
        unsigned char b = 0;
        raw(&b, 1, what);
        if (b > 1) corrupt(std::string("flag ") + what + " is neither 0 nor 1");
        return b == 1;
    }
    std::uint32_t u32(const char *what) {
        std::uint32_t v = 0;
        raw(&v, 4, what);
        return v;
    }
    std::int32_t i32(const char *what) {
        std::int32_t v = 0;
        raw(&v, 4, what);
        return v;
    }
    std::int64_t i64(const char *what) {
        std::int64_t v = 0;
        raw(&v, 8, what);
        return v;
    }
    std::uint64_t u64(const char *what) {
        std::uint64_t v = 0;
        raw(&v, 8, what);
        return v;
    }
    double f64(const char *what) {
        double v = 0;
        raw(&v, 8, what);
        return v;
    }
    std::string str(const char *what) {
        const std::uint32_t n = u32(what);
        need(n, what);
        std::string s(bytes_.data() + pos_, n);
        pos_ += n;
        return s;
    }
    std::vector<std::string> strings(const char *what) {
        const std::uint32_t n = u32(what);
        need(static_cast<std::uint64_t>(n) * 4, what);  // each string takes at least its length word
        std::vector<std::string> v;
        v.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) v.push_back(str(what));
        return v;
    }
    std::vector<std::int32_t> ints(const char *what) {
        const std::uint64_t n = u64(what);
        if (n > (bytes_.size() - pos_) / 4) corrupt(std::string("truncated in ") + what);
        std::vector<std::int32_t> v(n);
        raw(v.data(), n * 4, what);
        return v;
    }
    std::vector<double> doubles(const char *what) {
        const std::uint64_t n = u64(what);
        if (n > (bytes_.size() - pos_) / 8) corrupt(std::string("truncated in ") + what);
        std::vector<double> v(n);
        raw(v.data(), n * 8, what);
        return v;
    }
    bool atEnd() const { return pos_ == bytes_.size(); }

private:
    std::string_view bytes_;
    const std::string &source_;
    std::size_t pos_ = 0;
};

void writeSettings(Writer &w, const TrainingSettings &s) {
    w.i32(s.ntree);
    w.i32(s.nVarTry);
    w.i32(s.minNodeSize);
    w.i32(s.maxNodes);
    w.i32(s.seed);
    w.i64(s.nCase);
    w.u8(s.replace);
    w.ints(s.sampleSize);
    w.str(s.strataColumn);
    w.u8(s.importance);
    w.u8(s.localImportance);
    w.i32(s.permRepeats);
    w.i32(s.condMaxSplits);
    w.strings(s.conditioningVariables);
    w.u8(s.proximity);
    w.u8(s.oobProximity);
    w.u8(s.biasCorrection);
    w.doubles(s.classWeight);
}

TrainingSettings readSettings(Reader &r) {
    TrainingSettings s;
    s.ntree = r.i32("ntree");
    s.nVarTry = r.i32("variables tried");
    s.minNodeSize = r.i32("minimum node size");
    s.maxNodes = r.i32("node capacity");
    s.seed = r.i32("seed");
    s.nCase = r.i64("training rows");
    s.replace = r.u8("replace");
    s.sampleSize = r.ints("sample size");
    s.strataColumn = r.str("strata column");
    s.importance = r.u8("importance");
    s.localImportance = r.u8("local importance");
    s.permRepeats = r.i32("permutation repeats");
    s.condMaxSplits = r.i32("conditional split limit");
    s.conditioningVariables = r.strings("conditioning variables");
    s.proximity = r.u8("proximity");
    s.oobProximity = r.u8("out-of-bag proximity");
    s.biasCorrection = r.u8("bias correction");
    s.classWeight = r.doubles("class weights");
    return s;
}

// ---- validation ----------------------------------------------------------
class Checker {
public:
    Checker(const std::string &source) : source_(source) {}
    void require(bool ok, const std::string &what) const {
        if (!ok) throw InputError(source_ + ": not a valid model file (" + what + ")");
    }

private:
    const std::string &source_;
};

void checkNames(const Checker &c, const std::vector<std::string> &names, const char *what) {
    std::set<std::string> seen;
    for (const std::string &n : names) {
        c.require(!n.empty(), std::string("an empty ") + what);
        c.require(seen.insert(n).second, std::string("duplicate ") + what + " " + quoted(n));
    }
}

// A categorical split point holds a subset code: an integer in the int32
// range with no bits above the variable's level count.
bool validSubsetCode(double splitPoint, int levelCount) {
    if (!(splitPoint >= -2147483648.0 && splitPoint <= 2147483647.0)) return false;
    if (std::trunc(splitPoint) != splitPoint) return false;
    const auto code = static_cast<std::uint32_t>(static_cast<std::int32_t>(splitPoint));
    return levelCount >= 32 || (code >> levelCount) == 0;
}

void checkTree(const Checker &c, const Model &m, int t, const std::vector<int> &levelCount) {
    const ForestArrays &f = m.forest;
    const std::int64_t maxNodes = m.forest.maxNodes;
    const std::int32_t nodeCount = f.nodeCount[t];
    const std::string tree = "tree " + std::to_string(t + 1);
    c.require(nodeCount >= 1 && nodeCount <= maxNodes, tree + ": node count out of range");
    const bool regression = m.kind == ForestKind::Regression;
    const std::int64_t s = t * maxNodes;
    for (std::int32_t k = 1; k <= nodeCount; ++k) {
        const std::int64_t i = s + k - 1;
        const std::string node = tree + ", node " + std::to_string(k);
        const std::int32_t state = f.nodeState[i];
        if (state == -1) {
            if (!regression) {
                const std::int32_t cls = f.nodeClass[i];
                c.require(cls >= 1 && cls <= m.nClass(), node + ": class out of range");
            }
            continue;
        }
        c.require(state == (regression ? -3 : 1), node + ": invalid node state");
        const std::int32_t var = f.splitVar[i];
        c.require(var >= 1 && var <= m.nVar(), node + ": split variable out of range");
        const std::int32_t left = regression ? f.leftChild[i] : f.childPair[2 * i];
        const std::int32_t right = regression ? f.rightChild[i] : f.childPair[2 * i + 1];
        // Daughters always come after their parent: this is what makes every
        // route through the tree end.
        c.require(left > k && left <= nodeCount && right > k && right <= nodeCount,
                  node + ": daughter out of range");
        if (levelCount[var - 1] > 1)
            c.require(validSubsetCode(f.splitPoint[i], levelCount[var - 1]), node + ": invalid subset code");
    }
}

}  // namespace

void validateModel(const Model &m, const std::string &source) {
    const Checker c(source);
    c.require(m.kind == ForestKind::Classification || m.kind == ForestKind::Regression ||
                  m.kind == ForestKind::Unsupervised,
              "unknown forest kind");
    c.require(!m.columns.empty(), "no variables");
    c.require(m.columns.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
              "too many variables");
    std::vector<std::string> names;
    for (const ColumnSchema &col : m.columns) {
        names.push_back(col.name);
        if (col.categorical) {
            c.require(!col.levels.empty() && col.levels.size() <= kMaxLevels,
                      "column " + quoted(col.name) + ": level count out of range");
            checkNames(c, col.levels, "level");
        } else {
            c.require(col.levels.empty(), "column " + quoted(col.name) + ": numeric with levels");
        }
    }
    checkNames(c, names, "column name");
    const int nClass = m.nClass();
    switch (m.kind) {
        case ForestKind::Regression: c.require(nClass == 0, "classes in a regression model"); break;
        case ForestKind::Classification: c.require(nClass >= 2, "fewer than two classes"); break;
        case ForestKind::Unsupervised: c.require(nClass == 2, "not two classes"); break;
    }
    checkNames(c, m.classLabels, "class label");
    c.require(m.kind == ForestKind::Unsupervised || !m.target.empty(), "no target column");

    const TrainingSettings &s = m.settings;
    const ForestArrays &f = m.forest;
    c.require(s.ntree >= 1 && f.maxNodes >= 1, "tree count or node slots out of range");
    const std::int64_t slots = static_cast<std::int64_t>(s.ntree) * f.maxNodes;
    c.require(slots <= std::numeric_limits<std::int32_t>::max() / 2, "forest too large");
    const auto size = static_cast<std::size_t>(slots);
    c.require(f.nodeCount.size() == static_cast<std::size_t>(s.ntree), "node counts do not match the trees");
    c.require(f.nodeState.size() == size && f.splitVar.size() == size && f.splitPoint.size() == size &&
                  f.splitGain.size() == size,
              "forest array of the wrong size");
    if (m.kind == ForestKind::Regression) {
        c.require(f.leftChild.size() == size && f.rightChild.size() == size && f.nodeValue.size() == size &&
                      f.nodeSumSq.size() == size && f.childPair.empty() && f.nodeClass.empty(),
                  "regression forest array of the wrong size");
    } else {
        c.require(f.childPair.size() == 2 * size && f.nodeClass.size() == size && f.leftChild.empty() &&
                      f.rightChild.empty() && f.nodeValue.empty() && f.nodeSumSq.empty(),
                  "classification forest array of the wrong size");
        c.require(m.cutoff.size() == static_cast<std::size_t>(nClass), "cutoffs do not match the classes");
        for (double v : m.cutoff) c.require(std::isfinite(v) && v > 0.0, "a cutoff is not positive");
    }
    if (m.kind == ForestKind::Regression) c.require(m.cutoff.empty(), "cutoffs in a regression model");
    const std::vector<int> levelCount = m.levelCounts();
    for (int t = 0; t < s.ntree; ++t) checkTree(c, m, t, levelCount);

    // The stored reports are only printed, but their shapes must still fit.
    const std::size_t perTree = m.kind == ForestKind::Regression ? 1 : static_cast<std::size_t>(nClass) + 1;
    c.require(m.oobError.size() == perTree * s.ntree, "error trajectory of the wrong size");
    c.require(m.testError.empty() || m.testError.size() == perTree * s.ntree, "test trajectory of the wrong size");
    c.require(m.confusion.size() == static_cast<std::size_t>(nClass) * nClass, "confusion matrix of the wrong size");
    const std::size_t nVar = m.columns.size();
    c.require(m.importanceColumns >= 1 && m.importanceColumns <= nClass + 2, "importance columns out of range");
    c.require(m.importance.size() == nVar * m.importanceColumns, "importance of the wrong size");
    c.require(m.importanceSD.empty() || m.importanceSD.size() == nVar * (m.importanceColumns - 1),
              "importance errors of the wrong size");
    c.require(s.nCase >= 1, "no training rows");
    c.require(m.keptInBag.empty() || (m.keptInBag.size() % static_cast<std::size_t>(s.ntree) == 0 &&
                                      static_cast<std::int64_t>(m.keptInBag.size() / s.ntree) == s.nCase),
              "in-bag flags of the wrong size");
}

std::string serializeModel(const Model &m) {
    Writer w;
    w.raw(kModelMagic, sizeof kModelMagic);
    w.u32(kModelVersion);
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
    const ForestArrays &f = m.forest;
    w.i32(f.maxNodes);
    w.ints(f.nodeCount);
    w.ints(f.nodeState);
    w.ints(f.splitVar);
    w.doubles(f.splitPoint);
    w.doubles(f.splitGain);
    if (m.kind == ForestKind::Regression) {
        w.ints(f.leftChild);
        w.ints(f.rightChild);
        w.doubles(f.nodeValue);
        w.doubles(f.nodeSumSq);
    } else {
        w.ints(f.childPair);
        w.ints(f.nodeClass);
    }
    w.doubles(m.cutoff);
    w.u8(m.hasBiasCoef);
    w.f64(m.biasCoef[0]);
    w.f64(m.biasCoef[1]);
    w.doubles(m.oobError);
    w.doubles(m.testError);
    w.ints(m.confusion);
    w.f64(m.responseVariance);
    w.i32(m.importanceColumns);
    w.doubles(m.importance);
    w.doubles(m.importanceSD);
    w.ints(m.keptInBag);
    w.u64(modelChecksum(w.bytes()));
    return std::move(w.bytes());
}

Model parseModel(std::string_view bytes, const std::string &source) {
    Reader head(bytes, source);
    char magic[sizeof kModelMagic];
    if (bytes.size() < sizeof magic || std::memcmp(bytes.data(), kModelMagic, sizeof magic) != 0)
        throw InputError(source + ": not a thornbeck model file");
    head.raw(magic, sizeof magic, "header");
    const std::uint32_t version = head.u32("header");
    if (version != kModelVersion)
        throw InputError(source + ": model file version " + std::to_string(version) +
                         " is not supported (this program reads version " + std::to_string(kModelVersion) + ")");
    if (bytes.size() < sizeof magic + 4 + 8) head.corrupt("truncated");
    const std::string_view body = bytes.substr(0, bytes.size() - 8);
    std::uint64_t stored = 0;
    std::memcpy(&stored, bytes.data() + body.size(), 8);
    if (stored != modelChecksum(body)) head.corrupt("checksum mismatch: the file is damaged");

    Reader r(body, source);
    Model m;
    r.raw(magic, sizeof magic, "header");
    r.u32("header");
    m.kind = static_cast<ForestKind>(r.u32("forest kind"));
    if (m.kind != ForestKind::Classification && m.kind != ForestKind::Regression &&
        m.kind != ForestKind::Unsupervised)
        r.corrupt("unknown forest kind");
    m.target = r.str("target");
    m.classLabels = r.strings("class labels");
    const std::uint32_t nVar = r.u32("columns");
    r.need(static_cast<std::uint64_t>(nVar) * 9, "columns");  // name length, kind, level count
    m.columns.resize(nVar);
    for (ColumnSchema &c : m.columns) {
        c.name = r.str("column name");
        c.categorical = r.u8("column kind");
        c.levels = r.strings("levels");
    }
    m.settings = readSettings(r);
    ForestArrays &f = m.forest;
    f.maxNodes = r.i32("node slots");
    f.nodeCount = r.ints("node counts");
    f.nodeState = r.ints("node states");
    f.splitVar = r.ints("split variables");
    f.splitPoint = r.doubles("split points");
    f.splitGain = r.doubles("split gains");
    if (m.kind == ForestKind::Regression) {
        f.leftChild = r.ints("left daughters");
        f.rightChild = r.ints("right daughters");
        f.nodeValue = r.doubles("node values");
        f.nodeSumSq = r.doubles("node sums of squares");
    } else {
        f.childPair = r.ints("daughters");
        f.nodeClass = r.ints("node classes");
    }
    m.cutoff = r.doubles("cutoffs");
    m.hasBiasCoef = r.u8("bias correction");
    m.biasCoef[0] = r.f64("bias correction");
    m.biasCoef[1] = r.f64("bias correction");
    m.oobError = r.doubles("error trajectory");
    m.testError = r.doubles("test trajectory");
    m.confusion = r.ints("confusion matrix");
    m.responseVariance = r.f64("response variance");
    m.importanceColumns = r.i32("importance");
    m.importance = r.doubles("importance");
    m.importanceSD = r.doubles("importance errors");
    m.keptInBag = r.ints("in-bag flags");
    if (!r.atEnd()) r.corrupt("bytes after the last field");
    validateModel(m, source);
    return m;
}

Model readModelFile(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw InputError("cannot open " + path + ": " + std::strerror(errno));
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> closer(file, std::fclose);
    std::string bytes;
    std::vector<char> buffer(1 << 16);
    while (true) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        bytes.append(buffer.data(), got);
        if (got < buffer.size()) {
            if (std::ferror(file)) throw InputError("cannot read " + path + ": " + std::strerror(errno));
            break;
        }
    }
    return parseModel(bytes, path);
}

}  // namespace thornbeck::cli
