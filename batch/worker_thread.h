// One worker of a run: converts job after job through the codec until its
// manager's queue is empty, and reports one result per job. The manager runs
// each worker's Run on a system thread of its own. Paths are as the file
// system has them (batch/native_path.h); texts are the codec's 8-bit
// messages, as it gave them.
#pragma once

#include "batch/run_options.h"
#include "codec/frame/messages.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

class TVWorkerThreadManager;

// Serialises the test-and-create of output folders among all workers, so two
// workers that need the same new folder do not race. Held for nothing else.
extern std::mutex folderCreationLock;

class TVWorkerThread {
public:
    void SetManager(TVWorkerThreadManager* manager);
    void SetOptions(const RunOptions& options);

    // The thread body: takes and converts jobs until the manager has none.
    // Nothing leaves it, not even an exception.
    void Run();

    // Converts one file as a worker does (folder creation, conversion with or
    // without verification into a whole output or none). Runs on the calling
    // thread; message receives the result text. Without mayReplace an
    // existing file at the output path is kept and the job fails.
    bool ConvertOne(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                    std::string& message,
                    bool mayReplace = false) const;
    // warning receives the text of a warning that a successful conversion
    // passed over (with ignoreWarnings), else it is left empty.
    bool ConvertOne(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                    std::string& message, bool mayReplace,
                    std::string& warning) const;
    // The same with the job's flags (WorkerJobFlag); resultFlags receives the
    // result's, and note why an input that was to go was kept.
    bool ConvertOne(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                    std::string& message, bool mayReplace,
                    std::string& warning, uint32_t jobFlags, uint32_t& resultFlags, std::string& note) const;
    // code receives the code of a failure's message (WorkerJob::code).
    bool ConvertOne(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                    std::string& message, bool mayReplace,
                    std::string& warning, uint32_t jobFlags, uint32_t& resultFlags, std::string& note,
                    MessageCode& code) const;

private:
    // The loop of Run: every job taken gets its result, whatever happens.
    void RunJobs();

    TVWorkerThreadManager* manager = nullptr;  // not owned
    RunOptions runOptions;
};
