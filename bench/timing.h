// Timing: the median time of an operation over repeated runs, for two operations measured
// alternately in the same loop so that both see the same state of the machine (caches, clock
// frequency, other load). An operation too short for the clock is run in batches.
#pragma once

#include <functional>

namespace bench {

// One run of an operation; false when it failed (the measurement then stops).
using Operation = std::function<bool()>;

struct TimingSettings {
    int iterations = 0;        // samples per operation; 0: as many as minSeconds allows
    double minSeconds = 0.4;   // adaptive mode: time spent on each pair, at least
    int minSamples = 9;        // adaptive mode
    int maxSamples = 301;      // adaptive mode
    double sampleSeconds = 0.002;  // adaptive mode: a batch lasts at least this long
};

struct Timing {
    double seconds = 0;  // median time of one run
    int samples = 0;
    int batch = 0;       // runs per sample
    bool failed = false;
};

struct PairTiming {
    Timing first;
    Timing second;
    double ratio() const { return second.seconds > 0 ? first.seconds / second.seconds : 0; }
};

// Measures both operations, one sample of each in turn (the order swapping every sample).
// `beforeEach`, when given, runs before every sample of either, outside the time.
PairTiming MeasurePair(const Operation& first, const Operation& second, const TimingSettings& settings,
                       const std::function<void()>& beforeEach = {});

// Measures one operation alone.
Timing MeasureOne(const Operation& operation, const TimingSettings& settings);

double Now();  // seconds on a monotonic clock

}  // namespace bench
