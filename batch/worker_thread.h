// One worker of a run: converts job after job through the codec until its
// manager's queue is empty, and reports one result per job.
#pragma once

#include "codec/frame/messages.h"

#include <wx/string.h>
#include <wx/thread.h>

#include <cstdint>

class TVWorkerThreadManager;

// Serialises the test-and-create of output folders among all workers, so two
// workers that need the same new folder do not race. Held for nothing else.
extern wxMutex folderCreationLock;

class TVWorkerThread : public wxThread {
public:
    TVWorkerThread();  // joinable
    ~TVWorkerThread() override;

    void SetManager(TVWorkerThreadManager* manager);
    void SetOptions(bool verify, bool ignoreWarnings, bool discardMetadata, bool createOutputFolders);

    // Write TVK files with an integrity tag (codec's set_integrity_check).
    void SetIntegrityCheck(bool on);

    // The thread body; returns 0.
    ExitCode Entry() override;

    // Converts one file as a worker does (folder creation, conversion with or
    // without verification into a whole output or none). Runs on the calling
    // thread; message receives the result text. Without mayReplace an
    // existing file at the output path is kept and the job fails.
    bool ConvertOne(const wxString& inputPath, const wxString& outputPath, wxString& message,
                    bool mayReplace = false) const;
    // warning receives the text of a warning that a successful conversion
    // passed over (with ignoreWarnings), else it is left empty.
    bool ConvertOne(const wxString& inputPath, const wxString& outputPath, wxString& message, bool mayReplace,
                    wxString& warning) const;
    // The same with the job's flags (WorkerJobFlag); resultFlags receives the
    // result's, and note why an input that was to go was kept.
    bool ConvertOne(const wxString& inputPath, const wxString& outputPath, wxString& message, bool mayReplace,
                    wxString& warning, uint32_t jobFlags, uint32_t& resultFlags, wxString& note) const;
    // code receives the code of a failure's message (WorkerJob::code).
    bool ConvertOne(const wxString& inputPath, const wxString& outputPath, wxString& message, bool mayReplace,
                    wxString& warning, uint32_t jobFlags, uint32_t& resultFlags, wxString& note,
                    MessageCode& code) const;

private:
    // The loop of Entry: every job taken gets its result, whatever happens.
    void RunJobs();

    TVWorkerThreadManager* manager = nullptr;  // not owned
    bool verify = false;                // convert in memory, convert back, compare, then write
    bool ignoreWarnings = false;        // a conversion that ends with a warning succeeds
    bool discardMetadata = false;       // drop metadata segments when compressing
    bool createOutputFolders = false;   // make the output's folder (and parents) first
    bool integrityCheck = false;        // TVK outputs carry a hash of their JPEG
};
