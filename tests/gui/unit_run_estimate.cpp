// The run's progress from one measure, under a made-up clock: the gauge's
// fraction and the count agree, and the time left is steady and true.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/run_estimate.h"

namespace {

// Drives an estimate through a run in which files finish at the given
// times, ticking every 50 ms as the window does; answers the time left
// shown at each tick (negative: none shown).
struct Ticks {
    std::vector<double> at, left;
    std::vector<size_t> done;
};

Ticks Drive(TVRunEstimate& e, size_t total, const std::vector<double>& finishes) {
    e.Start(total, 0.0);
    Ticks t;
    size_t done = 0;
    const double end = finishes.empty() ? 1.0 : finishes.back();
    for (int tick = 0; tick * 0.05 <= end + 1e-9; ++tick) {
        const double now = tick * 0.05;
        while (done < finishes.size() && finishes[done] <= now + 1e-9) ++done;
        e.Update(done, now);
        t.at.push_back(now);
        t.left.push_back(e.SecondsLeft(now));
        t.done.push_back(done);
        EXPECT_DOUBLE_EQ(e.Fraction(), total ? double(done) / double(total) : 1.0) << now;
        EXPECT_EQ(e.Done(), done);
    }
    return t;
}

TEST(RunEstimate, FractionIsTheFilesDoneOfTheFilesQueued) {
    TVRunEstimate e;
    e.Start(0, 0.0);
    EXPECT_DOUBLE_EQ(e.Fraction(), 1.0);
    e.Start(59, 0.0);
    EXPECT_DOUBLE_EQ(e.Fraction(), 0.0);
    e.Update(32, 10.0);
    EXPECT_DOUBLE_EQ(e.Fraction(), 32.0 / 59.0);
    e.Update(20, 11.0);  // a count never goes back
    EXPECT_EQ(e.Done(), 32u);
    e.Update(70, 12.0);
    EXPECT_DOUBLE_EQ(e.Fraction(), 1.0);
}

TEST(RunEstimate, NothingIsShownBeforeAFileHasFinishedAndASecondHasPassed) {
    TVRunEstimate e;
    e.Start(10, 0.0);
    e.Update(0, 5.0);
    EXPECT_LT(e.SecondsLeft(5.0), 0);
    e.Start(10, 0.0);
    e.Update(3, 0.5);
    EXPECT_LT(e.SecondsLeft(0.5), 0);
    e.Update(3, 1.0);
    EXPECT_NEAR(e.SecondsLeft(1.0), 7 * 1.0 / 3, 1e-9);
}

// Files that finish at a steady pace, alone or in bursts (eight workers
// finishing together): the time left counts down with the clock, never
// rises by more than a little, and is near the truth from a tenth of the
// run on.
TEST(RunEstimate, TimeLeftIsSteadyAndNearTheTruth) {
    struct Case {
        const char* name;
        size_t files;
        int burst;       // files that finish together
        double spacing;  // seconds between bursts
    } cases[] = {
        {"one at a time", 100, 1, 1.0},
        {"eight workers", 400, 8, 4.0},
        {"fast small files", 2000, 4, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> finishes;
        for (size_t i = 0; i < c.files; ++i) finishes.push_back(double(i / size_t(c.burst) + 1) * c.spacing);
        TVRunEstimate e;
        const Ticks t = Drive(e, c.files, finishes);
        const double end = finishes.back();
        double rise = 0;
        for (size_t i = 1; i < t.left.size(); ++i) {
            if (t.left[i] < 0 || t.left[i - 1] < 0) continue;
            rise = std::max(rise, t.left[i] - t.left[i - 1]);
            if (t.at[i] >= end * 0.1) {
                const double truth = end - t.at[i];
                EXPECT_NEAR(t.left[i], truth, std::max(0.15 * truth, c.spacing * 1.5)) << "at " << t.at[i];
            }
        }
        EXPECT_LE(rise, c.spacing * 0.5);
        EXPECT_EQ(t.left.back(), 0.0);
    }
}

// The old arithmetic (time so far / files done × files left, redone only
// when a file finishes) jumps with every burst; the smoothed one moves a
// quarter of the way.
TEST(RunEstimate, AJumpInTheRateMovesTheEstimatePartOfTheWay) {
    TVRunEstimate e;
    e.Start(100, 0.0);
    e.Update(10, 10.0);  // 1 file/s: 90 s left
    EXPECT_NEAR(e.SecondsLeft(10.0), 90.0, 1e-9);
    EXPECT_NEAR(e.SecondsLeft(12.0), 88.0, 1e-9);  // counts down between figures
    e.Update(40, 12.0);  // suddenly much faster: raw 60 * 12 / 40 = 18 s
    EXPECT_NEAR(e.SecondsLeft(12.0), 88.0 + TVRunEstimate::kWeight * (18.0 - 88.0), 1e-9);
}

}  // namespace
