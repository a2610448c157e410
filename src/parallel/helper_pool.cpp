// The helper pool: open batches in a list under one mutex, helpers that
// join the least crowded one, callers that close their batch to newcomers
// once every task is claimed and then wait for the helpers inside.
#include "parallel/helper_pool.h"

namespace thornbeck::parallel {
namespace {

thread_local Lending tLending;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void claimTasks(Team::Task task, void *context, int count, std::atomic<int> &next, int slot) {
    for (;;) {
        const int i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) return;
        task(context, i, slot);
    }
}

}  // namespace

HelperPool::Batch *HelperPool::pickOpen() const {
    Batch *best = nullptr;
    for (Batch *b = open_; b != nullptr; b = b->nextOpen) {
        if (b->joined >= b->maxThreads || b->next.load(std::memory_order_relaxed) >= b->count) continue;
        if (best == nullptr || b->joined < best->joined) best = b;
    }
    return best;
}

void HelperPool::run(int count, Team::Task task, void *context, int maxThreads, int required) {
    if (count <= 0) return;
    if (required < 0 || required > count) required = count;
    if (maxThreads <= 1 || count == 1) {
        for (int i = 0; i < required; ++i) task(context, i, 0);
        return;
    }
    Batch batch;
    batch.task = task;
    batch.context = context;
    batch.count = count;
    batch.maxThreads = maxThreads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.nextOpen = open_;
        open_ = &batch;
        opened_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (;;) {
        const int i = batch.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) break;
        if (i >= required) {
            // Every required task is claimed; the optional ones not yet
            // started never will be.
            batch.next.store(count, std::memory_order_relaxed);
            break;
        }
        task(context, i, 0);
    }
    // Every task is claimed: no newcomer is let in, and the helpers inside
    // finish the tasks they hold. Their writes are ordered before ours by
    // the mutex.
    std::unique_lock<std::mutex> lock(mutex_);
    for (Batch **p = &open_; *p != nullptr; p = &(*p)->nextOpen) {
        if (*p == &batch) {
            *p = batch.nextOpen;
            break;
        }
    }
    done_.wait(lock, [&] { return batch.active == 0; });
}

void HelperPool::help(long untilWake) {
    long seen = -1;
    auto woken = [&] { return untilWake >= 0 && wakes_.load(std::memory_order_relaxed) != untilWake; };
    for (;;) {
        Batch *batch = nullptr;
        int slot = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (closed_ || woken()) return;
                batch = pickOpen();
                if (batch != nullptr) break;
                seen = opened_.load(std::memory_order_relaxed);
                lock.unlock();
                // A short spin first (no system call): a tree's steps follow
                // each other closely, and waking from the condition variable
                // costs more. Kept shorter than a team's: a helper waits for
                // any of several trees, and a spinning one takes a core from
                // a block on a busy machine.
                for (int spin = 0; spin < 1000 && opened_.load(std::memory_order_acquire) == seen && !woken(); ++spin)
                    pause();
                lock.lock();
                if (opened_.load(std::memory_order_relaxed) == seen && !closed_ && !woken() && pickOpen() == nullptr)
                    wake_.wait(lock, [&] {
                        return closed_ || woken() || opened_.load(std::memory_order_relaxed) != seen;
                    });
            }
            slot = batch->joined++;
            ++batch->active;
        }
        claimTasks(batch->task, batch->context, batch->count, batch->next, slot);
        std::lock_guard<std::mutex> lock(mutex_);
        if (--batch->active == 0) done_.notify_all();
    }
}

Lending lentThreads() { return tLending; }

void setLentThreads(Lending lending) { tLending = lending; }

void HelperPool::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakes_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
}

void HelperPool::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
}

}  // namespace thornbeck::parallel
