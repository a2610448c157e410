// The model file's leaf-case section (see model_leaf_cases.h).
#include "model_leaf_cases.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "model_codec.h"
#include "thornbeck.h"

namespace thornbeck::cli {

// Packs a quantile forest's training responses and leaf case numbers into one section of the model
// file and takes them out again. The section stores no counts: decodeLeafCases takes the number of
// responses from settings.nCase and the number of entries from the bytes left, so the head fields
// must already be in the model. leafCaseSectionBound also needs the node counts, and limits the
// declared size before decoding. Decoding looks at sizes alone; checkLeafCases then tests the
// values against the trees.
bool hasLeafCases(const Model &m) { return !m.leafCases.empty(); }

std::string encodeLeafCases(const Model &m) {
    const std::size_t n = m.trainingResponse.size();
    const std::size_t e = m.leafCases.size();
    std::string out(8 * n + 4 * e, '\0');
    if (n > 0) std::memcpy(out.data(), m.trainingResponse.data(), 8 * n);
    // Byte b of every entry together: the high bytes of case numbers are
    // alike, and compress.
    char *planes = out.data() + 8 * n;
    for (std::size_t i = 0; i < e; ++i) {
        const std::uint32_t v = m.leafCases[i];
        // With e = 3, the entry 258 at i = 1 puts 2 in planes[1], 1 in planes[4] and 0 in
        // planes[7] and planes[10].
        for (int b = 0; b < 4; ++b) planes[b * e + i] = static_cast<char>((v >> (8 * b)) & 0xffU);
    }
    return out;
}

// Negative settings count as zero, since converted to unsigned they would turn into huge bounds.
// With nCase 10, one sample size of 6 and trees of 3 and 5 nodes, the entries are 9 + 11 = 20 and
// the bound is 80 + 80 = 160 bytes.
std::uint64_t leafCaseSectionBound(const Model &m) {
    const std::uint64_t nCase = m.settings.nCase > 0 ? static_cast<std::uint64_t>(m.settings.nCase) : 0;
    std::uint64_t draws = 0;
    for (std::int32_t s : m.settings.sampleSize) draws += s > 0 ? static_cast<std::uint64_t>(s) : 0;
    std::uint64_t entries = 0;
    for (std::int32_t c : m.forest.nodeCount) entries += draws + (c > 0 ? static_cast<std::uint64_t>(c) : 0);
    return 8 * nCase + 4 * entries;
}

void decodeLeafCases(std::string_view bytes, Model &m, const std::string &source) {
    const modelcodec::Reader r(bytes, source);
    const std::uint64_t n = m.settings.nCase > 0 ? static_cast<std::uint64_t>(m.settings.nCase) : 0;
    // The size test comes first so that the subtraction cannot wrap, and it asks for at least one
    // entry. With n = 10, 84 bytes pass, while 80 and 86 are refused.
    if (bytes.size() < 8 * n + 4 || (bytes.size() - 8 * n) % 4 != 0)
        r.corrupt("wrong size of leaf cases");
    const std::size_t e = (bytes.size() - 8 * n) / 4;
    m.trainingResponse.resize(n);
    if (n > 0) std::memcpy(m.trainingResponse.data(), bytes.data(), 8 * n);
    m.leafCases.assign(e, 0U);
    // Read as unsigned: where char is signed, a byte of 128 or more would be sign-extended and set
    // every higher bit of the entry.
    const auto *planes = reinterpret_cast<const unsigned char *>(bytes.data() + 8 * n);
    for (std::size_t i = 0; i < e; ++i) {
        std::uint32_t v = 0;
        for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(planes[b * e + i]) << (8 * b);
        m.leafCases[i] = v;
    }
}

void checkLeafCases(const Model &m, const std::string &source) {
    if (!hasLeafCases(m)) {
        // The section is written only when there are leaf cases, so responses alone would be lost
        // on writing.
        if (!m.trainingResponse.empty()) throw InputError(source + ": training responses without leaf cases");
        return;
    }
    auto fault = [&](const std::string &what) { throw InputError(source + ": damaged model: " + what); };
    if (m.kind != ForestKind::Regression) fault("leaf cases in a classification model");
    if (static_cast<std::int64_t>(m.trainingResponse.size()) != m.settings.nCase)
        fault("the training responses do not match the training rows");
    for (double y : m.trainingResponse)
        if (!std::isfinite(y)) fault("a training response is not finite");
    // The checker takes the number of entries as an int, and this is the largest one.
    if (m.leafCases.size() > 2147483647U) fault("too many leaf cases");
    Model &w = const_cast<Model &>(m);  // the checker only reads
    int ntree = static_cast<int>(w.forest.nodeCount.size());
    int entries = static_cast<int>(w.leafCases.size());
    int nTrain = static_cast<int>(m.settings.nCase);
    // Starts as a failure, so the checker has to set it for the model to pass.
    int sound = 0;
    thornbeck_checkLeafCases(&ntree, w.forest.nodeCount.data(), w.forest.nodeState.data(),
                             reinterpret_cast<int *>(w.leafCases.data()), &entries, &nTrain, &sound);
    if (sound == 0) fault("the leaf cases do not fit the trees");
}

}  // namespace thornbeck::cli
