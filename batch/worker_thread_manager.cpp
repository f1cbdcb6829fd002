#include "batch/worker_thread_manager.h"

#include <new>

#include "batch/worker_thread.h"

#include <cwctype>

namespace {

// Text of the result given to every job of a run that got no worker at all.
const wxString kNoWorkerMessage = wxS("Worker thread could not be started");

unsigned LogicalProcessorCount() {
    int n = wxThread::GetCPUCount();
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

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

void TVWorkerThreadManager::ClearJobs() {
    wxMutexLocker hold(lock);
    pendingJobs.clear();
    results.clear();
    nextResult = 0;
}

void TVWorkerThreadManager::AddJob(const wxString& inputPath, const wxString& outputPath, bool mayReplace) {
    wxMutexLocker hold(lock);
    WorkerJob job;
    job.inputPath = CopyOf(inputPath);
    job.outputPath = CopyOf(outputPath);
    job.succeeded = 1;
    job.mayReplace = mayReplace;
    pendingJobs.push_back(std::move(job));
}

bool TVWorkerThreadManager::IsOutputUsed(const wxString& path) {
    const std::wstring wanted = path.ToStdWstring();
    wxMutexLocker hold(lock);
    for (const WorkerJob& job : pendingJobs) {
        const std::wstring used = job.outputPath.ToStdWstring();
        if (used.size() != wanted.size()) continue;
        bool same = true;
        for (size_t i = 0; i < used.size() && same; ++i)
            same = std::towlower(static_cast<wint_t>(used[i])) == std::towlower(static_cast<wint_t>(wanted[i]));
        if (same) return true;
    }
    return false;
}

void TVWorkerThreadManager::SetOptions(bool verifyResults, bool ignoreWarningsFlag, bool discardMetadataFlag,
                                       bool createOutputFoldersFlag) {
    verify = verifyResults;
    ignoreWarnings = ignoreWarningsFlag;
    discardMetadata = discardMetadataFlag;
    createOutputFolders = createOutputFoldersFlag;
}

void TVWorkerThreadManager::SetWorkerCount(unsigned count) { workerCount = count; }

void TVWorkerThreadManager::Start() {
    wxMutexLocker hold(lock);
    totalJobs = static_cast<uint32_t>(pendingJobs.size());
    results.clear();
    results.reserve(totalJobs);
    nextResult = 0;
    running = true;
    startedWorkers = 0;

    const unsigned n = workerCount ? workerCount : LogicalProcessorCount();
    for (unsigned i = 0; i < n; ++i) {
        auto* worker = new TVWorkerThread;
        worker->SetManager(this);
        worker->SetOptions(verify, ignoreWarnings, discardMetadata, createOutputFolders);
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
    // fails now, so the run still ends with one result per job.
    if (startedWorkers == 0) {
        for (WorkerJob& job : pendingJobs) {
            job.message = kNoWorkerMessage;
            job.succeeded = 0;
            results.push_back(std::move(job));
        }
        pendingJobs.clear();
    }
}

bool TVWorkerThreadManager::IsRunning() const { return running; }

unsigned TVWorkerThreadManager::GetStartedWorkerCount() const { return startedWorkers; }

bool TVWorkerThreadManager::GetNextResult(wxString& inputPath, wxString& outputPath, wxString& message,
                                          bool& succeeded) {
    wxString warning;
    return GetNextResult(inputPath, outputPath, message, succeeded, warning);
}

bool TVWorkerThreadManager::GetNextResult(wxString& inputPath, wxString& outputPath, wxString& message,
                                          bool& succeeded, wxString& warning) {
    wxMutexLocker hold(lock);
    if (nextResult >= results.size()) return false;
    const WorkerJob& r = results[nextResult];
    inputPath = CopyOf(r.inputPath);
    outputPath = CopyOf(r.outputPath);
    message = CopyOf(r.message);
    succeeded = r.succeeded != 0;
    warning = CopyOf(r.warning);
    ++nextResult;
    return true;
}

double TVWorkerThreadManager::GetProgress() {
    wxMutexLocker hold(lock);
    const double t = totalJobs;
    if (totalJobs == 0) return 1.0;  // nothing left to do
    const double r = static_cast<double>(results.size());
    const double p = static_cast<double>(pendingJobs.size());
    return (r + 0.5 * (t - r - p)) / t;
}

bool TVWorkerThreadManager::IsFinished() {
    wxMutexLocker hold(lock);
    return totalJobs == results.size();
}

void TVWorkerThreadManager::Abort() {
    wxMutexLocker hold(lock);
    totalJobs -= static_cast<uint32_t>(pendingJobs.size());
    pendingJobs.clear();
}

void TVWorkerThreadManager::Finish() {
    // Without the lock: the workers need it to report and end.
    for (TVWorkerThread* worker : threads) {
        worker->Wait();
        delete worker;
    }
    threads.clear();
    running = false;
}

bool TVWorkerThreadManager::GetNextJob(wxString& inputPath, wxString& outputPath) {
    bool mayReplace = false;
    return GetNextJob(inputPath, outputPath, mayReplace);
}

bool TVWorkerThreadManager::GetNextJob(wxString& inputPath, wxString& outputPath, bool& mayReplace) {
    wxMutexLocker hold(lock);
    while (!pendingJobs.empty()) {
        WorkerJob& job = pendingJobs.front();
        try {
            inputPath = CopyOf(job.inputPath);
            outputPath = CopyOf(job.outputPath);
        } catch (const std::bad_alloc&) {
            // Without memory for its paths a job cannot even start: it fails
            // (Start reserved room for its result) and the next one is tried.
            WorkerJob failed;
            failed.succeeded = 0;
            results.push_back(std::move(failed));
            pendingJobs.pop_front();
            continue;
        }
        mayReplace = job.mayReplace;
        pendingJobs.pop_front();
        return true;
    }
    return false;
}

void TVWorkerThreadManager::AddResult(const wxString& inputPath, const wxString& outputPath,
                                      const wxString& message, bool succeeded, const wxString& warning) {
    wxMutexLocker hold(lock);
    try {
        WorkerJob r;
        r.inputPath = CopyOf(inputPath);
        r.outputPath = CopyOf(outputPath);
        r.message = CopyOf(message);
        r.succeeded = succeeded ? 1 : 0;
        r.warning = CopyOf(warning);
        results.push_back(std::move(r));
    } catch (const std::bad_alloc&) {
        // Start reserved room for every result: an empty record needs no
        // allocation and keeps the count right.
        WorkerJob empty;
        empty.succeeded = 0;
        results.push_back(std::move(empty));
    }
}
