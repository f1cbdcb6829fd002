// The queue and results of one batch of conversions (a run).
//
// The window (or the command-line tool) queues jobs, sets the options and
// starts a run; the manager starts one worker per logical processor, hands
// each worker the next job when it asks, and collects the results in the
// order the workers finish them. Everything is learned by polling: workers
// never call back into their owner.
#pragma once

#include <wx/string.h>
#include <wx/thread.h>

#include <cstdint>
#include <deque>
#include <vector>

// One job, and later its result.
struct WorkerJob {
    wxString inputPath;
    wxString outputPath;
    wxString message;       // empty while queued; the result text in a result
    int32_t succeeded = 1;  // 1 while queued; 1 success / 0 failure in a result
    bool mayReplace = false;  // the output may replace a file of its name
    wxString warning;         // in a result: the warning a successful conversion passed over
};

class TVWorkerThread;

class TVWorkerThreadManager {
public:
    TVWorkerThreadManager();
    // Destroying the manager during a run first aborts it and waits for the
    // jobs in progress, so no worker is left using a dead manager.
    virtual ~TVWorkerThreadManager();

    TVWorkerThreadManager(const TVWorkerThreadManager&) = delete;
    TVWorkerThreadManager& operator=(const TVWorkerThreadManager&) = delete;

    // --- for the owner (one thread, the GUI thread in the window) ---

    // Empties the queue and the results; totalJobs is left alone.
    void ClearJobs();
    // mayReplace: the output may replace an existing file of its name (the
    // user said so); otherwise such a file, even one that appears while the
    // job runs, is kept and the job fails.
    void AddJob(const wxString& inputPath, const wxString& outputPath, bool mayReplace = false);
    // True when a queued job writes to this path, letters compared without case.
    bool IsOutputUsed(const wxString& path);
    // Options of the next run; only while no run is active.
    void SetOptions(bool verify, bool ignoreWarnings, bool discardMetadata, bool createOutputFolders);
    // Number of workers of the next run; 0 (the default) means one per
    // logical processor. Only while no run is active.
    void SetWorkerCount(unsigned count);
    // Starts a run over the queued jobs.
    void Start();
    bool IsRunning() const;
    // Copies out the oldest result not yet taken; false when there is none.
    bool GetNextResult(wxString& inputPath, wxString& outputPath, wxString& message, bool& succeeded);
    // The same, with the text of the warning that a conversion passed over
    // (with warnings ignored); empty when there was none.
    bool GetNextResult(wxString& inputPath, wxString& outputPath, wxString& message, bool& succeeded,
                       wxString& warning);
    // Fraction done, a job in progress counting half; 1 when no job is left.
    double GetProgress();
    bool IsFinished();
    // Drops the jobs no worker has taken yet; jobs in progress still report.
    void Abort();
    // Waits for every worker of the run and deletes them.
    void Finish();

    // Number of workers that the last Start actually got running.
    unsigned GetStartedWorkerCount() const;

    // --- for the workers ---

    bool GetNextJob(wxString& inputPath, wxString& outputPath);
    bool GetNextJob(wxString& inputPath, wxString& outputPath, bool& mayReplace);
    // Never fails: when memory is too short for the texts, a failed result
    // without them still counts, so the run ends.
    void AddResult(const wxString& inputPath, const wxString& outputPath, const wxString& message,
                   bool succeeded, const wxString& warning = wxString());

private:
    wxMutex lock;                          // guards pendingJobs, results, totalJobs, nextResult
    std::deque<WorkerJob> pendingJobs;     // not yet taken by a worker
    std::vector<WorkerJob> results;        // in completion order
    std::vector<TVWorkerThread*> threads;  // workers of the current run, owned
    bool running = false;
    bool verify = false;
    bool ignoreWarnings = false;
    bool discardMetadata = false;
    bool createOutputFolders = false;
    uint32_t totalJobs = 0;   // jobs of this run that will yet produce, or have produced, a result
    uint32_t nextResult = 0;  // first result the owner has not taken
    unsigned workerCount = 0;
    unsigned startedWorkers = 0;
};
