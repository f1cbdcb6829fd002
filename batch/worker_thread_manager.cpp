#include "batch/worker_thread_manager.h"

#include "batch/native_path.h"
#include "batch/worker_count.h"
#include "batch/worker_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

namespace {

// Text of the result given to every job of a run that got no worker at all.
constexpr const char* kNoWorkerMessage = "Worker thread could not be started";

}  // namespace

TVWorkerThreadManager::TVWorkerThreadManager() = default;

TVWorkerThreadManager::~TVWorkerThreadManager() {
    if (running) {
        Abort();
        Finish();
    }
}

std::string TVWorkerThreadManager::OutputKey(const Path& path) { return TVLowerCaseKey(path); }

void TVWorkerThreadManager::ForgetOutput(const Path& path) {
    try {
        const auto it = pendingOutputs.find(OutputKey(path));
        if (it != pendingOutputs.end() && --it->second == 0) pendingOutputs.erase(it);
    } catch (const std::bad_alloc&) {
        // Without memory for the key the name stays marked as used until the
        // queue is cleared: at worst a later job of this name is refused.
    }
}

void TVWorkerThreadManager::ClearJobs() {
    std::lock_guard hold(lock);
    pendingJobs.clear();
    pendingOutputs.clear();
    results.clear();
    nextResult = 0;
}

bool TVWorkerThreadManager::AddJob(const Path& inputPath, const Path& outputPath, bool mayReplace,
                                   uint32_t flags) {
    WorkerJob job;
    job.inputPath = inputPath;
    job.outputPath = outputPath;
    job.succeeded = 1;
    job.mayReplace = mayReplace;
    job.flags = flags;
    std::string key = OutputKey(outputPath);
    {
        std::lock_guard hold(lock);
        // A closed run (finished, aborted) takes no more jobs: no result
        // would ever be counted for them.
        if (running && !queueOpen) return false;
        ++pendingOutputs[std::move(key)];
        pendingJobs.push_back(std::move(job));
        if (running) ++totalJobs;
    }
    jobAdded.notify_one();
    return true;
}

bool TVWorkerThreadManager::IsOutputUsed(const Path& path) {
    const std::string key = OutputKey(path);
    std::lock_guard hold(lock);
    return pendingOutputs.count(key) != 0;
}

void TVWorkerThreadManager::SetOptions(const RunOptions& runOptions) { options = runOptions; }

void TVWorkerThreadManager::SetWorkerCount(unsigned count) { workerCount = count; }

void TVWorkerThreadManager::SetThreadBudget(unsigned threads) { threadBudget = threads; }

size_t TVWorkerThreadManager::GetQueuedJobCount() {
    std::lock_guard hold(lock);
    return pendingJobs.size();
}

void TVWorkerThreadManager::Start(bool openQueue) {
    std::lock_guard hold(lock);
    totalJobs = static_cast<uint32_t>(pendingJobs.size());
    results.clear();
    nextResult = 0;
    running = true;
    queueOpen = openQueue;
    startedWorkers = 0;
    startFailure.clear();
    startFailureCode = MessageCode::None;

    // The workers block on the lock until Start returns, so each sees the
    // complete queue.
    const unsigned n = workerCount ? workerCount : DefaultWorkerCount();
    for (unsigned i = 0; i < n; ++i) {
        // A worker whose system thread cannot be made or started is dropped
        // at once: it would never report, and Finish would wait on it forever.
        TVWorkerThread* worker = nullptr;
        try {
            worker = new TVWorkerThread;
            worker->SetManager(this);
            worker->SetOptions(options);
            threads.push_back(worker);
        } catch (const std::bad_alloc&) {
            delete worker;
            NoteStartFailure(0);
            continue;
        }
        try {
            systemThreads.emplace_back([worker] { worker->Run(); });
        } catch (const std::system_error& e) {
            threads.pop_back();
            delete worker;
            NoteStartFailure(e.code().value());
            continue;
        } catch (const std::exception&) {
            threads.pop_back();
            delete worker;
            NoteStartFailure(0);
            continue;
        }
        ++startedWorkers;
    }

    // Without a single worker nobody would ever take the queue: every job
    // fails now, so the run still ends with one result per job. Jobs added
    // later to an open queue fail the same way (GetNextJob is never called,
    // so CloseQueue settles them).
    if (startedWorkers == 0) FailPendingJobs();
}

void TVWorkerThreadManager::RunHere() {
    {
        std::lock_guard hold(lock);
        totalJobs = static_cast<uint32_t>(pendingJobs.size());
        results.clear();
        nextResult = 0;
        running = true;
        queueOpen = false;
        startedWorkers = 1;
        startFailure.clear();
        startFailureCode = MessageCode::None;
    }
    TVWorkerThread worker;
    worker.SetManager(this);
    worker.SetOptions(options);
    worker.Run();  // lets nothing escape; every job taken gets its result
}

void TVWorkerThreadManager::NoteStartFailure(int error) {
    // A thread that cannot start for want of memory or of the resources a
    // thread needs is memory that ran out, with the system's own reason; a
    // failed allocation (error 0 here) is simply that.
    try {
        if (error == ENOMEM || error == EAGAIN) {
            startFailureCode = MessageCode::OutOfMemoryBecause;
            char text[160];
            std::snprintf(text, sizeof text, messages::kOutOfMemoryBecause, std::strerror(error));
            startFailure = text;
        } else if (error == 0) {
            startFailureCode = MessageCode::OutOfMemory;
            startFailure = messages::kOutOfMemory;
        } else {
            startFailureCode = MessageCode::None;
            startFailure = kNoWorkerMessage;
        }
    } catch (const std::bad_alloc&) {
        startFailure.clear();
        startFailureCode = MessageCode::OutOfMemory;
    }
}

void TVWorkerThreadManager::FailPendingJobs() {
    for (WorkerJob& job : pendingJobs) {
        job.message = startFailure.empty() ? kNoWorkerMessage : startFailure;
        job.code = startFailureCode;
        job.succeeded = 0;
        results.push_back(std::move(job));
    }
    pendingJobs.clear();
    pendingOutputs.clear();
}

void TVWorkerThreadManager::RecordBareFailure() {
    try {
        WorkerJob failed;
        failed.succeeded = 0;
        results.push_back(std::move(failed));
    } catch (const std::bad_alloc&) {
        // Not even that: the job counts as dropped, so the run still ends.
        --totalJobs;
    }
}

void TVWorkerThreadManager::CloseQueue() {
    {
        std::lock_guard hold(lock);
        queueOpen = false;
        if (running && startedWorkers == 0) FailPendingJobs();
    }
    jobAdded.notify_all();
    jobTaken.notify_all();
    resultAdded.notify_all();
}

bool TVWorkerThreadManager::IsRunning() const { return running; }

unsigned TVWorkerThreadManager::GetStartedWorkerCount() const { return startedWorkers; }

bool TVWorkerThreadManager::GetNextResult(Path& inputPath, Path& outputPath, std::string& message,
                                          bool& succeeded) {
    std::string warning;
    return GetNextResult(inputPath, outputPath, message, succeeded, warning);
}

bool TVWorkerThreadManager::GetNextResult(Path& inputPath, Path& outputPath, std::string& message,
                                          bool& succeeded, std::string& warning) {
    uint32_t flags = 0;
    std::string note;
    return GetNextResult(inputPath, outputPath, message, succeeded, warning, flags, note);
}

bool TVWorkerThreadManager::GetNextResult(Path& inputPath, Path& outputPath, std::string& message,
                                          bool& succeeded, std::string& warning, uint32_t& flags, std::string& note) {
    MessageCode code;
    return GetNextResult(inputPath, outputPath, message, succeeded, warning, flags, note, code);
}

bool TVWorkerThreadManager::GetNextResult(Path& inputPath, Path& outputPath, std::string& message,
                                          bool& succeeded, std::string& warning, uint32_t& flags, std::string& note,
                                          MessageCode& code) {
    std::lock_guard hold(lock);
    if (results.empty()) return false;
    const WorkerJob& r = results.front();
    inputPath = r.inputPath;
    outputPath = r.outputPath;
    message = r.message;
    succeeded = r.succeeded != 0;
    warning = r.warning;
    note = r.note;
    flags = r.flags;
    code = r.code;
    results.pop_front();
    ++nextResult;
    return true;
}

bool TVWorkerThreadManager::WaitForResult(std::chrono::milliseconds timeout) {
    std::unique_lock hold(lock);
    return resultAdded.wait_for(hold, timeout, [this] { return !results.empty() || IsFinishedLocked(); });
}

bool TVWorkerThreadManager::WaitForRoom(size_t limit) {
    std::unique_lock hold(lock);
    jobTaken.wait(hold, [&] { return pendingJobs.size() < limit || !queueOpen || startedWorkers == 0; });
    return queueOpen;
}

double TVWorkerThreadManager::GetProgress() {
    std::lock_guard hold(lock);
    const double t = totalJobs;
    if (totalJobs == 0) return 1.0;  // nothing left to do
    const double r = static_cast<double>(nextResult) + static_cast<double>(results.size());
    const double p = static_cast<double>(pendingJobs.size());
    return (r + 0.5 * (t - r - p)) / t;
}

bool TVWorkerThreadManager::IsFinishedLocked() const {
    return !queueOpen && totalJobs == nextResult + results.size();
}

bool TVWorkerThreadManager::IsFinished() {
    std::lock_guard hold(lock);
    return IsFinishedLocked();
}

void TVWorkerThreadManager::Abort() {
    {
        std::lock_guard hold(lock);
        totalJobs -= static_cast<uint32_t>(pendingJobs.size());
        pendingJobs.clear();
        pendingOutputs.clear();
        queueOpen = false;
    }
    jobAdded.notify_all();
    jobTaken.notify_all();
    resultAdded.notify_all();
}

void TVWorkerThreadManager::Finish() {
    // Without the lock: the workers need it to report and end.
    for (std::thread& t : systemThreads) t.join();
    systemThreads.clear();
    for (TVWorkerThread* worker : threads) delete worker;
    threads.clear();
    running = false;
    queueOpen = false;
}

bool TVWorkerThreadManager::GetNextJob(Path& inputPath, Path& outputPath) {
    bool mayReplace = false;
    return GetNextJob(inputPath, outputPath, mayReplace);
}

bool TVWorkerThreadManager::GetNextJob(Path& inputPath, Path& outputPath, bool& mayReplace) {
    uint32_t flags = 0;
    return GetNextJob(inputPath, outputPath, mayReplace, flags);
}

bool TVWorkerThreadManager::GetNextJob(Path& inputPath, Path& outputPath, bool& mayReplace,
                                       uint32_t& flags) {
    std::unique_lock hold(lock);
    for (;;) {
        // With an open queue an idle worker sleeps until the owner adds a job
        // or says that none will come.
        jobAdded.wait(hold, [this] { return !pendingJobs.empty() || !queueOpen; });
        if (pendingJobs.empty()) return false;
        WorkerJob& job = pendingJobs.front();
        try {
            inputPath = job.inputPath;
            outputPath = job.outputPath;
        } catch (const std::bad_alloc&) {
            // Without memory for its paths a job cannot even start: it
            // fails, and the next one is tried.
            ForgetOutput(job.outputPath);
            pendingJobs.pop_front();
            RecordBareFailure();
            resultAdded.notify_all();
            jobTaken.notify_one();
            continue;
        }
        mayReplace = job.mayReplace;
        flags = job.flags;
        ForgetOutput(job.outputPath);
        pendingJobs.pop_front();
        hold.unlock();
        jobTaken.notify_one();
        return true;
    }
}

unsigned TVWorkerThreadManager::ThreadsForJob() {
    std::lock_guard hold(lock);
    const size_t unfinished = totalJobs - results.size();
    if (queueOpen || unfinished == 0) return 1;
    const unsigned budget = threadBudget ? threadBudget : startedWorkers;
    return std::max(1u, budget / static_cast<unsigned>(unfinished));
}

void TVWorkerThreadManager::AddResult(const Path& inputPath, const Path& outputPath,
                                      const std::string& message, bool succeeded, const std::string& warning,
                                      uint32_t flags, const std::string& note, MessageCode code) {
    try {
        WorkerJob r;
        r.inputPath = inputPath;
        r.outputPath = outputPath;
        r.message = message;
        r.succeeded = succeeded ? 1 : 0;
        r.warning = warning;
        r.flags = flags;
        r.note = note;
        r.code = succeeded ? MessageCode::None : code;
        std::lock_guard hold(lock);
        results.push_back(std::move(r));
    } catch (const std::bad_alloc&) {
        // A failed result without its texts still counts, so the run ends.
        std::lock_guard hold(lock);
        RecordBareFailure();
    }
    resultAdded.notify_all();
}
