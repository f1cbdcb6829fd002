#include "batch/worker_thread_manager.h"

#include "batch/worker_count.h"
#include "batch/worker_thread.h"

#include <algorithm>
#include <cwctype>

namespace {

// Text of the result given to every job of a run that got no worker at all.
const wxString kNoWorkerMessage = wxS("Worker thread could not be started");

// Deep copy: the copy shares no buffer (or conversion cache) with the original.
wxString CopyOf(const wxString& s) { return wxString(s.wc_str()); }

}  // namespace

TVWorkerThreadManager::TVWorkerThreadManager() = default;

TVWorkerThreadManager::~TVWorkerThreadManager() {
    if (running) {
        Abort();
        Finish();
    }
}

std::wstring TVWorkerThreadManager::OutputKey(const wxString& path) {
    std::wstring key = path.ToStdWstring();
    for (wchar_t& c : key) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return key;
}

void TVWorkerThreadManager::ForgetOutput(const wxString& path) {
    const auto it = pendingOutputs.find(OutputKey(path));
    if (it != pendingOutputs.end() && --it->second == 0) pendingOutputs.erase(it);
}

void TVWorkerThreadManager::ClearJobs() {
    std::lock_guard hold(lock);
    pendingJobs.clear();
    pendingOutputs.clear();
    results.clear();
    nextResult = 0;
}

bool TVWorkerThreadManager::AddJob(const wxString& inputPath, const wxString& outputPath) {
    WorkerJob job;
    job.inputPath = CopyOf(inputPath);
    job.outputPath = CopyOf(outputPath);
    job.succeeded = 1;
    std::wstring key = OutputKey(outputPath);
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

bool TVWorkerThreadManager::IsOutputUsed(const wxString& path) {
    const std::wstring key = OutputKey(path);
    std::lock_guard hold(lock);
    return pendingOutputs.count(key) != 0;
}

void TVWorkerThreadManager::SetOptions(bool verifyResults, bool ignoreWarningsFlag, bool discardMetadataFlag,
                                       bool createOutputFoldersFlag) {
    verify = verifyResults;
    ignoreWarnings = ignoreWarningsFlag;
    discardMetadata = discardMetadataFlag;
    createOutputFolders = createOutputFoldersFlag;
}

void TVWorkerThreadManager::SetIntegrityCheck(bool on) { integrityCheck = on; }

void TVWorkerThreadManager::SetWorkerCount(unsigned count) { workerCount = count; }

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

    // The workers block on the lock until Start returns, so each sees the
    // complete queue.
    const unsigned n = workerCount ? workerCount : DefaultWorkerCount();
    for (unsigned i = 0; i < n; ++i) {
        auto* worker = new TVWorkerThread;
        worker->SetManager(this);
        worker->SetOptions(verify, ignoreWarnings, discardMetadata, createOutputFolders);
        worker->SetIntegrityCheck(integrityCheck);
        // A worker whose system thread cannot be made or started is dropped
        // at once: it would never report, and Finish would wait on it forever.
        if (worker->Create() != wxTHREAD_NO_ERROR || worker->Run() != wxTHREAD_NO_ERROR) {
            delete worker;
            continue;
        }
        threads.push_back(worker);
        ++startedWorkers;
    }

    // Without a single worker nobody would ever take the queue: every job
    // fails now, so the run still ends with one result per job. Jobs added
    // later to an open queue fail the same way (GetNextJob is never called,
    // so CloseQueue settles them).
    if (startedWorkers == 0) FailPendingJobs();
}

void TVWorkerThreadManager::FailPendingJobs() {
    for (WorkerJob& job : pendingJobs) {
        job.message = kNoWorkerMessage;
        job.succeeded = 0;
        results.push_back(std::move(job));
    }
    pendingJobs.clear();
    pendingOutputs.clear();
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

bool TVWorkerThreadManager::GetNextResult(wxString& inputPath, wxString& outputPath, wxString& message,
                                          bool& succeeded) {
    std::lock_guard hold(lock);
    if (results.empty()) return false;
    const WorkerJob& r = results.front();
    inputPath = CopyOf(r.inputPath);
    outputPath = CopyOf(r.outputPath);
    message = CopyOf(r.message);
    succeeded = r.succeeded != 0;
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
    for (TVWorkerThread* worker : threads) {
        worker->Wait();
        delete worker;
    }
    threads.clear();
    running = false;
    queueOpen = false;
}

bool TVWorkerThreadManager::GetNextJob(wxString& inputPath, wxString& outputPath) {
    std::unique_lock hold(lock);
    // With an open queue an idle worker sleeps until the owner adds a job
    // or says that none will come.
    jobAdded.wait(hold, [this] { return !pendingJobs.empty() || !queueOpen; });
    if (pendingJobs.empty()) return false;
    WorkerJob& job = pendingJobs.front();
    inputPath = CopyOf(job.inputPath);
    outputPath = CopyOf(job.outputPath);
    ForgetOutput(job.outputPath);
    pendingJobs.pop_front();
    hold.unlock();
    jobTaken.notify_one();
    return true;
}

unsigned TVWorkerThreadManager::ThreadsForJob() {
    std::lock_guard hold(lock);
    const size_t unfinished = totalJobs - results.size();
    if (queueOpen || unfinished == 0) return 1;
    return std::max(1u, startedWorkers / static_cast<unsigned>(unfinished));
}

void TVWorkerThreadManager::AddResult(const wxString& inputPath, const wxString& outputPath,
                                      const wxString& message, bool succeeded) {
    WorkerJob r;
    r.inputPath = CopyOf(inputPath);
    r.outputPath = CopyOf(outputPath);
    r.message = CopyOf(message);
    r.succeeded = succeeded ? 1 : 0;
    {
        std::lock_guard hold(lock);
        results.push_back(std::move(r));
    }
    resultAdded.notify_all();
}
