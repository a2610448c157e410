// The per-thread context: on the host's thread every wrapper is the host
// service; on a block's thread the draws are the block's stream, memory is
// the block's own, output is dropped and a raised stop flag abandons.
#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "thornbeck_host.h"

namespace {

using namespace thornbeck;
using context::Installed;
using context::ThreadContext;

std::string captured;
// The text is appended by its given length, so it need not end in a zero byte.
void capture(const char *text, size_t length, void *) { captured.append(text, length); }

TEST(Context, WithoutContextEveryWrapperIsTheHostService) {
    hostSetSeed(42);
    const double first = unif_rand();
    hostSetSeed(42);
    EXPECT_EQ(context::unifRand(), first);
    // One and not two: hostSetSeed also restarts the draw count, so only the draw since the second
    // seeding is counted.
    EXPECT_EQ(hostDrawCount(), 1);

    captured.clear();
    hostSetConsole(capture, nullptr);
    context::print("%4d |%s", 7, " row\n");
    hostSetConsole(nullptr, nullptr);
    EXPECT_EQ(captured, "   7 | row\n");

    double keys[] = {3.0, 1.0, 2.0};
    int index[] = {1, 2, 3};
    // The bounds are 1-based and inclusive. Sorting 3, 1, 2 moves the index along to 2, 3, 1.
    context::sortWithIndex(keys, index, 1, 3);
    EXPECT_EQ(index[0], 2);
    EXPECT_EQ(index[2], 1);
}

TEST(Context, OnABlockThreadDrawsComeFromTheBlockStreamAndNeverFromTheHost) {
    hostSetSeed(42);
    rcompat::LecuyerState expected = rcompat::lecuyerSeeded(7);
    std::vector<double> want;
    for (int i = 0; i < 5; ++i) want.push_back(rcompat::lecuyerUniform(expected));

    std::vector<double> got;
    std::thread worker([&] {
        ThreadContext ctx;
        ctx.stream = rcompat::lecuyerSeeded(7);
        const Installed installed(&ctx);
        context::getRNGstate();
        for (int i = 0; i < 5; ++i) got.push_back(context::unifRand());
        context::putRNGstate();
        // captured and the console are shared with the main thread, which is waiting in join
        // meanwhile, so they are not used from two threads at once.
        captured.clear();
        hostSetConsole(capture, nullptr);
        context::print("dropped %d\n", 1);
        hostSetConsole(nullptr, nullptr);
        ctx.reclaim();
    });
    worker.join();
    EXPECT_EQ(got, want);
    EXPECT_EQ(hostDrawCount(), 0);
    EXPECT_TRUE(captured.empty());
}

TEST(Context, ContextIsPerThreadAndRestoredByTheGuard) {
    ThreadContext outer;
    outer.stream = rcompat::lecuyerSeeded(1);
    {
        const Installed a(&outer);
        EXPECT_EQ(context::currentContext, &outer);
        std::thread other([] { EXPECT_EQ(context::currentContext, nullptr); });
        other.join();
        ThreadContext inner;
        {
            const Installed b(&inner);
            EXPECT_EQ(context::currentContext, &inner);
        }
        // The guard puts back the context it found, not null, so guards can be nested.
        EXPECT_EQ(context::currentContext, &outer);
    }
    EXPECT_EQ(context::currentContext, nullptr);
}

TEST(Context, BlockSortOrdersLikeTheHost) {
    // Many equal keys: the order of equal keys is part of the result.
    std::vector<double> a(500), b;
    std::vector<int> ia(500), ib;
    hostSetSeed(3);
    for (int i = 0; i < 500; ++i) {
        // Only the 20 keys 0 to 19 occur among 500 elements, about 25 of each, so ties are
        // plentiful.
        a[i] = static_cast<int>(unif_rand() * 20);
        ia[i] = i + 1;
    }
    b = a;
    ib = ia;
    // Runs with no context installed and is the yardstick for the second sort, which works on
    // copies taken before this call.
    R_qsort_I(a.data(), ia.data(), 1, 500);
    ThreadContext ctx;
    {
        const Installed installed(&ctx);
        context::sortWithIndex(b.data(), ib.data(), 1, 500);
    }
    EXPECT_EQ(a, b);
    // The indices began as 1 to 500, so they show where each element came from; equal keys in a
    // different order would differ here.
    EXPECT_EQ(ia, ib);
}

// Takes memory, then checks the stop flag: abandoned there, with the memory
// reclaimed by the one who installed the context.
struct StopProbe {
    // The results live in this object, in the frame of the test. A local of runGuarded changed
    // after setjmp would have no defined value once the jump comes back.
    ThreadContext ctx;
    std::atomic<bool> stop{false};
    bool passedCheck = false;
};

// The jump out of checkInterrupt skips the rest of this function, so it must not hold objects with
// destructors. The block freed here has to leave the list of held memory, or reclaim would free it
// twice.
void takeMemoryThenCheck(StopProbe &probe) {
    (void)context::transientAlloc(1000, sizeof(double));
    (void)context::checkedCalloc(1000, sizeof(int));
    void *freed = context::checkedCalloc(10, 8);
    context::checkedFree(freed);
    context::checkInterrupt();
    probe.passedCheck = true;
}

int runGuarded(StopProbe &probe) {
    std::jmp_buf exit;
    probe.ctx.exit = &exit;
    probe.ctx.stop = &probe.stop;
    // Installed before setjmp, so the jump lands inside its lifetime and its destructor still runs
    // on return. exit belongs to this frame, so the probe must not be installed again with the old
    // pointer.
    const Installed installed(&probe.ctx);
    if (setjmp(exit) == 0) takeMemoryThenCheck(probe);
    const int failure = probe.ctx.failure;
    // Has to be read before reclaim empties both lists. It shows that the memory was still held
    // when the block ended, and -1 reports that it was not.
    const bool held = probe.ctx.transient.first != nullptr && probe.ctx.checked.first != nullptr;
    probe.ctx.reclaim();
    return held ? failure : -1;
}

TEST(Context, RaisedStopFlagAbandonsTheBlockAndItsMemoryIsReclaimed) {
    StopProbe running;
    EXPECT_EQ(runGuarded(running), context::kNone);
    EXPECT_TRUE(running.passedCheck);

    StopProbe stopped;
    stopped.stop = true;
    EXPECT_EQ(runGuarded(stopped), context::kStopped);
    EXPECT_FALSE(stopped.passedCheck);
    EXPECT_EQ(stopped.ctx.transient.first, nullptr);
    EXPECT_EQ(stopped.ctx.checked.first, nullptr);
}

// The product is 2 to the power 66, which wraps to 0 in a 64-bit size_t, so the request has to be
// refused and not multiplied out.
void hugeRequest(StopProbe &) { (void)context::checkedCalloc(static_cast<size_t>(1) << 62, 16); }

TEST(Context, ExhaustedMemoryOnABlockThreadAbandonsWithOutOfMemory) {
    StopProbe probe;
    std::jmp_buf exit;
    probe.ctx.exit = &exit;
    int failure = -1;
    {
        const Installed installed(&probe.ctx);
        if (setjmp(exit) == 0) hugeRequest(probe);
        failure = probe.ctx.failure;
    }
    probe.ctx.reclaim();
    EXPECT_EQ(failure, context::kOutOfMemory);
}

void interruptBody(void *) { R_CheckUserInterrupt(); }

TEST(Context, ToplevelExecReportsAnInterruptInsteadOfLeaving) {
    // The result is 1 when the body ran to its end and 0 when an interrupt cut it short.
    EXPECT_EQ(R_ToplevelExec(interruptBody, nullptr), 1);
    hostRequestInterrupt();
    EXPECT_EQ(R_ToplevelExec(interruptBody, nullptr), 0);
    EXPECT_EQ(R_ToplevelExec(interruptBody, nullptr), 1);  // consumed
}

}  // namespace
