#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>

#include <sys/types.h>
#include <unistd.h>

#include "call/sample_request.hpp"

namespace velmora {

// How a long call stops early when its caller asks (the threaded sampler: a signal such as
// Ctrl-C, whose handler raises). A call asks its request whether to stop (SampleRequest::
// check_stop) from its calling thread only, at points where it can stop: between the chunks
// of a frontier, between passes, and while it waits for the sampler's threads. It asks at most
// once per kInterval (less often when asking is slow), and reads the clock once per
// kChunksPerClockRead of those points, so that the loop pays a counter per chunk. Once the
// request throws, every thread sees stopping() (one relaxed load) at its next chunk and ends its
// task; the calling thread then raises the request's exception where the call may throw, and
// the call ends as a failed call does: its results and lists as a failure leaves them, the
// generator where its draws so far left it.
//
// A request that never stops (the module's) has no CallStop: the loops test a null pointer.
class CallStop {
public:
    explicit CallStop(SampleRequest &request)
        : request_(request), pid_(getpid()), next_(std::chrono::steady_clock::now() + kInterval) {}
    CallStop(const CallStop &) = delete;
    CallStop &operator=(const CallStop &) = delete;

    // On any thread, in a task or not.
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

    // On the calling thread only, at a point where the call may stop (the end of a chunk):
    // asks the request when it is time to. Returns stopping().
    bool poll() noexcept {
        if (--countdown_ != 0) {
            return stopping();
        }
        countdown_ = kChunksPerClockRead;
        return ask();
    }

    // As poll(), where the points come rarely (between passes, a wait's wake-ups): reads the
    // clock every time.
    bool ask() noexcept {
        const auto now = std::chrono::steady_clock::now();
        if (stopping() || now < next_) {
            return stopping();
        }
        try {
            request_.check_stop();
        } catch (...) {
            error_ = std::current_exception();
        }
        // Asking may wait for a lock that another thread holds (the interpreter's, for up to
        // its switch interval): the longer it took, the less often the call asks, so that the
        // asking costs the call a few percent at the most.
        const auto took = std::chrono::steady_clock::now() - now;
        next_ = now + std::max<std::chrono::steady_clock::duration>(kInterval, 20 * took);
        if (getpid() != pid_) {
            // The request's code forked (a signal handler, say) while the sampler's threads
            // may have been inside a pass: this child has none of them, and its call cannot
            // go on with the lists they were writing. It stops, and leaves them alone.
            forked_ = true;
            if (!error_) {
                error_ = std::make_exception_ptr(std::runtime_error(
                    "The sampler's call was forked from inside (by code that it ran to check "
                    "for signals): the forked process cannot finish it."));
            }
        }
        if (error_) {
            stopping_.store(true, std::memory_order_relaxed);
        }
        return stopping();
    }

    // On the calling thread, outside the threads' tasks: the request's exception, once it has
    // thrown one.
    void raise_if_stopped() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

    // Whether this process is a child forked while the call asked its request: the call's
    // lists and tables may be as another thread left them half way through a change.
    bool forked() const { return forked_; }

    static constexpr auto kInterval = std::chrono::milliseconds(20);
    static constexpr unsigned kChunksPerClockRead = 8;

private:
    SampleRequest &request_;
    pid_t pid_;
    // On a cache line of its own: every thread reads it at every chunk, while the calling
    // thread writes the countdown below at every chunk.
    alignas(64) std::atomic<bool> stopping_{false};
    alignas(64) std::exception_ptr error_;
    std::chrono::steady_clock::time_point next_;  // the first ask: a call shorter never asks
    unsigned countdown_ = kChunksPerClockRead;
    bool forked_ = false;
};

}  // namespace velmora
