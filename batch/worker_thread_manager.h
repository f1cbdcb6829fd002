// The queue and results of one batch of conversions (a run).
//
// The window (or the command-line tool) queues jobs, sets the options and
// starts a run; the manager starts one worker per logical processor, hands
// each worker the next job when it asks, and collects the results in the
// order the workers finish them. Workers never call back into their owner:
// the window polls from its timer, the command-line tool sleeps in
// WaitForResult until a result arrives.
//
// Paths are as the file system has them (batch/native_path.h); messages,
// warnings and notes are the codec's 8-bit texts as it gave them (UTF-8 in
// the UTF-8 locales the tool and the window take), which an owner converts
// for its display.
//
// A run may also start with an open queue: the owner keeps adding jobs while
// the workers convert (a folder walk that is still going on), idle workers
// wait for the next job, and CloseQueue says that no more will come.
#pragma once

#include "batch/run_options.h"
#include "codec/frame/messages.h"

#include <chrono>
#include <condition_variable>

// The system's printer header (winspool.h) names a macro AddJob. Windows
// builds leave that header out (WIN32_LEAN_AND_MEAN, set by the batch
// library for everything built with it); a file that brings it in anyway
// fails here instead of calling a renamed method.
#ifdef AddJob
#error "AddJob is a macro: a system header defined it (build with WIN32_LEAN_AND_MEAN)"
#endif

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

// Flags of a job (set by the owner) and of its result (set by the worker).
enum WorkerJobFlag : uint32_t {
    // Job: the TVK file's name is the JPEG file's whole name with ".tvk"
    // appended; the integrity tag records it.
    kJobNameRecord = 1u << 0,
    // Job: remove the input once its output is written, verified and its
    // folder synced, if the input is still the file that was read.
    kJobRemoveInput = 1u << 1,
    // Result: the integrity tag was asked for, but the output is plain (it
    // converted with a warning, or lost its metadata).
    kResultPlainWarning = 1u << 8,
    kResultPlainMetadata = 1u << 9,
    // Result: the input was removed.
    kResultInputRemoved = 1u << 10,
    // Result: the input changed while it was converted and was kept.
    kResultInputChanged = 1u << 11,
    // Result: the input could not be removed; the note says why.
    kResultInputNotRemoved = 1u << 12,
};

// One job, and later its result.
struct WorkerJob {
    std::filesystem::path inputPath;
    std::filesystem::path outputPath;
    std::string message;      // empty while queued; the result text in a result
    int32_t succeeded = 1;  // 1 while queued; 1 success / 0 failure in a result
    bool mayReplace = false;  // the output may replace a file of its name
    std::string warning;      // in a result: the warning a successful conversion passed over
    uint32_t flags = 0;       // WorkerJobFlag bits: the job's, then the result's
    std::string note;         // in a result: why an input was not removed
    // In a failed result: the code of message where it is one of the codec's
    // texts (MessageCode::None for the workers' own), so that an owner can
    // tell memory that ran out from a file that is at fault.
    MessageCode code = MessageCode::None;
};

class TVWorkerThread;

class TVWorkerThreadManager {
public:
    using Path = std::filesystem::path;

    TVWorkerThreadManager();
    // Destroying the manager during a run first aborts it and waits for the
    // jobs in progress, so no worker is left using a dead manager.
    virtual ~TVWorkerThreadManager();

    TVWorkerThreadManager(const TVWorkerThreadManager&) = delete;
    TVWorkerThreadManager& operator=(const TVWorkerThreadManager&) = delete;

    // --- for the owner (one thread, the GUI thread in the window) ---

    // Empties the queue and the results; totalJobs is left alone.
    void ClearJobs();
    // Queues a job; during a run with an open queue it joins that run.
    // False (and nothing queued) during a run whose queue is closed.
    // mayReplace: the output may replace an existing file of its name (the
    // user said so); otherwise such a file, even one that appears while the
    // job runs, is kept and the job fails.
    bool AddJob(const Path& inputPath, const Path& outputPath, bool mayReplace = false,
                uint32_t flags = 0);
    // True when a queued job writes to this path, letters compared without
    // case. A hash lookup: the cost does not grow with the queue.
    bool IsOutputUsed(const Path& path);
    // Options of the next run (all off by default); only while no run is
    // active.
    void SetOptions(const RunOptions& options);
    // Number of workers of the next run; 0 (the default) means one per
    // processor this process may use (DefaultWorkerCount). Only while no
    // run is active.
    void SetWorkerCount(unsigned count);
    // Threads the unfinished jobs of the next run share (ThreadsForJob);
    // 0 (the default) means the workers started. A run of one file needs one
    // worker, whose conversion takes the processors the others would have
    // waited on. Only while no run is active.
    void SetThreadBudget(unsigned threads);
    // Number of jobs queued for the next run.
    size_t GetQueuedJobCount();
    // Starts a run over the queued jobs. With queueOpen, jobs added later
    // join the run, idle workers wait for them, and the run cannot finish
    // before CloseQueue.
    void Start(bool queueOpen = false);
    // Runs the queued jobs on the calling thread, one after another, as a
    // single worker of a closed run would, and returns when every one has its
    // result; the results are then taken and Finish called as after Start. A
    // run of one file needs no thread of its own: its conversion gets the
    // thread budget all the same.
    void RunHere();
    // No more jobs will be added to the current run.
    void CloseQueue();
    bool IsRunning() const;
    // Blocks until a result is waiting to be taken, the run is finished or
    // the timeout has passed; true in the first two cases.
    bool WaitForResult(std::chrono::milliseconds timeout);
    // For an owner that feeds an open queue faster than the workers take it:
    // blocks while `limit` jobs or more are pending. False once the queue
    // is closed (an abort).
    bool WaitForRoom(size_t limit);
    // Copies out the oldest result not yet taken; false when there is none.
    bool GetNextResult(Path& inputPath, Path& outputPath, std::string& message, bool& succeeded);
    // The same, with the text of the warning that a conversion passed over
    // (with warnings ignored); empty when there was none.
    bool GetNextResult(Path& inputPath, Path& outputPath, std::string& message, bool& succeeded,
                       std::string& warning);
    // The same, with the result's flags and note (WorkerJob).
    bool GetNextResult(Path& inputPath, Path& outputPath, std::string& message, bool& succeeded,
                       std::string& warning, uint32_t& flags, std::string& note);
    // The same, with the code of a failure's message (WorkerJob::code).
    bool GetNextResult(Path& inputPath, Path& outputPath, std::string& message, bool& succeeded,
                       std::string& warning, uint32_t& flags, std::string& note, MessageCode& code);
    // Fraction done, a job in progress counting half; 1 when no job is left.
    double GetProgress();
    bool IsFinished();
    // Drops the jobs no worker has taken yet and closes the queue; jobs in
    // progress still report.
    void Abort();
    // Waits for every worker of the run and deletes them.
    void Finish();

    // Number of workers that the last Start actually got running.
    unsigned GetStartedWorkerCount() const;

    // --- for the workers ---

    bool GetNextJob(Path& inputPath, Path& outputPath);
    bool GetNextJob(Path& inputPath, Path& outputPath, bool& mayReplace);
    bool GetNextJob(Path& inputPath, Path& outputPath, bool& mayReplace, uint32_t& flags);
    // Never fails: when memory is too short for the texts, a failed result
    // without them still counts, so the run ends.

    // Threads for the job just taken: the workers shared among the jobs not
    // finished (at least 1; 1 while the queue is open).
    unsigned ThreadsForJob();
    void AddResult(const Path& inputPath, const Path& outputPath, const std::string& message,
                   bool succeeded, const std::string& warning = {}, uint32_t flags = 0,
                   const std::string& note = {}, MessageCode code = MessageCode::None);

private:
    static std::string OutputKey(const Path& path);
    void ForgetOutput(const Path& path);  // lock held
    bool IsFinishedLocked() const;
    // Under the lock: records a failure without texts, or drops the job
    // when even that cannot be had, so that the run still ends.
    void RecordBareFailure();
    // A worker that could not start: error is the thread call's error
    // number, 0 for a failed allocation (lock held).
    void NoteStartFailure(int error);
    // Without a worker: every pending job becomes a failed result (lock held).
    void FailPendingJobs();

    std::mutex lock;                       // guards everything the workers touch
    std::condition_variable jobAdded;      // a job was queued, or the queue was closed
    std::condition_variable resultAdded;   // a result arrived, or the run may have finished
    std::condition_variable jobTaken;      // a worker took a job, or the queue was closed
    std::deque<WorkerJob> pendingJobs;     // not yet taken by a worker
    std::unordered_map<std::string, unsigned> pendingOutputs;  // lower-cased output path -> jobs
    bool queueOpen = false;                // more jobs may join the current run
    // Results not yet taken, in completion order; a taken result is dropped
    // at once, so a run of millions of files holds only those in flight.
    std::deque<WorkerJob> results;
    std::vector<TVWorkerThread*> threads;  // workers of the current run, owned
    std::vector<std::thread> systemThreads;  // the threads their Run runs on, in the same order
    bool running = false;
    RunOptions options;
    uint32_t totalJobs = 0;   // jobs of this run that will yet produce, or have produced, a result
    uint32_t nextResult = 0;  // results the owner has taken (the index of the next one)
    unsigned workerCount = 0;
    unsigned threadBudget = 0;
    unsigned startedWorkers = 0;
    // Why the last worker that could not start did not: the text and code
    // that pending jobs fail with when no worker started at all.
    std::string startFailure;
    MessageCode startFailureCode = MessageCode::None;
};
