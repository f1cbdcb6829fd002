#include "app/run_estimate.h"

#include <algorithm>

void TVRunEstimate::Start(size_t files, double now) {
    total = files;
    done = 0;
    start = now;
    shown = -1;
    shownAt = now;
}

double TVRunEstimate::Fraction() const {
    if (total == 0) return 1.0;
    return double(std::min(done, total)) / double(total);
}

void TVRunEstimate::Update(size_t doneNow, double now) {
    if (doneNow <= done && shown >= 0) return;  // nothing new to learn
    done = std::max(done, doneNow);
    const double elapsed = now - start;
    if (done == 0 || elapsed < kMinSeconds) return;
    const double left = double(total > done ? total - done : 0);
    const double raw = left * elapsed / double(done);
    if (shown < 0) {
        shown = raw;
    } else {
        const double countedDown = std::max(0.0, shown - (now - shownAt));
        shown = countedDown + kWeight * (raw - countedDown);
    }
    if (done >= total) shown = 0;
    shownAt = now;
}

double TVRunEstimate::SecondsLeft(double now) const {
    if (shown < 0) return -1;
    return std::max(0.0, shown - (now - shownAt));
}
