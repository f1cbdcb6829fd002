#include "batch/worker_thread.h"

#include "batch/worker_thread_manager.h"
#include "codec/frame/codec.h"

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/strconv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

wxMutex folderCreationLock;

namespace {

constexpr size_t kMessageCapacity = 1024;  // bytes, including the terminating zero

// The codec's 8-bit message as a wide string. The runtime's multibyte
// conversion comes first; a text it cannot convert (a file name in another
// encoding, say) is taken byte for byte rather than lost.
wxString WideMessage(const char* text) {
    wxString s(text, wxConvLibc);
    if (s.empty() && *text) s = wxString(text, wxConvISO8859_1);
    return s;
}

void CopyMessage(char* buffer, const char* text) {
    const size_t n = strnlen(text, kMessageCapacity - 1);
    std::memmove(buffer, text, n);
    buffer[n] = '\0';
}

}  // namespace

TVWorkerThread::TVWorkerThread() : wxThread(wxTHREAD_JOINABLE) {}

TVWorkerThread::~TVWorkerThread() = default;

void TVWorkerThread::SetManager(TVWorkerThreadManager* owner) { manager = owner; }

void TVWorkerThread::SetOptions(bool verifyResults, bool ignoreWarningsFlag, bool discardMetadataFlag,
                                bool createOutputFoldersFlag) {
    verify = verifyResults;
    ignoreWarnings = ignoreWarningsFlag;
    discardMetadata = discardMetadataFlag;
    createOutputFolders = createOutputFoldersFlag;
}

void TVWorkerThread::SetIntegrityCheck(bool on) { integrityCheck = on; }

wxThread::ExitCode TVWorkerThread::Entry() {
    // Failures reach the owner as result texts; the toolkit's own log
    // messages (a file that cannot be opened, ...) would only repeat them.
    wxLogNull quiet;
    wxString inputPath, outputPath;
    while (manager && manager->GetNextJob(inputPath, outputPath)) {
        wxString message;
        const bool ok = ConvertOne(inputPath, outputPath, message);
        manager->AddResult(inputPath, outputPath, message, ok);
    }
    return 0;
}

bool TVWorkerThread::ConvertOne(const wxString& inputPath, const wxString& outputPath, wxString& result) const {
    wxLogNull quiet;

    if (createOutputFolders) {
        const wxString folder = wxFileName(outputPath).GetPath(wxPATH_GET_VOLUME);
        wxMutexLocker hold(folderCreationLock);
        // The outcome is not examined: a folder that could not be made shows
        // up as a failure to write the output.
        if (!folder.empty() && !wxFileName::DirExists(folder))
            wxFileName::Mkdir(folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    }

    char message[kMessageCapacity] = {0};
    bool ok = false;

    if (!verify) {
        // A path the 8-bit conversion cannot represent becomes empty, so the
        // codec fails to open it and says so. On Windows the codec takes
        // UTF-8 names and opens them as UTF-16: every name can be opened.
#ifdef _WIN32
        const wxScopedCharBuffer in = inputPath.utf8_str();
        const wxScopedCharBuffer out = outputPath.utf8_str();
#else
        const wxCharBuffer in = inputPath.mb_str(wxConvLibc);
        const wxCharBuffer out = outputPath.mb_str(wxConvLibc);
#endif
        CodecInstance* inst = create_instance();
        if (!inst) {
            CopyMessage(message, "Not enough memory");
        } else {
            set_options(inst, ignoreWarnings ? 2 : 1, discardMetadata ? 1 : 0);
            set_integrity_check(inst, integrityCheck);
            if (manager) set_threads(inst, static_cast<int32_t>(manager->ThreadsForJob()));
            ok = convert_files(inst, in.data() ? in.data() : "", out.data() ? out.data() : "", message,
                               kMessageCapacity);
            destroy_instance(inst);
        }
    } else {
        uint8_t* input = nullptr;
        uint8_t* forward = nullptr;
        int32_t forwardSize = 0;
        do {
            wxFile file;
            if (!file.Open(inputPath, wxFile::read)) {
                CopyMessage(message, "Input file could not be opened");
                break;
            }
            const wxFileOffset length = file.Length();
            if (length < 0 || length > INT32_MAX) {
                CopyMessage(message, "Input file could not be read");
                break;
            }
            input = static_cast<uint8_t*>(std::malloc(length > 0 ? static_cast<size_t>(length) : 1));
            if (!input) {
                CopyMessage(message, "Not enough memory for the input file");
                break;
            }
            // A short read would convert (and verify) a truncated copy.
            if (file.Read(input, static_cast<size_t>(length)) != static_cast<ssize_t>(length)) {
                CopyMessage(message, "Input file could not be read");
                break;
            }
            file.Close();
            const auto inputSize = static_cast<int32_t>(length);

            const ConversionOptions options{.threshold = ignoreWarnings ? 2 : 1,
                                            .discard = static_cast<uint8_t>(discardMetadata ? 1 : 0),
                                            .integrity_check = integrityCheck,
                                            .threads = manager ? static_cast<int32_t>(manager->ThreadsForJob()) : 1};
            if (!convert_memory(input, static_cast<size_t>(inputSize), options, &forward, &forwardSize, message,
                                kMessageCapacity))
                break;
            if (!verify_conversion(input, static_cast<size_t>(inputSize), forward, forwardSize, options, message,
                                   kMessageCapacity))
                break;
            wxFile outFile;
            if (!outFile.Create(outputPath, true)) {
                CopyMessage(message, "Output file could not be opened for writing");
                break;
            }
            // A short write (a full disk) must not pass for a converted file.
            const size_t written = forwardSize > 0 ? outFile.Write(forward, static_cast<size_t>(forwardSize)) : 0;
            const bool closed = outFile.Close();
            if (written != static_cast<size_t>(forwardSize) || !closed) {
                CopyMessage(message, "Output file could not be written");
                break;
            }
            ok = true;
        } while (false);
        std::free(forward);
        std::free(input);
    }

    // Whatever the reason of the failure, no output is left behind.
    if (!ok && wxFileName::FileExists(outputPath)) wxRemoveFile(outputPath);

    result = WideMessage(message);
    return ok;
}
