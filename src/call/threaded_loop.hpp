#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "call/sample_request.hpp"

namespace velmora {

class SampleCall;

// The frontier loop of a call spread over threads, as the call drives it: the steps at which
// a call hands its passes to the threads. The call knows no more of the threads than this, so
// that a caller without threads links none of them.
class ThreadedLoop {
public:
    // Whether a call of `num_seeds` seeds runs here rather than in the call's own loop.
    virtual bool pays_for(int64_t num_seeds) const = 0;
    virtual size_t num_threads() const = 0;
    // Once the call's seeds are placed, and for every pass instead of the call's own loop.
    virtual void begin(SampleCall &call, size_t entity_slot) = 0;
    virtual void expand(SampleCall &call, size_t edge, const HopParameters &parameters) = 0;
    // A call whose passes draw nothing, run whole: planned from every pass's parameters (false:
    // it cannot run so), then run in place of expand (true: into the room `request` lent).
    virtual bool plan_whole(const SampleCall &call,
                            const std::vector<HopParameters> &parameters) = 0;
    virtual bool run_whole(SampleCall &call, SampleRequest &request,
                           const std::exception_ptr &read_error) = 0;
    // As the call ends, successful or not: before it lets go of its result lists, and after.
    virtual void take_back_results(SampleCall &call) = 0;
    virtual void end() = 0;

protected:
    ~ThreadedLoop() = default;
};

// A ThreadedLoop of any type with those steps as its own members (the threads' passes), for the
// binding that owns both to hand to the call.
template <typename Passes>
class ThreadedLoopOf final : public ThreadedLoop {
public:
    explicit ThreadedLoopOf(Passes &passes) : passes_(passes) {}

    bool pays_for(int64_t num_seeds) const override { return passes_.pays_for(num_seeds); }
    size_t num_threads() const override { return passes_.num_threads(); }
    void begin(SampleCall &call, size_t entity_slot) override { passes_.begin(call, entity_slot); }
    void expand(SampleCall &call, size_t edge, const HopParameters &parameters) override {
        passes_.expand(call, edge, parameters);
    }
    bool plan_whole(const SampleCall &call, const std::vector<HopParameters> &parameters) override {
        return passes_.plan_whole(call, parameters);
    }
    bool run_whole(SampleCall &call, SampleRequest &request,
                   const std::exception_ptr &read_error) override {
        return passes_.run_whole(call, request, read_error);
    }
    void take_back_results(SampleCall &call) override { passes_.take_back_results(call); }
    void end() override { passes_.end(); }

private:
    Passes &passes_;
};

}  // namespace velmora
