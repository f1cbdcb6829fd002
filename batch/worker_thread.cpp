#include "batch/worker_thread.h"

#include "batch/native_path.h"
#include "batch/test_hooks.h"
#include "batch/worker_thread_manager.h"
#include "codec/frame/codec.h"
#include "codec/frame/file_path.h"
#include "codec/frame/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

std::mutex folderCreationLock;

namespace {

constexpr size_t kMessageCapacity = 1024;  // bytes, including the terminating zero

void CopyMessage(char* buffer, const char* text) {
    const size_t n = strnlen(text, kMessageCapacity - 1);
    std::memmove(buffer, text, n);
    buffer[n] = '\0';
}

// Reads a whole open file into a new buffer (malloc'd); the failure text, or
// none on success. A short read would convert (and verify) a truncated copy.
const char* ReadWhole(FILE* file, uint8_t** data, int32_t* size) {
    constexpr size_t kChunk = size_t{1} << 20;
    size_t used = 0, capacity = 0;
    uint8_t* buffer = nullptr;
    JpegReadWatch watch;
    for (;;) {
        if (capacity - used < kChunk) {
            if (capacity + kChunk > static_cast<size_t>(INT32_MAX)) {
                std::free(buffer);
                return "Input file could not be read";
            }
            auto* grown = static_cast<uint8_t*>(std::realloc(buffer, capacity + kChunk));
            if (!grown) {
                std::free(buffer);
                return messages::kOutOfMemory;
            }
            buffer = grown;
            capacity += kChunk;
        }
        const size_t got = std::fread(buffer + used, 1, capacity - used, file);
        // A broken JPEG stream is read up to its first bad marker only: the
        // codec refuses those bytes as it would the whole file.
        const bool more = watch.feed(buffer + used, got);
        used += got;
        if (got == 0 || !more) break;
    }
    if (std::ferror(file)) {
        std::free(buffer);
        return "Input file could not be read";
    }
    *data = buffer;
    *size = static_cast<int32_t>(used);
    return nullptr;
}

// A TVK output that was to carry the integrity tag and is plain: it
// converted with a warning (what restoring gives may then differ from what
// was read, so no hash can describe it), or it lost its metadata.
uint32_t PlainOutputFlags(int32_t tag) {
    switch (tag) {
        case INTEGRITY_TAG_PLAIN_WARNING: return kResultPlainWarning;
        case INTEGRITY_TAG_PLAIN_METADATA: return kResultPlainMetadata;
        default: return 0;
    }
}

}  // namespace

void TVWorkerThread::SetManager(TVWorkerThreadManager* owner) { manager = owner; }

void TVWorkerThread::SetOptions(const RunOptions& options) { runOptions = options; }

void TVWorkerThread::Run() {
    // Nothing may leave the thread body: an exception would end the process.
    try {
        RunJobs();
    } catch (...) {
    }
}

void TVWorkerThread::RunJobs() {
    std::filesystem::path inputPath, outputPath;
    bool mayReplace = false;
    uint32_t jobFlags = 0;
    while (manager && manager->GetNextJob(inputPath, outputPath, mayReplace, jobFlags)) {
        std::string message, warning, note;
        uint32_t resultFlags = 0;
        bool ok = false;
        MessageCode code = MessageCode::None;
        // Every job reports, whatever happened to it.
        const char* failure = nullptr;
        try {
            ok = ConvertOne(inputPath, outputPath, message, mayReplace, warning, jobFlags, resultFlags, note, code);
        } catch (const std::bad_alloc&) {
            failure = messages::kOutOfMemory;
            code = MessageCode::OutOfMemory;
        } catch (...) {
            failure = "internal error";
            code = MessageCode::None;
        }
        if (failure) {
            ok = false;
            try {
                message = failure;
            } catch (...) {
                message.clear();  // AddResult still counts the job
            }
        }
        manager->AddResult(inputPath, outputPath, message, ok, warning, resultFlags, note, code);
    }
}

bool TVWorkerThread::ConvertOne(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                                std::string& result,
                                bool mayReplace) const {
    std::string warning;
    return ConvertOne(inputPath, outputPath, result, mayReplace, warning);
}

bool TVWorkerThread::ConvertOne(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                                std::string& result,
                                bool mayReplace, std::string& warningText) const {
    uint32_t resultFlags = 0;
    std::string note;
    return ConvertOne(inputPath, outputPath, result, mayReplace, warningText, 0, resultFlags, note);
}

bool TVWorkerThread::ConvertOne(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                                std::string& result,
                                bool mayReplace, std::string& warningText, uint32_t jobFlags, uint32_t& resultFlags,
                                std::string& note) const {
    MessageCode code;
    return ConvertOne(inputPath, outputPath, result, mayReplace, warningText, jobFlags, resultFlags, note, code);
}

bool TVWorkerThread::ConvertOne(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                                std::string& result,
                                bool mayReplace, std::string& warningText, uint32_t jobFlags, uint32_t& resultFlags,
                                std::string& note, MessageCode& code) const {
    code = MessageCode::None;
    resultFlags = 0;
    const bool nameRecord = (jobFlags & kJobNameRecord) != 0;
    const bool removeInput = (jobFlags & kJobRemoveInput) != 0;
    // The paths exactly as the file system has them, whatever the locale.
    const std::string in = TVNativeBytes(inputPath);
    const std::string out = TVNativeBytes(outputPath);

    if (runOptions.createOutputFolders) {
        const std::filesystem::path folder = outputPath.parent_path();
        std::lock_guard hold(folderCreationLock);
        // The outcome is not examined: a folder that could not be made shows
        // up as a failure to write the output.
        std::error_code ec;
        if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    }

    char message[kMessageCapacity] = {0};
    char warning[kMessageCapacity] = {0};
    bool ok = false;
    const int32_t threshold = runOptions.ignoreWarnings ? 2 : 1;
    const uint8_t discard = runOptions.discardMetadata ? 1 : 0;

    // An input that is to be removed is read here, so that what was read
    // is known when the time comes to remove it.
    if (!runOptions.verify && !removeInput) {
        CodecInstance* inst = create_instance();
        if (!inst) {
            CopyMessage(message, messages::kOutOfMemory);
            code = MessageCode::OutOfMemory;
        } else {
            set_options(inst, threshold, discard);
            set_integrity_check(inst, runOptions.integrityCheck);
            set_integrity_name_record(inst, nameRecord);
            set_keep_existing_output(inst, !mayReplace);
            if (manager) set_threads(inst, static_cast<int32_t>(manager->ThreadsForJob()));
            ok = convert_files(inst, in.c_str(), out.c_str(), message, kMessageCapacity);
            if (!ok) code = instance_message_code(inst);
            if (ok && instance_error_level(inst) == 1) CopyMessage(warning, instance_message(inst));
            if (ok) resultFlags |= PlainOutputFlags(instance_integrity_tag(inst));
            destroy_instance(inst);
        }
    } else {
        uint8_t* input = nullptr;
        uint8_t* forward = nullptr;
        int32_t forwardSize = 0;
        do {
            FILE* file = tv_fopen(in.c_str(), "rb");
            if (!file) {
                CopyMessage(message, "Input file could not be opened");
                break;
            }
            const InputStamp stamp = stamp_of_open_file(file);
            int32_t inputSize = 0;
            const char* failure = ReadWhole(file, &input, &inputSize);
            std::fclose(file);
            PauseAfterReadingForTests();
            if (failure) {
                CopyMessage(message, failure);
                if (failure == messages::kOutOfMemory) code = MessageCode::OutOfMemory;
                break;
            }
            const ConversionOptions options{.threshold = threshold,
                                            .discard = discard,
                                            .integrity_check = runOptions.integrityCheck,
                                            .name_record = nameRecord,
                                            .threads = manager ? static_cast<int32_t>(manager->ThreadsForJob()) : 1};
            ConversionStatus status{};
            if (!convert_memory(input, static_cast<size_t>(inputSize), options, &forward, &forwardSize, message,
                                kMessageCapacity, &status)) {
                code = status.code;
                break;
            }
            ConversionStatus back{};
            if (!verify_conversion(input, static_cast<size_t>(inputSize), forward, forwardSize, options, message,
                                   kMessageCapacity, &back)) {
                code = back.code;
                break;
            }
            // The whole result or nothing, with the input's attributes.
            const OutputStatus written = write_whole_file(out.c_str(), forward, static_cast<size_t>(forwardSize),
                                                          in.c_str(), mayReplace);
            if (written == OUTPUT_OPEN_FAILED) {
                CopyMessage(message, "Output file could not be opened for writing");
                break;
            }
            if (written != OUTPUT_OK) {
                CopyMessage(message, output_status_message(written));
                code = output_status_code(written);
                break;
            }
            if (status.level == 1) CopyMessage(warning, status.detail);
            resultFlags |= PlainOutputFlags(status.tag);
            ok = true;
            if (removeInput) {
                // The output is written and verified; the input goes only
                // when the output's name is on the disk and the name still
                // leads to the file that was read.
                errno = 0;
                switch (remove_input_after_output(in.c_str(), stamp, out.c_str())) {
                    case REMOVE_OK: resultFlags |= kResultInputRemoved; break;
                    case REMOVE_CHANGED: resultFlags |= kResultInputChanged; break;
                    case REMOVE_SYNC_FAILED:
                        resultFlags |= kResultInputNotRemoved;
                        note = std::string("the output's folder could not be synced: ") +
                               std::strerror(errno ? errno : EIO);
                        break;
                    case REMOVE_FAILED:
                        resultFlags |= kResultInputNotRemoved;
                        note = std::strerror(errno ? errno : EIO);
                        break;
                }
            }
        } while (false);
        std::free(forward);
        std::free(input);
    }
    // A failed job leaves no output: the codec and write_whole_file remove
    // the temporary file they made, and a file that was at the output name
    // before is kept.

    result = message;
    if (ok) warningText = warning;
    return ok;
}
