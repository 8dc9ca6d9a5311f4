#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace velmora {

class CallStop;

// A fixed set of worker threads that run the tasks of one pass at a time, the calling thread
// taking part as worker 0. Between the passes of one call the workers spin for a while before
// they sleep: a call runs a few dozen passes in a millisecond, and waking a sleeping thread
// costs tens of microseconds each time. Once the call says it is over (rest()), they sleep at
// once: a worker spinning between calls burns a core for nothing, and back-to-back small calls
// would never let it sleep.
//
// Threads do not survive fork(): a pool made in a parent is of no use in the child, whose
// process has only the thread that forked. `owner()` is the process that made the pool, so
// that its user can tell and make a new one.
class ThreadPool {
public:
    explicit ThreadPool(size_t num_threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    size_t size() const { return threads_.size() + 1; }
    pid_t owner() const { return owner_; }

    // Runs task(t, worker) for every t in [0, num_tasks), each exactly once, on whichever worker
    // takes it first, and returns when all have run. Tasks must not throw. A pass waits for its
    // tasks, never for a worker: on a busy machine a worker that has not been scheduled yet
    // simply takes no part.
    // With `stop`, the caller asks it while it waits for the other workers' tasks (see
    // CallStop), and in a child forked meanwhile it waits no longer: the workers are not there.
    void run(size_t num_tasks, const std::function<void(size_t, size_t)> &task,
             CallStop *stop = nullptr);

    // A pool of `num_threads` threads: an idle one that a sampler gone before left, or a new
    // one. Starting seven threads and joining them costs more than a small call, and a
    // training loop may make a sampler per epoch.
    static std::unique_ptr<ThreadPool> take(size_t num_threads);
    // Keeps `pool` for a later take() while few are kept, else ends it. A pool made before a
    // fork is left alone, its threads absent from this process.
    static void give_back(std::unique_ptr<ThreadPool> pool);

    // The call that ran passes is over: the workers sleep until the next pass instead of
    // spinning for it. The next run() lets them spin again.
    void rest() { in_call_.store(false, std::memory_order_release); }
    // A pass will come soon: the sleeping workers wake now and spin for it (until rest()), so
    // that their tens of microseconds of waking pass while the caller is still busy with the
    // call's serial steps instead of at the start of the pass.
    void wake_ahead();

private:
    void work(size_t worker);
    // Runs tasks of pass `generation` until none is left to claim.
    void take_tasks(uint32_t generation, size_t worker);

    std::vector<std::thread> threads_;
    pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // The pass (high 32 bits) and its next unclaimed task (low 32 bits), claimed together, so
    // that a worker that wakes late can never claim a task of a pass other than the one it
    // read the parameters of.
    std::atomic<uint64_t> next_{0};
    std::atomic<uint32_t> generation_{0};
    std::atomic<size_t> finished_{0};  // tasks of the current pass that have run
    std::atomic<size_t> num_tasks_{0};
    std::atomic<const std::function<void(size_t, size_t)> *> task_{nullptr};
    std::atomic<bool> in_call_{false};  // whether workers that find no pass may spin for one
    bool stop_ = false;
    uint32_t wake_calls_ = 0;  // of wake_ahead(), under the mutex
};

}  // namespace velmora
