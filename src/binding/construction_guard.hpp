#pragma once

// The refusal of a second __init__ on an instance whose __init__ is still running, for the
// hand-written constructors of both extension modules (velmora.NeighborSampler and
// velmora_gnn._native.Sampler). Plain C++: no Python is needed to keep the list.
//
// The binding library ignores an __init__ on a built instance, but it cannot tell that one is
// under way: an __init__ that started while another one was waiting in a callback of its
// arguments (a dict subclass's __getitem__, from that callback or from another thread) would
// build the instance too, and the first one would then build it a second time over the
// registered holder, which leaves the instance unusable and aborts the interpreter when it is
// deleted.

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

namespace construction_detail {

// An instance whose __init__ is running, with the thread that runs it.
struct Construction {
    const void *instance;
    std::thread::id thread;
};

inline std::mutex &mutex() {
    static auto *const mutex = new std::mutex;  // never destroyed, like the list
    return *mutex;
}

inline std::vector<Construction> &running() {
    static auto *const running = new std::vector<Construction>;
    return *running;
}

// A forked child has only the thread that called fork: an __init__ of another thread never
// ends there, and must not keep the instance from being built in the child.
inline void lock() { mutex().lock(); }
inline void unlock() { mutex().unlock(); }
inline void forget_other_threads() {
    auto &list = running();
    const auto self = std::this_thread::get_id();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [self](const Construction &c) { return c.thread != self; }),
               list.end());
    mutex().unlock();
}

}  // namespace construction_detail

// Held for the whole of an __init__ on `instance`; throws std::runtime_error (RuntimeError in
// Python) if another __init__ on it is running. `class_name` names the class in the message.
class ConstructionGuard {
public:
    ConstructionGuard(const void *instance, const char *class_name) : instance_(instance) {
        namespace detail = construction_detail;
        static const int fork_handlers_installed =
            pthread_atfork(&detail::lock, &detail::unlock, &detail::forget_other_threads);
        (void)fork_handlers_installed;
        const std::lock_guard<std::mutex> lock(detail::mutex());
        auto &list = detail::running();
        const bool busy = std::any_of(list.begin(), list.end(),
                                      [&](const auto &c) { return c.instance == instance; });
        if (busy) {
            throw std::runtime_error(std::string(class_name) +
                                     ".__init__ is already running on this instance: a second "
                                     "__init__ (from a callback of its arguments or from another "
                                     "thread) is refused.");
        }
        list.push_back(detail::Construction{instance, std::this_thread::get_id()});
    }
    ~ConstructionGuard() {
        namespace detail = construction_detail;
        const std::lock_guard<std::mutex> lock(detail::mutex());
        auto &list = detail::running();
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto &c) { return c.instance == instance_; }),
                   list.end());
    }
    ConstructionGuard(const ConstructionGuard &) = delete;
    ConstructionGuard &operator=(const ConstructionGuard &) = delete;

private:
    const void *instance_;
};

}  // namespace velmora
