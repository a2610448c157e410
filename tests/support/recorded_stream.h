// Test fixtures over the standalone host: a recorded list of uniforms whose
// consumption a test can count, and a bracket that runs a call like the
// host's foreign-call interface does.
#ifndef THORNBECK_TEST_RECORDED_STREAM_H
#define THORNBECK_TEST_RECORDED_STREAM_H

#include <gtest/gtest.h>

#include <vector>

#include "thornbeck_host.h"

namespace thornbeck::testing {

// Feeds `values` to the next draws and reports how many were used.
class RecordedStream {
public:
    explicit RecordedStream(std::vector<double> values) : values_(std::move(values)) {
        hostScriptUniforms(values_.data(), static_cast<long long>(values_.size()));
    }
    ~RecordedStream() { hostScriptUniforms(nullptr, 0); }
    RecordedStream(const RecordedStream &) = delete;
    RecordedStream &operator=(const RecordedStream &) = delete;

    long long used() const {
        return static_cast<long long>(values_.size()) - hostScriptedRemaining();
    }

private:
    std::vector<double> values_;
};

// Counts draws of the seeded generator between construction and used().
class DrawCounter {
public:
    DrawCounter() : start_(hostDrawCount()) {}
    long long used() const { return hostDrawCount() - start_; }

private:
    long long start_;
};

// Runs f inside a host call bracket (S_alloc memory reclaimed at the end).
template <typename F>
void inCall(F &&f) {
    hostBeginCall();
    f();
    hostEndCall();
}

}  // namespace thornbeck::testing

#endif
