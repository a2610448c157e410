// Version 1 of the model file, read only (layout: docs/model-format.md):
// the forest arrays as the library holds them, behind a checksum.
#include <algorithm>
#include <cstring>

#include "model_codec.h"

namespace thornbeck::cli::modelcodec {
namespace {


}  // namespace

Model parseVersion1(std::string_view bytes, const std::string &source, int threads) {
    Reader head(bytes, source);
    if (bytes.size() < sizeof kModelMagic + 4 + 8) head.corrupt("truncated");
    const std::string_view body = bytes.substr(0, bytes.size() - 8);
    std::uint64_t stored = 0;
    std::memcpy(&stored, bytes.data() + body.size(), 8);
    if (stored != modelChecksum(body)) head.corrupt("checksum mismatch: the file is damaged");

    Reader r(body, source);
    Model m;
    char magic[sizeof kModelMagic];
    r.raw(magic, sizeof magic, "header");
    r.u32("header");
    m.fileVersion = 1;
    readSchema(r, m);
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
    validateModel(m, source, threads);
    fitForestSlices(m.forest, m.kind == ForestKind::Regression);
    return m;
}

// Where a version 1 file ends by its own sizes, read without holding it.
std::uint64_t version1Length(FileWalk &w) {
    w.skip(sizeof kModelMagic + 4, "header");
    const std::uint32_t kind = w.u32("forest kind");
    w.str("target");
    w.strings("class labels");
    const std::uint32_t nVar = w.u32("columns");
    for (std::uint32_t v = 0; v < nVar; ++v) {
        w.str("column name");
        w.skip(1, "column kind");
        w.strings("levels");
    }
    w.skip(5 * 4 + 8 + 1, "settings");
    w.array(4, "sample size");
    w.str("strata column");
    w.skip(2 + 4 + 4, "settings");
    w.strings("conditioning variables");
    w.skip(3, "settings");
    w.array(8, "class weights");
    w.skip(4, "node slots");
    for (int a = 0; a < 3; ++a) w.array(4, "forest arrays");
    for (int a = 0; a < 2; ++a) w.array(8, "forest arrays");
    if (kind == static_cast<std::uint32_t>(ForestKind::Regression)) {
        for (int a = 0; a < 2; ++a) w.array(4, "forest arrays");
        for (int a = 0; a < 2; ++a) w.array(8, "forest arrays");
    } else {
        for (int a = 0; a < 2; ++a) w.array(4, "forest arrays");
    }
    w.array(8, "cutoffs");
    w.skip(1 + 16, "bias correction");
    w.array(8, "error trajectory");
    w.array(8, "test trajectory");
    w.array(4, "confusion matrix");
    w.skip(8 + 4, "response variance");
    w.array(8, "importance");
    w.array(8, "importance errors");
    w.array(4, "in-bag flags");
    return w.position() + 8;
}

}  // namespace thornbeck::cli::modelcodec
