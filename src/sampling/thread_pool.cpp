/*
 * Runs numbered tasks on a fixed set of threads, with the calling thread taking part as worker 0.
 * A pass is published by filling in the shared fields and then raising the generation counter;
 * workers that see it move claim task indices from one shared counter. The caller returns once
 * every worker has checked out. Both sides spin briefly before sleeping on a condition variable.
 * Passes share one set of fields, so calls to run must not overlap.
 */
#include "sampling/thread_pool.hpp"

#include <chrono>

#include <unistd.h>

namespace velmora {

namespace {

// How long a worker looks for the next pass before it sleeps, and the caller for the end of
// one before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Reads the clock only on every 64th round, so the wait can run slightly past kSpin.
template <typename Done>
bool spin_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 0;; ++i) {
        if (done()) {
            return true;
        }
        relax();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() > deadline) {
            return false;
        }
    }
}

}  // namespace

ThreadPool::ThreadPool(size_t num_threads) : owner_(getpid()) {
    // The caller is worker 0, so 4 threads start 3; the test keeps 0 from wrapping around.
    threads_.reserve(num_threads > 0 ? num_threads - 1 : 0);
    for (size_t worker = 1; worker < num_threads; ++worker) {
        threads_.emplace_back([this, worker] { work(worker); });
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) {
        thread.join();
    }
}

void ThreadPool::take_tasks(size_t worker) {
    const size_t n = num_tasks_;
    // Each worker's last claim overshoots: 5 tasks and 3 workers leave the counter at 8.
    for (size_t t = next_task_.fetch_add(1, std::memory_order_relaxed); t < n;
         t = next_task_.fetch_add(1, std::memory_order_relaxed)) {
        (*task_)(t, worker);
    }
}

void ThreadPool::run(size_t num_tasks, const std::function<void(size_t, size_t)> &task) {
    if (threads_.empty() || num_tasks <= 1) {
        for (size_t t = 0; t < num_tasks; ++t) {
            task(t, 0);
        }
        return;
    }
    task_ = &task;
    num_tasks_ = num_tasks;
    next_task_.store(0, std::memory_order_relaxed);
    // Counts every thread, even one that finds no task left, so none can still be reading task_
    // when run returns.
    running_.store(threads_.size(), std::memory_order_relaxed);
    {
        // Under the mutex, so the change cannot slip between a worker's check and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    take_tasks(0);
    if (!spin_until([this] { return running_.load(std::memory_order_acquire) == 0; })) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return running_.load(std::memory_order_acquire) == 0; });
    }
    task_ = nullptr;
}

void ThreadPool::work(size_t worker) {
    uint64_t seen = 0;
    while (true) {
        const auto moved = [this, &seen] {
            return generation_.load(std::memory_order_acquire) != seen;
        };
        if (!spin_until(moved)) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this, &moved] { return stop_ || moved(); });
            if (stop_) {
                return;
            }
        }
        // No generation is skipped, since run waits for every worker before the next pass.
        seen = generation_.load(std::memory_order_acquire);
        take_tasks(worker);
        // The last worker to finish wakes the caller; under the mutex, so that the wake-up
        // cannot fall between the caller's check and its wait.
        if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

}  // namespace velmora
