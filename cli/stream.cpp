// One input converted in memory: standard input, -c, `IN -o -`, and (in
// builds without the batch form) `IN -o OUT`. A failure writes nothing.
#include "batch/test_hooks.h"
#include "cli/convert.h"
#include "codec/frame/file_path.h"
#include "cli/modes.h"
#include "cli/output.h"
#include "cli/report.h"
#include "codec/frame/messages.h"
#include "codec/frame/output_file.h"

#include <cerrno>
#include <cstdio>
#include <new>

namespace tool {

std::string DisplayName(const std::string& path) { return path == "-" ? "(standard input)" : path; }

namespace {

// Each step returns kExitFailed at its first problem, and writing comes after reading, the checks
// and the conversion. opt.paths must hold at least one entry, as paths[0] is read without a test.
int ConvertStream(const Options& opt) {
    const std::string& inputPath = opt.paths[0];
    const std::string input = DisplayName(inputPath);
    const bool toStdout = opt.ToStandardOutput() || opt.output.empty();
    const std::string output = toStdout ? std::string() : opt.output;

    std::vector<uint8_t> data;
    InputStamp stamp;  // what was read, for --rm
    bool read = false;
    if (opt.removeInputs && inputPath != "-") {
        if (FILE* f = tv_fopen(inputPath.c_str(), "rb")) {
            // Taken from the open file and before reading, so the stamp belongs to the file whose
            // bytes are converted, even if another file takes the name afterwards.
            // remove_input_after_output gets it to tell a changed input.
            stamp = stamp_of_open_file(f);
            read = ReadAll(f, data, Reading::ForConversion);
            // fclose and the test pause may change errno, and the message below needs the value
            // from the read. If the open itself fails, read stays false and errno is still that of
            // tv_fopen.
            const int err = errno;
            std::fclose(f);
            PauseAfterReadingForTests();
            errno = err;
        }
    } else {
        read = ReadFile(inputPath, data, Reading::ForConversion);
    }
    if (!read) {
        ReportFailure(input, "Input file could not be read: " + SystemReason(errno));
        return kExitFailed;
    }
    const Kind kind = KindOf(data);
    if (const std::string problem = DirectionProblem(kind, opt.direction); !problem.empty()) {
        ReportFailure(input, problem);
        return kExitFailed;
    }
    // Only Kind::Jpeg input is held back, since that is what becomes TVK; a restored JPEG is not
    // stopped here.
    if (toStdout && kind == Kind::Jpeg && !opt.force && StandardOutputIsTerminal()) {
        ReportFailure(input, "TVK data is not written to a terminal (use -f to force it, or redirect the output)");
        return kExitFailed;
    }
    if (!toStdout) {
        std::string reason;
        // Asked before the conversion, so a refused name costs no work; WriteOutputFile gets
        // opt.force again for a file that appears in between.
        if (const std::string problem = OutputProblem(inputPath, output, opt.force, reason); !problem.empty()) {
            ReportFailure(input, problem, output, reason);
            return kExitFailed;
        }
    }

    std::vector<uint8_t> result;
    std::string message;
    if (!ConvertChecked(data, opt, opt.verify, result, message)) {
        ReportFailure(input, message, output);
        return kExitFailed;
    }

    std::string reason;
    // Standard input has no attributes to hand on, so the name passed for them is empty.
    const bool written = toStdout ? WriteStandardOutput(result, reason)
                                  : WriteOutputFile(output, result, inputPath == "-" ? std::string() : inputPath,
                                                    opt.force, reason);
    if (!written) {
        ReportFailure(input, "Output file could not be written", toStdout ? "(standard output)" : output, reason);
        return kExitFailed;
    }
    // Reached only after a successful write, so a failed write never costs the input. From here on
    // kExitFailed no longer means that nothing was written.
    if (opt.removeInputs && !toStdout && inputPath != "-") {
        // Cleared so that a number found below comes from the removal; if there is none, EIO is
        // reported.
        errno = 0;
        switch (remove_input_after_output(inputPath.c_str(), stamp, output.c_str())) {
            case REMOVE_OK: break;
            case REMOVE_CHANGED: ReportFailure(input, "changed while converting; kept"); return kExitFailed;
            case REMOVE_SYNC_FAILED:
                ReportFailure(input, "could not be removed: the output's folder could not be synced: " +
                                         SystemReason(errno ? errno : EIO));
                return kExitFailed;
            case REMOVE_FAILED:
                ReportFailure(input, "could not be removed: " + SystemReason(errno ? errno : EIO));
                return kExitFailed;
        }
    }
    if (opt.verbose) {
        // Without opt.check a missing tag was asked for, so it is not mentioned.
        const bool plain = opt.check && kind == Kind::Jpeg && IsPlainTvk(result);
        std::fprintf(stderr, "%s -> %s: %zu -> %zu bytes (%s)%s\n", input.c_str(),
                     toStdout ? "(standard output)" : output.c_str(), data.size(), result.size(),
                     FormatSaving(data.size(), result.size()).c_str(),
                     !plain ? ""
                     : opt.discardMetadata ? "; plain output, no integrity tag (metadata discarded)"
                                           : "; plain output, no integrity tag (converted with a warning)");
    }
    else if (!opt.quiet && !toStdout)
        std::fprintf(stderr, "%s\n", message.c_str());
    return kExitOk;
}

}  // namespace

// Reading the input, converting and writing all hold the data in memory:
// when it runs out, that is the file's failure, named as such.
int RunStream(const Options& opt) {
    try {
        return ConvertStream(opt);
    } catch (const std::bad_alloc&) {
        // ConvertStream's buffers are already released by unwinding at this point, which leaves
        // memory for building the message.
        ReportFailure(DisplayName(opt.paths[0]), messages::kOutOfMemory);
        return kExitFailed;
    }
}

}  // namespace tool
