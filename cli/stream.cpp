// One input converted in memory: standard input, -c, `IN -o -`, and (in
// builds without the batch form) `IN -o OUT`. A failure writes nothing.
#include "cli/convert.h"
#include "codec/frame/file_path.h"
#include "cli/modes.h"
#include "cli/output.h"
#include "cli/report.h"

#include <cerrno>
#include <cstdio>

namespace tool {

std::string DisplayName(const std::string& path) { return path == "-" ? "(standard input)" : path; }

int RunStream(const Options& opt) {
    const std::string& inputPath = opt.paths[0];
    const std::string input = DisplayName(inputPath);
    const bool toStdout = opt.ToStandardOutput() || opt.output.empty();
    const std::string output = toStdout ? std::string() : opt.output;

    std::vector<uint8_t> data;
    if (!ReadFile(inputPath, data, Reading::ForConversion)) {
        ReportFailure(input, "Input file could not be read: " + SystemReason(errno));
        return kExitFailed;
    }
    const Kind kind = KindOf(data);
    if (const std::string problem = DirectionProblem(kind, opt.direction); !problem.empty()) {
        ReportFailure(input, problem);
        return kExitFailed;
    }
    if (toStdout && kind == Kind::Jpeg && !opt.force && StandardOutputIsTerminal()) {
        ReportFailure(input, "TVK data is not written to a terminal (use -f to force it, or redirect the output)");
        return kExitFailed;
    }
    if (!toStdout) {
        std::string reason;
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
    const bool written = toStdout ? WriteStandardOutput(result, reason)
                                  : WriteOutputFile(output, result, inputPath == "-" ? std::string() : inputPath,
                                                    opt.force, reason);
    if (!written) {
        ReportFailure(input, "Output file could not be written", toStdout ? "(standard output)" : output, reason);
        return kExitFailed;
    }
    if (opt.removeInputs && !toStdout && inputPath != "-" && tv_remove(inputPath.c_str()) != 0) {
        ReportFailure(input, "could not be removed: " + SystemReason(errno));
        return kExitFailed;
    }
    if (opt.verbose)
        std::fprintf(stderr, "%s -> %s: %zu -> %zu bytes (%s)\n", input.c_str(),
                     toStdout ? "(standard output)" : output.c_str(), data.size(), result.size(),
                     FormatSaving(data.size(), result.size()).c_str());
    else if (!opt.quiet && !toStdout)
        std::fprintf(stderr, "%s\n", message.c_str());
    return kExitOk;
}

}  // namespace tool
