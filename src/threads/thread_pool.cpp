#include "threads/thread_pool.hpp"

#include <chrono>

#include <unistd.h>

#include "call/call_stop.hpp"

namespace velmora {

namespace {

// How long a worker looks for the next pass before it sleeps, and the caller for the end of
// one. A worker's wait spans the serial steps between passes (offsets, the growth of the
// result lists: a millisecond on large calls); one that has gone to sleep wakes too late on a
// busy machine, and the caller then runs the whole next pass alone. The caller waits for the
// last tasks of a pass, often a few hundred microseconds after its own: put to sleep, it comes
// back tens of microseconds after they end, on every pass of the call.
constexpr auto kWorkerSpin = std::chrono::microseconds(1000);
constexpr auto kCallerSpin = std::chrono::microseconds(500);

// The task index of a counter that no claim can take (no pass has that many tasks).
constexpr uint64_t kClosed = 0xffffffff;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

template <typename Done>
bool spin_until(Done done, std::chrono::microseconds spin) {
    const auto deadline = std::chrono::steady_clock::now() + spin;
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

// The idle pools kept for the samplers to come, at most kMostIdle. Its lock is only ever tried,
// never waited for: a child forked while another thread held it must not hang, and a pool not
// kept or not found is only slower to come by.
struct IdlePools {
    static constexpr size_t kMostIdle = 2;
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    std::vector<std::unique_ptr<ThreadPool>> pools;
};

// Never destroyed: at exit its threads end with the process, and a child's copy holds the
// parent's pools, whose threads it does not have.
IdlePools &idle_pools() {
    static auto *idle = new IdlePools();
    return *idle;
}

}  // namespace

std::unique_ptr<ThreadPool> ThreadPool::take(size_t num_threads) {
    IdlePools &idle = idle_pools();
    std::unique_ptr<ThreadPool> found;
    // Idle pools of other sizes, ended when none of this one's is there: their threads hold
    // address space (a stack and the allocator's arena each) that new threads can reuse once
    // they are gone.
    std::vector<std::unique_ptr<ThreadPool>> others;
    if (!idle.busy.test_and_set(std::memory_order_acquire)) {
        const pid_t self = getpid();
        auto &pools = idle.pools;
        for (auto it = pools.begin(); it != pools.end();) {
            if ((*it)->owner() != self) {
                (void)it->release();  // the parent's: its threads are not here
                it = pools.erase(it);
            } else if (!found && (*it)->size() == num_threads) {
                found = std::move(*it);
                it = pools.erase(it);
            } else {
                ++it;
            }
        }
        if (!found) {
            others.swap(pools);
        }
        idle.busy.clear(std::memory_order_release);
    }
    if (found) {
        return found;
    }
    others.clear();
    return std::make_unique<ThreadPool>(num_threads);
}

void ThreadPool::give_back(std::unique_ptr<ThreadPool> pool) {
    if (!pool) {
        return;
    }
    if (pool->owner() != getpid()) {
        (void)pool.release();
        return;
    }
    pool->rest();
    IdlePools &idle = idle_pools();
    if (!idle.busy.test_and_set(std::memory_order_acquire)) {
        if (idle.pools.size() < IdlePools::kMostIdle) {
            idle.pools.push_back(std::move(pool));
        }
        idle.busy.clear(std::memory_order_release);
    }
    // Not kept: ended here, its sleeping threads joined.
}

ThreadPool::ThreadPool(size_t num_threads) : owner_(getpid()) {
    threads_.reserve(num_threads > 0 ? num_threads - 1 : 0);
    for (size_t worker = 1; worker < num_threads; ++worker) {
        threads_.emplace_back([this, worker] { work(worker); });
    }
}

ThreadPool::~ThreadPool() {
    rest();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) {
        thread.join();
    }
}

void ThreadPool::take_tasks(uint32_t generation, size_t worker) {
    uint64_t next = next_.load(std::memory_order_acquire);
    while (static_cast<uint32_t>(next >> 32) == generation) {
        const size_t t = static_cast<uint32_t>(next);
        const size_t n = num_tasks_.load(std::memory_order_acquire);
        if (t >= n) {
            return;
        }
        if (!next_.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel)) {
            continue;  // `next` holds the counter as it is now
        }
        // The claim holds the pass: it cannot end, so its parameters cannot change, until this
        // task has run.
        (*task_.load(std::memory_order_relaxed))(t, worker);
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
            // Under the mutex, so that the wake-up cannot fall between the caller's check and
            // its wait.
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
        next = next_.load(std::memory_order_acquire);
    }
}

void ThreadPool::run(size_t num_tasks, const std::function<void(size_t, size_t)> &task,
                     CallStop *stop) {
    if (threads_.empty() || num_tasks <= 1) {
        for (size_t t = 0; t < num_tasks; ++t) {
            task(t, 0);
        }
        return;
    }
    in_call_.store(true, std::memory_order_relaxed);
    const uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
    // The previous pass is closed before its parameters change. A worker still in it has seen
    // every task claimed, but if it read the new task count, its counter (previous pass, n)
    // would look like an unclaimed task n: it would claim it before this pass is published,
    // run this pass's task n early (and another worker would run it again), and its count would
    // end this pass before all of its tasks had run. A worker that reads the new count
    // (acquire) sees the closed counter, so that its claim fails.
    next_.store((uint64_t{generation} << 32) | kClosed, std::memory_order_relaxed);
    task_.store(&task, std::memory_order_relaxed);
    num_tasks_.store(num_tasks, std::memory_order_release);
    finished_.store(0, std::memory_order_relaxed);
    next_.store(uint64_t{generation} << 32, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.store(generation, std::memory_order_release);
    }
    wake_.notify_all();
    take_tasks(generation, 0);
    const auto all_ran = [this, num_tasks] {
        return finished_.load(std::memory_order_acquire) == num_tasks;
    };
    if (spin_until(all_ran, kCallerSpin)) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop == nullptr) {
        done_.wait(lock, all_ran);
        return;
    }
    while (!done_.wait_for(lock, CallStop::kInterval, all_ran)) {
        lock.unlock();
        stop->ask();
        if (stop->forked()) {
            return;
        }
        lock.lock();
    }
}

void ThreadPool::wake_ahead() {
    if (threads_.empty()) {
        return;
    }
    in_call_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wake_calls_;
    }
    // One worker, which wakes others: each wake-up costs the waking thread microseconds in the
    // kernel (a virtual machine's CPU exits to its host to signal another), which the caller
    // would otherwise spend once per worker, in a row.
    wake_.notify_one();
}

void ThreadPool::work(size_t worker) {
    uint32_t seen = 0;
    uint32_t seen_wake = 0;
    while (true) {
        const auto moved = [this, &seen] {
            return generation_.load(std::memory_order_acquire) != seen;
        };
        // Spins only while a call is running: after it, the next pass may be a long way off.
        const auto moved_or_resting = [this, &moved] {
            return moved() || !in_call_.load(std::memory_order_acquire);
        };
        if (!spin_until(moved_or_resting, kWorkerSpin) || !moved()) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this, &moved, seen_wake] {
                return stop_ || moved() || wake_calls_ != seen_wake;
            });
            if (stop_) {
                return;
            }
            const bool ahead = wake_calls_ != seen_wake;
            seen_wake = wake_calls_;
            if (!moved()) {
                if (ahead) {
                    // Two more of the workers that still sleep, each of which wakes two more
                    // in turn (see wake_ahead).
                    lock.unlock();
                    wake_.notify_one();
                    wake_.notify_one();
                }
                continue;  // woken ahead of the pass: spins for it
            }
        }
        seen = generation_.load(std::memory_order_acquire);
        take_tasks(seen, worker);
    }
}

}  // namespace velmora
