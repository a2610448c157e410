// The model file: what both versions share (names, checksum, validation,
// fields, threads) and reading a file (layout: docs/model-format.md).
#include "model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "errors.h"
#include "model_codec.h"
#include "model_leaf_cases.h"
#include "parallel/thread_team.h"
#include "thornbeck.h"

namespace thornbeck::cli {

// Loads a model file into a Model and holds the rules a Model must meet. readModelFile opens the
// path, checks the leading bytes, walks the sizes with FileWalk, and only when they add up to the
// file's size reads the whole file on several threads and passes it to parseModel. parseModel
// picks the version's parser by the version word. validateModel checks a decoded Model in a fixed
// order, because later checks index arrays whose sizes the earlier ones have settled. Bad content
// ends in an InputError that names the source.
const char *growthName(Growth growth) {
    switch (growth) {
        case Growth::SingleStream:
            return "single stream";
        case Growth::Blocks:
            return "blocks";
        case Growth::Combined:
            return "combined";
    }
    // Reached when the enum holds a value that no enumerator has. The switch has no default, so a
    // compiler can warn when a new enumerator lacks its case.
    return "unknown";
}

const char *kindName(ForestKind kind) {
    switch (kind) {
        case ForestKind::Classification:
            return "classification";
        case ForestKind::Regression:
            return "regression";
        case ForestKind::Unsupervised:
            return "unsupervised";
    }
    return "unknown";
}

const char *factorSplitsName(FactorSplits splits) {
    switch (splits) {
        case FactorSplits::Exact:
            return "exact";
        case FactorSplits::Order:
            return "order";
        case FactorSplits::Tree:
            return "tree";
    }
    return "unknown";
}

const char *unseenLevelsName(UnseenLevels unseen) {
    switch (unseen) {
        case UnseenLevels::Error:
            return "error";
        case UnseenLevels::Right:
            return "right";
        case UnseenLevels::Mode:
            return "mode";
    }
    return "unknown";
}

// The inverse of factorSplitsName: the words in the two must stay the same. The match is exact, so
// "Exact" or an empty text is refused.
FactorSplits factorSplitsFrom(const std::string &text) {
    if (text == "exact") return FactorSplits::Exact;
    if (text == "order") return FactorSplits::Order;
    if (text == "tree") return FactorSplits::Tree;
    throw InputError("--factor-splits must be exact, order or tree (got " + quoted(text) + ")");
}

// Takes the option's name from the caller for its message, where factorSplitsFrom names a fixed
// one. The words must match those of unseenLevelsName.
UnseenLevels unseenLevelsFrom(const std::string &text, const std::string &option) {
    if (text == "error") return UnseenLevels::Error;
    if (text == "right") return UnseenLevels::Right;
    if (text == "mode") return UnseenLevels::Mode;
    throw InputError(option + " must be error, right or mode (got " + quoted(text) + ")");
}

// Gives the lowest of versions 2 and 3 that can hold this model; version 1 is never chosen, since
// it is only read. A new field that version 2 cannot store needs a test here, or the model would
// be taken to fit version 2.
std::uint32_t Model::versionNeeded() const {
    if (hasLeafCases(*this)) return 3;
    if (!forest.levelSetWords.empty() || !forest.levelSets.empty() || !forest.nodeInBag.empty() ||
        settings.factorSplits != FactorSplits::Exact || settings.unseenLevels != UnseenLevels::Error)
        return 3;
    // This limit must agree with the one in validateModel, which allows more than kMaxLevels
    // levels only from file version 3 on.
    for (const ColumnSchema &c : columns)
        if (c.levels.size() > static_cast<std::size_t>(kMaxLevels)) return 3;
    return 2;
}

// Starts from 1, so a model without columns gives 1 and not 0.
int Model::maxLevels() const {
    int most = 1;
    for (const ColumnSchema &c : columns) most = std::max(most, c.levelCount());
    return most;
}

// One entry per column, in column order; checkTrees hands this array to the library together with
// the number of variables.
std::vector<int> Model::levelCounts() const {
    std::vector<int> counts;
    counts.reserve(columns.size());
    for (const ColumnSchema &c : columns) counts.push_back(c.levelCount());
    return counts;
}

// The seed 0 is part of the checksum's definition: another seed gives another sum for the same
// bytes, and sums made earlier would no longer compare equal.
std::uint64_t modelChecksum(std::string_view bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

namespace modelcodec {

std::int64_t largestTreeAllowed(const TrainingSettings &s) {
    // A tree holds at most the node capacity it was grown with, and at most
    // two nodes per case of its sample (every terminal node holds a case).
    std::int64_t sample = 0;
    for (std::int32_t n : s.sampleSize) {
        // Each size is tested by itself, because a negative one could hide in the sum: -5 and 50
        // would add up to a plausible 45.
        if (n < 0) return 0;
        sample += n;
    }
    if (sample < 1 || s.maxNodes < 1) return 0;
    // With sample sizes 30 and 20 and maxNodes 1000 the limit is min(1000, 101) = 101; with
    // maxNodes 64 it is 64. The sum is kept in 64 bits, so several large 32-bit sizes do not
    // overflow it.
    return std::min<std::int64_t>(s.maxNodes, 2 * sample + 1);
}

int threadsFor(int threads) {
    if (threads > 0) return threads;
    // hardware_concurrency may return 0 when the count is unknown, and the clamp turns that into
    // 1. The cap of 16 holds only for this default; a caller's 40 stays 40.
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
}

void parallelFor(std::size_t n, int threads, const std::function<void(std::size_t)> &task) {
    // The library's thread team, compiled into the program: the same code
    // as the library's own parallel loops.
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("too many parts to read on threads");
    parallel::parallelFor(static_cast<int>(n), std::max(threads, 1),
                          [&](int i, int) { task(static_cast<std::size_t>(i)); });
}

std::vector<std::pair<std::size_t, std::size_t>> ranges(std::size_t n, int threads) {
    // At most four ranges per thread and no more than n, but at least one: n = 0 gives the single
    // empty range [0, 0), so callers must accept an empty range.
    const std::size_t parts = std::max<std::size_t>(
        1, std::min<std::size_t>(n, 4 * static_cast<std::size_t>(std::max(threads, 1))));
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // A range's end is computed by the same formula as the next one's start, so there are no gaps
    // or overlaps, and lengths differ by at most one. For n = 10 and one thread the four ranges
    // are [0, 2), [2, 5), [5, 7) and [7, 10).
    for (std::size_t p = 0; p < parts; ++p) out.emplace_back(n * p / parts, n * (p + 1) / parts);
    return out;
}

void adviseHugePages(const void *data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Rounds the start up and the end down to 2 MiB borders, since madvise needs an aligned
    // address and the advice must not reach past the block. A block of 6 MiB at address 3 MiB
    // gives 4 MiB to 8 MiB; a block that covers no whole 2 MiB page gives to <= from and is left
    // alone.
    const std::uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1), to = (start + bytes) & ~(kHuge - 1);
    // The result is ignored on purpose: this is only a hint, and the block is usable whether or
    // not the system takes it.
    if (to > from) ::madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace modelcodec

using namespace modelcodec;

std::size_t ForestArrays::nodes() const {
    std::size_t total = 0;
    // A negative count adds nothing; cast directly to size_t it would become a huge number.
    for (std::int32_t count : nodeCount) total += static_cast<std::size_t>(std::max(count, 0));
    return total;
}

namespace {

// ---- validation ----------------------------------------------------------
class Checker {
public:
    Checker(const std::string &source) : source_(source) {}
    // The message is built by the caller even when the check passes. The loop over the trees in
    // validateModel tests its condition first, so it builds the text only on failure.
    void require(bool ok, const std::string &what) const {
        if (!ok) throw InputError(source_ + ": not a valid model file (" + what + ")");
    }

private:
    // A reference, not a copy: the string must outlive the Checker.
    const std::string &source_;
};

void checkNames(const Checker &c, const std::vector<std::string> &names, const char *what) {
    std::set<std::string> seen;
    for (const std::string &n : names) {
        c.require(!n.empty(), std::string("an empty ") + what);
        // insert reports false in second when the name is already in the set, which is how a
        // duplicate is found.
        c.require(seen.insert(n).second, std::string("duplicate ") + what + " " + quoted(n));
    }
}

// The library's words for the faults its tree checker finds.
const char *treeFault(int fault) {
    // Indexed by the checker's fault code, so the order must follow those codes, with 0 for no
    // fault. A new text at the end also needs the bound 12 below raised.
    static const char *const text[] = {"sound",
                                       "node count out of range",
                                       "invalid node state",
                                       "split variable out of range",
                                       "daughter out of range",
                                       "invalid subset code",
                                       "split point is not finite",
                                       "node value is not finite",
                                       "class out of range",
                                       "the mean over the trees of its node values overflows",
                                       "the bias correction of its predictions overflows",
                                       "a level set outside its tree's pool",
                                       "a node in-bag count is out of range"};
    return fault >= 0 && fault <= 12 ? text[fault] : "unknown fault";
}

// The trees' invariants, by the library's checker; the bias line too.
void checkTrees(const Checker &c, const Model &m, std::vector<int> levelCount) {
    ForestArrays &f = const_cast<ForestArrays &>(m.forest);  // the checker only reads
    // Classification and unsupervised forests share code 2, as they share the same array layout.
    int kind = m.kind == ForestKind::Regression ? 1 : 2;
    int ntree = static_cast<int>(f.nodeCount.size()), nVar = m.nVar(), nClass = m.nClass();
    // Bit 2 says that biasCoef holds coefficients; bit 4, set further down, says that the in-bag
    // counts are present. Without bit 4 the checker gets only a placeholder for them.
    int flags = m.hasBiasCoef ? 2 : 0;
    double biasCoef[2] = {m.biasCoef[0], m.biasCoef[1]};
    int unused = 0, fault[3] = {0, 0, 0};
    // An empty vector's data() may be null, so the address of a placeholder is passed in its
    // place. This is the normal case for arrays that the forest kind does not use, such as
    // leftChild in a classification forest.
    auto data = [&unused](std::vector<std::int32_t> &v) { return v.empty() ? &unused : v.data(); };
    double none = 0.0;
    auto values = [&none](std::vector<double> &v) { return v.empty() ? &none : v.data(); };
    // Trees without level sets have pools of no words.
    std::vector<std::int32_t> noWords;
    // One zero per tree, so that each tree's pool has length 0 when the model has no level sets.
    if (f.levelSetWords.empty()) noWords.assign(static_cast<std::size_t>(std::max(ntree, 1)), 0);
    std::vector<std::int32_t> &words = f.levelSetWords.empty() ? noWords : f.levelSetWords;
    int *sets = f.levelSets.empty() ? &unused : reinterpret_cast<int *>(f.levelSets.data());
    if (!f.nodeInBag.empty()) flags |= 4;
    // Only pointers go in, with no array lengths, so validateModel must have matched the sizes to
    // the node counts before this call.
    thornbeck_checkTreeSets(&kind, &ntree, f.nodeCount.data(), data(f.nodeState), data(f.leftChild),
                            data(f.rightChild), data(f.childPair), data(f.splitVar), values(f.splitPoint),
                            values(f.nodeValue), data(f.nodeClass), &nVar, levelCount.data(), &nClass,
                            words.data(), sets, data(f.nodeInBag), &flags, biasCoef, fault);
    if (fault[0] == 0) return;
    std::string where;
    // fault holds the code, the tree and the node, where a tree or node of 0 means that none is
    // named. Values 4, 3, 7 read "tree 3, node 7: daughter out of range".
    if (fault[1] > 0) where = "tree " + std::to_string(fault[1]) + (fault[2] > 0 ? ", node " + std::to_string(fault[2]) : "") + ": ";
    c.require(false, where + treeFault(fault[0]));
}

}  // namespace

void validateModel(const Model &m, const std::string &source, int threads) {
    const Checker c(source);
    // An enum can hold a value that no enumerator has, so the kind is tested before anything below
    // branches on it.
    c.require(m.kind == ForestKind::Classification || m.kind == ForestKind::Regression ||
                  m.kind == ForestKind::Unsupervised,
              "unknown forest kind");
    c.require(!m.columns.empty(), "no variables");
    // checkTrees passes the number of variables as an int, so the count must fit one.
    c.require(m.columns.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
              "too many variables");
    std::vector<std::string> names;
    for (const ColumnSchema &col : m.columns) {
        names.push_back(col.name);
        if (col.categorical) {
            // Level sets, for more than 32 levels, came with version 3.
            const std::size_t most = m.fileVersion >= 3 ? kMaxFactorLevels : kMaxLevels;
            c.require(!col.levels.empty() && col.levels.size() <= most,
                      "column " + quoted(col.name) + ": level count out of range");
            checkNames(c, col.levels, "level");
        } else {
            c.require(col.levels.empty(), "column " + quoted(col.name) + ": numeric with levels");
        }
    }
    checkNames(c, names, "column name");
    const int nClass = m.nClass();
    switch (m.kind) {
        case ForestKind::Regression:
            c.require(nClass == 0, "classes in a regression model");
            break;
        case ForestKind::Classification:
            c.require(nClass >= 2, "fewer than two classes");
            break;
        case ForestKind::Unsupervised:
            c.require(nClass == 2, "not two classes");
            break;
    }
    checkNames(c, m.classLabels, "class label");
    c.require(m.kind == ForestKind::Unsupervised || !m.target.empty(), "no target column");

    const TrainingSettings &s = m.settings;
    const ForestArrays &f = m.forest;
    c.require(s.ntree >= 1, "tree count out of range");
    // From here on nodeCount has exactly one entry per tree, which the per-tree checks below rely
    // on.
    c.require(f.nodeCount.size() == static_cast<std::size_t>(s.ntree), "node counts do not match the trees");
    const std::int64_t most = largestTreeAllowed(s);
    c.require(most >= 1, "sample size or node capacity out of range");
    std::int64_t nodes = 0;
    for (std::size_t t = 0; t < f.nodeCount.size(); ++t) {
        const std::int32_t count = f.nodeCount[t];
        // Each count is bounded before it is added, and the total is 64 bits wide, so the sum can
        // be compared with the 32-bit limit below.
        if (count < 1 || count > most)
            c.require(false, "tree " + std::to_string(t + 1) + ": node count out of range" +
                                 (count > most ? " (" + std::to_string(count) + " nodes, more than its node capacity " +
                                                     std::to_string(s.maxNodes) + " and sample size allow)"
                                               : ""));
        nodes += count;
    }
    // Half the 32-bit maximum, because childPair has two entries per node: at most 1073741823
    // nodes make 2147483646 entries, which still fits an int.
    c.require(nodes <= std::numeric_limits<std::int32_t>::max() / 2, "forest too large");
    const auto size = static_cast<std::size_t>(nodes);
    c.require(f.nodeState.size() == size && f.splitVar.size() == size && f.splitPoint.size() == size &&
                  f.splitGain.size() == size,
              "forest array of the wrong size");
    // Regression keeps the daughters in leftChild and rightChild, the other kinds keep both in
    // childPair. The arrays of the other layout must be empty, so a model cannot carry both.
    if (m.kind == ForestKind::Regression) {
        c.require(f.leftChild.size() == size && f.rightChild.size() == size && f.nodeValue.size() == size &&
                      f.nodeSumSq.size() == size && f.childPair.empty() && f.nodeClass.empty(),
                  "regression forest array of the wrong size");
    } else {
        c.require(f.childPair.size() == 2 * size && f.nodeClass.size() == size && f.leftChild.empty() &&
                      f.rightChild.empty() && f.nodeValue.empty() && f.nodeSumSq.empty(),
                  "classification forest array of the wrong size");
        c.require(m.cutoff.size() == static_cast<std::size_t>(nClass), "cutoffs do not match the classes");
        // isfinite is needed beside the comparison, because infinity is greater than 0 too; NaN
        // fails either test.
        for (double v : m.cutoff) c.require(std::isfinite(v) && v > 0.0, "a cutoff is not positive");
    }
    if (m.kind == ForestKind::Regression) c.require(m.cutoff.empty(), "cutoffs in a regression model");
    c.require(
        m.settings.factorSplits == FactorSplits::Exact || m.settings.factorSplits == FactorSplits::Order ||
            m.settings.factorSplits == FactorSplits::Tree,
        "unknown way of splitting factors");
    c.require(m.settings.unseenLevels == UnseenLevels::Error ||
                  m.settings.unseenLevels == UnseenLevels::Right ||
                  m.settings.unseenLevels == UnseenLevels::Mode,
              "unknown treatment of unseen levels");
    // Either array alone starts the check, so level sets without their word counts are refused.
    if (!f.levelSetWords.empty() || !f.levelSets.empty()) {
        c.require(f.levelSetWords.size() == static_cast<std::size_t>(s.ntree),
                  "level-set words do not match the trees");
        std::uint64_t words = 0;
        for (std::int32_t w : f.levelSetWords) {
            // Tested before the cast, which would turn a negative count into a huge one and let
            // the sum wrap.
            c.require(w >= 0, "level-set words out of range");
            words += static_cast<std::uint64_t>(w);
        }
        c.require(words == f.levelSets.size(), "level sets of the wrong size");
    }
    c.require(f.nodeInBag.empty() || f.nodeInBag.size() == size, "node in-bag counts of the wrong size");
    for (std::int32_t n : f.nodeInBag) c.require(n >= 0, "a node in-bag count is negative");
    c.require(!m.hasBiasCoef || (std::isfinite(m.biasCoef[0]) && std::isfinite(m.biasCoef[1])),
              "bias correction coefficients are not finite");
    // Comes after the size checks above, since the library's checker reads the arrays through bare
    // pointers.
    checkTrees(c, m, m.levelCounts());
    (void)threads;

    // The stored reports are only printed, but their shapes must still fit.
    const std::size_t perTree = m.kind == ForestKind::Regression ? 1 : static_cast<std::size_t>(nClass) + 1;
    // A classification forest of 3 classes and 500 trees has 4 values per tree, 2000 in all; a
    // regression forest of 500 trees has 500.
    c.require(m.oobError.size() == perTree * s.ntree, "error trajectory of the wrong size");
    c.require(m.testError.empty() || m.testError.size() == perTree * s.ntree,
              "test trajectory of the wrong size");
    // For regression nClass is 0, so the matrix must be empty.
    c.require(m.confusion.size() == static_cast<std::size_t>(nClass) * nClass,
              "confusion matrix of the wrong size");
    const std::size_t nVar = m.columns.size();
    // With 3 classes up to 5 columns are allowed, with regression up to 2. The lower bound also
    // keeps importanceColumns - 1 below from going negative.
    c.require(m.importanceColumns >= 1 && m.importanceColumns <= nClass + 2,
              "importance columns out of range");
    c.require(m.importance.size() == nVar * m.importanceColumns, "importance of the wrong size");
    // The errors have one column fewer than the importance: 10 variables and 5 columns mean 50
    // values and 40 errors. With a single column the errors must be empty.
    c.require(m.importanceSD.empty() || m.importanceSD.size() == nVar * (m.importanceColumns - 1),
              "importance errors of the wrong size");
    c.require(s.nCase >= 1, "no training rows");
    switch (s.growth) {
        case Growth::SingleStream:
            c.require(s.blockTrees == 0 && s.blockCount == 0, "block sizes given for a single-stream forest");
            break;
        case Growth::Blocks:
            // The division rounds up, since the last block may be short: 500 trees in blocks of 64
            // give 499 / 64 + 1 = 8. blockTrees is tested first, so a zero never reaches the
            // division.
            c.require(s.blockTrees >= 1 && s.blockCount == (s.ntree - 1) / s.blockTrees + 1,
                      "block size and block count do not match the trees");
            break;
        case Growth::Combined:
            c.require(s.blockTrees == 0 && s.blockCount >= 2 && s.blockCount <= s.ntree,
                      "combined forest count out of range");
            break;
        default:
            c.require(false, "unknown way of growing the forest");
    }
    // The remainder is tested as well as the quotient, because the division drops it: 1001 flags
    // for 10 trees would otherwise pass as 100 rows. ntree is at least 1 by the check above.
    c.require(m.keptInBag.empty() || (m.keptInBag.size() % static_cast<std::size_t>(s.ntree) == 0 &&
                                      static_cast<std::int64_t>(m.keptInBag.size() / s.ntree) == s.nCase),
              "in-bag flags of the wrong size");
    checkLeafCases(m, source);
}

Model parseModel(std::string_view bytes, const std::string &source, int threads) {
    // The length is tested first, so memcmp never reads past the end of a short input.
    if (bytes.size() < sizeof kModelMagic || std::memcmp(bytes.data(), kModelMagic, sizeof kModelMagic) != 0)
        throw InputError(source + ": not a thornbeck model file");
    // Used only to reach the version word; the version parsers get all the bytes again, magic
    // included. Input that ends inside the version word is reported as truncated.
    Reader head(bytes, source);
    char magic[sizeof kModelMagic];
    head.raw(magic, sizeof magic, "header");
    const std::uint32_t version = head.u32("header");
    if (version == 1) return parseVersion1(bytes, source, threadsFor(threads));
    if (version == 2 || version == 3) return parseVersion2(bytes, source, threadsFor(threads));
    throw InputError(source + ": model file version " + std::to_string(version) +
                     " is not supported (this program reads versions " + std::to_string(kOldestModelVersion) +
                     " to " + std::to_string(kModelVersion) + ")");
}

namespace {

struct FileCloser {
    int fd;
    // Closes the descriptor on every way out of readModelFile, thrown errors included.
    ~FileCloser() { ::close(fd); }
};

}  // namespace

Model readModelFile(const std::string &path, int threads) {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the regular-file test
    // below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw InputError("cannot open " + path + ": " + std::strerror(errno));
    const FileCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw InputError("cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw InputError(path + ": not a model file (not a regular file)");
    const auto size = static_cast<std::uint64_t>(info.st_size);

    // The header and the sizes it implies come first; the rest is read only
    // when they agree with the file's size.
    char start[sizeof kModelMagic + 4] = {};
    const ssize_t got = ::pread(fd, start, sizeof start, 0);
    if (got < 0) throw InputError("cannot read " + path + ": " + std::strerror(errno));
    // Too short to hold magic and version, so parseModel throws here: either the magic fails or
    // the version word is truncated.
    if (static_cast<std::size_t>(got) < sizeof start) return parseModel(std::string_view(start, got), path);
    std::uint32_t version = 0;
    std::memcpy(&version, start + sizeof kModelMagic, 4);
    // parseModel gets only these first bytes and is expected to throw. The version range must
    // therefore match the one parseModel accepts: a version added there but not here would reach
    // its parser with nothing but the header.
    if (std::memcmp(start, kModelMagic, sizeof kModelMagic) != 0 || (version < 1 || version > 3))
        return parseModel(std::string_view(start, sizeof start), path);
    FileWalk walk(fd, size, path);
    const std::uint64_t length = version == 1 ? version1Length(walk) : version2Length(walk);
    // Both directions fail: a file cut short and one with extra bytes at its end.
    if (length != size)
        throw InputError(path + ": not a valid model file (its size, " + std::to_string(size) +
                         " bytes, is not the one its header gives)");

    // Read into memory that is not cleared first (every byte is
    // overwritten), in parts read by several threads: the copy from the
    // page cache and the page faults are most of the time a read takes.
    threads = threadsFor(threads);
    const auto fileBytes = static_cast<std::size_t>(size);
    const auto bytes = std::make_unique_for_overwrite<char[]>(fileBytes);
    // Must come before the first write to the block, because the pages are assigned as they are
    // first touched.
    adviseHugePages(bytes.get(), fileBytes);
    constexpr std::size_t kPart = std::size_t{8} << 20;
    // The part count rounds up: 20 MiB gives 3 parts, the last of 4 MiB. Each task fills only its
    // own stretch of the buffer, and pread takes its own offset, so the threads can share the
    // descriptor.
    parallelFor((fileBytes + kPart - 1) / kPart, threads, [&](std::size_t part) {
        const std::size_t end = std::min(fileBytes, (part + 1) * kPart);
        for (std::size_t done = part * kPart; done < end;) {
            // pread may return fewer bytes than asked for, so the loop goes on from where it
            // stopped until the part is full.
            const ssize_t n = ::pread(fd, bytes.get() + done, end - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw InputError("cannot read " + path + ": " + std::strerror(errno));
            // Zero means the end of the file came before the end of the part; without this exit
            // the loop would never finish.
            if (n == 0) throw InputError("cannot read " + path + ": the file shrank while it was read");
            done += static_cast<std::size_t>(n);
        }
    });
    // The buffer is freed when this returns, so the Model must own whatever it keeps and hold no
    // view into these bytes.
    return parseModel(std::string_view(bytes.get(), fileBytes), path, threads);
}

}  // namespace thornbeck::cli
