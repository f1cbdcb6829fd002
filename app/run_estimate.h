// How far a run has got and how long it still takes, from one measure: the
// files finished out of the files the run began with. The gauge, the count
// "n of N files" and the time left all come from it, so they always agree.
//
// The time left is the remaining files at the run's average rate so far,
// smoothed: each new figure moves the shown one only part of the way, and
// between figures the shown one counts down with the clock. Times are
// seconds on any clock that only goes forward; nothing here reads a clock.
#pragma once

#include <cstddef>

class TVRunEstimate {
public:
    // A run of `total` files starts at `now`.
    void Start(size_t total, double now);
    // `done` files have finished by `now` (a count that only grows).
    void Update(size_t done, double now);

    size_t Done() const { return done; }
    size_t Total() const { return total; }
    // done / total; 1 for a run without files.
    double Fraction() const;
    // Seconds left at `now`, or a negative number while too little is
    // known: before the first file has finished and before kMinSeconds.
    double SecondsLeft(double now) const;

    // How far each new figure moves the shown one.
    static constexpr double kWeight = 0.25;
    static constexpr double kMinSeconds = 1.0;

private:
    size_t total = 0;
    size_t done = 0;
    double start = 0;
    double shown = -1;  // the time left as of shownAt; negative: none yet
    double shownAt = 0;
};
