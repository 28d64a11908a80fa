// Timing: alternating samples, batches for short operations, medians.
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace bench {

double Now() {
    using Clock = std::chrono::steady_clock;
    // The clock's starting point is arbitrary, so only the difference between two calls means
    // anything.
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

namespace {

// Takes its own copy, so sorting leaves the caller's samples in the order they were taken.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    // An even count averages the two middle values: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// How many runs make one sample: one run timed after a warm-up run.
int BatchSize(const Operation& operation, const TimingSettings& settings, bool& failed) {
    // With a fixed iteration count there is no warm-up, and each sample is a single run.
    if (settings.iterations > 0) return 1;
    if (!operation()) failed = true;
    const double start = Now();
    if (!operation()) failed = true;
    // The floor keeps the division below finite when the clock has not advanced between the two
    // readings.
    const double once = std::max(Now() - start, 1e-9);
    // With sampleSeconds 0.002, a run of 0.0003 s gives 6.67, rounded up to 7 runs. The cap also
    // keeps the cast within int.
    return static_cast<int>(std::clamp(std::ceil(settings.sampleSeconds / once), 1.0, 1e6));
}

// Time of one run, from one batch; negative when a run failed.
double Sample(const Operation& operation, int batch) {
    const double start = Now();
    for (int i = 0; i < batch; ++i)
        if (!operation()) return -1;
    return (Now() - start) / batch;
}

struct Series {
    const Operation* operation = nullptr;
    Timing timing;
    std::vector<double> values;
    const std::function<void()>* beforeEach = nullptr;

    void take() {
        if (timing.failed) return;
        // Runs once per batch, not before each run inside it.
        if (beforeEach != nullptr && *beforeEach) (*beforeEach)();
        const double value = Sample(*operation, timing.batch);
        if (value < 0)
            timing.failed = true;
        else
            values.push_back(value);
    }
    void finish() {
        // After a failure these figures cover only the samples taken before it, so check failed
        // first.
        timing.samples = static_cast<int>(values.size());
        timing.seconds = Median(values);
    }
};

bool Enough(const TimingSettings& settings, int samples, double elapsed) {
    if (settings.iterations > 0) return samples >= settings.iterations;
    // The cap wins even when minSeconds has not yet passed.
    if (samples >= settings.maxSamples) return true;
    return samples >= settings.minSamples && elapsed >= settings.minSeconds;
}

}  // namespace

PairTiming MeasurePair(const Operation& first, const Operation& second, const TimingSettings& settings,
                       const std::function<void()>& beforeEach) {
    Series a{&first, {}, {}, &beforeEach};
    Series b{&second, {}, {}, &beforeEach};
    if (beforeEach) beforeEach();
    a.timing.batch = BatchSize(first, settings, a.timing.failed);
    if (beforeEach) beforeEach();
    b.timing.batch = BatchSize(second, settings, b.timing.failed);
    const double start = Now();
    // The elapsed time covers both operations and the beforeEach calls. A failure while sizing a
    // batch skips the loop, leaving zero samples.
    for (int n = 0; !Enough(settings, n, Now() - start) && !a.timing.failed && !b.timing.failed; ++n) {
        if (n % 2 == 0) {
            a.take();
            b.take();
        } else {
            b.take();
            a.take();
        }
    }
    a.finish();
    b.finish();
    return {a.timing, b.timing};
}

Timing MeasureOne(const Operation& operation, const TimingSettings& settings) {
    Series a{&operation, {}, {}, nullptr};
    a.timing.batch = BatchSize(operation, settings, a.timing.failed);
    const double start = Now();
    for (int n = 0; !Enough(settings, n, Now() - start) && !a.timing.failed; ++n) a.take();
    a.finish();
    return a.timing;
}

}  // namespace bench
