/*
 * Turns the command line into one Options value and refuses combinations that contradict each
 * other. ParseCommandLine has ParseArguments fill Options and the raw Switches, by a quick scan of
 * argv for plain calls and otherwise by the CLI11 table. It then derives direction, action and
 * integrity check from the switches, appends the names of a --files-from list, and applies the
 * rules that depend on the final number of inputs. Throughout, kGoOn means carry on, and any other
 * value is the exit status to end with, its message already printed.
 */
#include "cli/options.h"

#include "cli/output.h"
#include "cli/report.h"
#include "codec/frame/codec.h"
#include "tarvik_version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace tool {

namespace {

// One name per line (or per NUL with -0); empty entries are skipped.
bool ReadList(const std::string& from, bool nul, std::vector<std::string>& paths) {
    // Declared outside the if because in may point to it for the whole loop below.
    std::ifstream file;
    std::istream* in = &std::cin;
    if (from != "-") {
        // Binary mode keeps the bytes as they are on every platform; a CR before the newline is
        // taken off by hand below.
        file.open(from, std::ios::binary);
        if (!file) {
            ReportFailure(from, "the list of files could not be opened: " + SystemReason(errno));
            return false;
        }
        in = &file;
    }
    std::string name;
    while (std::getline(*in, name, nul ? '\0' : '\n')) {
        // In a list with CR LF line ends "a.jpg\r" becomes "a.jpg", and a line of only "\r"
        // becomes empty and is skipped. With -0 a trailing CR stays, since it may belong to the
        // name.
        if (!nul && !name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) paths.push_back(name);
    }
    // The ordinary end of the list sets eof and fail but not bad, so only a real read error gets
    // here. Names read before the error stay in paths.
    if (in->bad()) {
        ReportFailure(from, "the list of files could not be read");
        return false;
    }
    return true;
}

// Reports and yields the status in one step, so that each check can simply return it.
int Usage(const std::string& what) {
    ReportError(what + " (see tarvik --help)");
    return kExitUsage;
}

// The command line of the plainest calls, taken without the option table:
// each switch spelt out once, as the table names it, -o with a name that is
// not an option, and operands that do not begin with "-" (or are "-"
// itself). Anything else (help, version, -j, "--", "=", grouped or repeated
// switches, a name that looks like an option) is left to the table, which
// is then built as before; so is a call that this form does not take whole,
// so that every message stays the table's. Building the table is most of
// the instructions of a call that converts a tiny file.
bool ParseWithoutTable(int argc, char** argv, Options& opt, Switches& sw) {
    // Exactly one of own and shared is set: own points into Switches, for choices that
    // ParseCommandLine still has to combine or compare, shared directly into Options.
    struct Switch {
        const char* shortName;  // "" for none
        const char* longName;
        bool Switches::*own;    // or
        bool Options::*shared;
    };
    // Names and targets must agree with the flags in ParseWithTable, or the same switch would act
    // differently depending on which parser took the call. A flag missing here is harmless: the
    // call falls through to the table.
    static const Switch kSwitches[] = {
        {"-z", "--compress", &Switches::compress, nullptr},
        {"-d", "--decompress", &Switches::decompress, nullptr},
        {"-t", "--test", &Switches::test, nullptr},
        {"-l", "--list", &Switches::list, nullptr},
        {"-c", "--stdout", nullptr, &Options::toStdout},
        {"-0", "--null", nullptr, &Options::nullSeparated},
        {"", "--verify", nullptr, &Options::verify},
        {"", "--no-check", &Switches::noCheck, nullptr},
        {"", "--check", &Switches::checkAsked, nullptr},
        {"-k", "--keep", &Switches::keep, nullptr},
        {"", "--clean-temp", nullptr, &Options::cleanTemp},
        {"", "--rm", nullptr, &Options::removeInputs},
        {"", "--skip-existing", nullptr, &Options::skipExisting},
        {"-w", "--ignore-warnings", nullptr, &Options::ignoreWarnings},
        {"-m", "--discard-metadata", nullptr, &Options::discardMetadata},
        {"-f", "--force", nullptr, &Options::force},
        {"-q", "--quiet", nullptr, &Options::quiet},
        {"-v", "--verbose", nullptr, &Options::verbose},
    };
    // Collected in locals so that giving up leaves opt and sw untouched. With "-z a.jpg -j 4" the
    // switch and the path are already stored when -j turns out unknown; both are dropped and the
    // table parses the line from its start.
    Options got;
    Switches seen;
    bool outputSeen = false;
    unsigned given = 0;  // bit per switch of kSwitches
    // The shift 1u << k below needs k under 32; the 18 switches fit, and growth past the limit
    // stops the build.
    static_assert(sizeof kSwitches / sizeof kSwitches[0] <= 32);
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // The empty test must come first, as a[0] would otherwise read past the end of an empty
        // view. An empty argument is kept as a path.
        if (a.empty() || a[0] != '-' || a == "-") {
            got.paths.emplace_back(a);
            continue;
        }
        if (a == "-o" || a == "--output") {
            if (outputSeen || i + 1 >= argc) return false;
            const std::string_view name = argv[++i];
            // This also sends "-o -" to the table, where it selects standard output.
            if (name.empty() || name[0] == '-') return false;
            got.output = name;
            outputSeen = true;
            continue;
        }
        bool known = false;
        for (unsigned k = 0; k < sizeof kSwitches / sizeof kSwitches[0]; ++k) {
            const Switch& w = kSwitches[k];
            if (a != w.longName && (!*w.shortName || a != w.shortName)) continue;
            // Both spellings share one bit, so "-z --compress" counts as a repeat just as "-z -z"
            // does.
            if (given & (1u << k)) return false;
            given |= 1u << k;
            if (w.own) seen.*w.own = true;
            else got.*w.shared = true;
            known = true;
            break;
        }
        if (!known) return false;
    }
    // Reached only when every argument was taken; until here the caller's values are unchanged.
    opt = std::move(got);
    sw = seen;
    return true;
}

// Binds each option to a field of opt or sw, which parse then fills in place. After an error these
// may be partly filled, so callers must not use them unless the result is kGoOn.
int ParseWithTable(int argc, char** argv, Options& opt, Switches& sw) {
    CLI::App app{"Converts JPEG files to TVK files and back, losslessly.\n"
                 "Without -z or -d the direction of each file comes from its first bytes.",
                 "tarvik"};
    // The codec's own line, then the product version.
    app.set_version_flag("-V,--version", std::string(version_string()) + " (" TARVIK_VERSION_TEXT ")");
    app.add_option("paths", opt.paths, "Files or folders; - reads standard input");
    bool& compress = sw.compress;
    bool& decompress = sw.decompress;
    bool& test = sw.test;
    bool& list = sw.list;
    app.add_flag("-z,--compress", compress, "Compress every input (a TVK input fails)");
    app.add_flag("-d,--decompress", decompress, "Restore every input (a JPEG input fails); in folders, take TVK files");
    app.add_flag("-t,--test", test, "Restore TVK files in memory and check them; write nothing");
    app.add_flag("-l,--list", list, "Show kind, dimensions, components, coding and sizes of each file");
    app.add_flag("-c,--stdout", opt.toStdout, "Write the result to standard output");
    app.add_option("-o,--output", opt.output, "Output file of a single input (- for standard output)");
    app.add_option("--output-dir", opt.outputDir,
                   "Folder for the outputs (made if missing); a folder input is mirrored under it");
    app.add_option("--files-from", opt.filesFrom, "Read input names from FILE, one a line (- standard input)");
    app.add_flag("-0,--null", opt.nullSeparated, "Names in --files-from end with a NUL byte, not a newline");
    // The range refuses 0, which leaves 0 free to mean that no number was given, as OneFileThreads
    // in cli/convert.cpp reads it.
    app.add_option("-j,--jobs", opt.jobs, "Workers (default: one per processor this process may use)")
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("--verify", opt.verify, "Restore each result in memory and compare before writing it");
    bool& noCheck = sw.noCheck;
    bool& checkAsked = sw.checkAsked;
    bool& keep = sw.keep;
    app.add_flag("--no-check", noCheck, "Write the plain format, without the integrity tag");
    // Has no effect of its own: ParseCommandLine sets opt.check from --no-check alone and uses
    // this one only to refuse the pair. -k below works the same way against --rm.
    app.add_flag("--check", checkAsked, "The integrity tag (the default; kept for scripts)");
    app.add_flag("-k,--keep", keep, "Keep the inputs (the default; only --rm removes them)");
    app.add_flag("--clean-temp", opt.cleanTemp,
                 "Remove temporary files that earlier runs left in the destination folders");
    app.add_flag("--rm", opt.removeInputs, "Remove each input once its output is written and verified");
    app.add_flag("--skip-existing", opt.skipExisting, "An existing output counts as done (for reruns)");
    app.add_flag("-w,--ignore-warnings", opt.ignoreWarnings, "Accept conversions that end with a warning");
    app.add_flag("-m,--discard-metadata", opt.discardMetadata, "Drop metadata segments when compressing");
    app.add_flag("-f,--force", opt.force, "Replace existing outputs; write TVK data to a terminal");
    app.add_flag("-q,--quiet", opt.quiet, "No progress bar and no summary");
    app.add_flag("-v,--verbose", opt.verbose, "A line for every file");
    app.footer("Folders are converted into a sibling folder named <folder>_compressed\n"
               "(<folder>_uncompressed with -d), or mirrored under --output-dir.\n"
               "Without a file operand, standard input (when it is not a terminal) goes to standard output.\n"
               "Exit status: 0 all converted, 1 a file failed or was skipped, 2 usage error,\n"
               "130 interrupted by Ctrl-C, 128+N ended by signal N.");
    try {
        // CLI11 reports help, version and errors by throwing. All these types derive from
        // ParseError, so its handler must stay last or it would turn a help request into a usage
        // error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError& e) {
        // Only what looks like an option is named as one.
        std::string unknown;
        // With "--foo a.jpg -x" the message names "--foo, -x". A lone "-" is not listed, being the
        // name for standard input; if nothing looks like an option, the library's own text is
        // used.
        for (const std::string& a : app.remaining())
            if (a.size() > 1 && a[0] == '-') unknown += (unknown.empty() ? "" : ", ") + a;
        return Usage(unknown.empty() ? e.what() : "unknown option " + unknown);
    } catch (const CLI::ParseError& e) {
        return Usage(e.what());
    }
    return kGoOn;
}

}  // namespace

// With table set the quick scan is skipped, so the same arguments can be put through the table
// alone. sw is reset before the table runs but opt is not, so the caller must pass a fresh
// Options.
int ParseArguments(int argc, char** argv, Options& opt, Switches& sw, bool table) {
    if (!table && ParseWithoutTable(argc, argv, opt, sw)) return kGoOn;
    sw = Switches{};
    return ParseWithTable(argc, argv, opt, sw);
}

int ParseCommandLine(int argc, char** argv, Options& opt) {
    Switches sw;
    if (const int status = ParseArguments(argc, argv, opt, sw); status != kGoOn) return status;
    const bool compress = sw.compress, decompress = sw.decompress, test = sw.test, list = sw.list;
    const bool noCheck = sw.noCheck, checkAsked = sw.checkAsked, keep = sw.keep;

    if (compress && decompress) return Usage("-z and -d exclude each other");
    if (noCheck && checkAsked) return Usage("--check and --no-check exclude each other");
    if (keep && opt.removeInputs) return Usage("-k and --rm exclude each other");
    opt.check = !noCheck;
    // Both set was refused above, so the order of the tests does not matter; with neither, Auto
    // leaves the choice to each input.
    opt.direction = compress ? Direction::Compress : decompress ? Direction::Decompress : Direction::Auto;
    if (test && list) return Usage("-t and -l exclude each other");
    opt.action = test ? Action::Test : list ? Action::List : Action::Convert;
    if (opt.nullSeparated && opt.filesFrom.empty()) return Usage("-0 goes with --files-from");
    // Names from the list go after the operands, and the checks below count both together.
    // ReadList has already reported its failure, hence the bare status.
    if (!opt.filesFrom.empty() && !ReadList(opt.filesFrom, opt.nullSeparated, opt.paths)) return kExitFailed;
    if (opt.paths.empty()) {
        // Must come before the standard input fallback, or an empty list would make the tool wait
        // for data. main ends with kExitOk when paths is empty.
        if (!opt.filesFrom.empty()) return kGoOn;  // an empty list: nothing to do
        // Like the rest of the family: data piped in goes to standard output.
        if (IsTerminal(stdin)) return Usage("no input given; name files or folders, or - for standard input");
        // From here "cat a.jpg | tarvik" is handled exactly like "tarvik -".
        opt.paths.push_back("-");
    }

    // Searched after the list is read, so a "-" that came from the list counts too.
    const bool streamInput = std::find(opt.paths.begin(), opt.paths.end(), "-") != opt.paths.end();
    if (streamInput && opt.paths.size() != 1) return Usage("- (standard input) cannot be mixed with other inputs");
    // Gets here only when "-" is the sole input, for instance when a list read from standard input
    // holds just that line.
    if (streamInput && opt.filesFrom == "-") return Usage("standard input cannot hold both the list and the data");
    // A folder counts as one input here, whatever it contains.
    if (!opt.output.empty() && opt.paths.size() != 1) return Usage("-o takes exactly one input");
    if (!opt.output.empty() && !opt.outputDir.empty()) return Usage("-o and --output-dir exclude each other");
    if (opt.toStdout && (!opt.output.empty() || !opt.outputDir.empty()))
        return Usage("-c excludes -o and --output-dir");
    if (opt.toStdout && opt.paths.size() != 1) return Usage("-c takes exactly one input");
    if (opt.verify && opt.discardMetadata) {
        // A file restored without its metadata is never the original, so
        // every file that carries any would fail its verification.
        return Usage("--verify and -m exclude each other (a file without its metadata does not restore the original)");
    }
    // -m is tested again because the check above ran before verify is switched on here; without
    // this test, --rm with -m would get through.
    if (opt.removeInputs) {
        if (opt.discardMetadata) return Usage("--rm and -m exclude each other (the metadata would be lost)");
        if (opt.ToStandardOutput() || streamInput) return Usage("--rm needs named input and output files");
        if (opt.action != Action::Convert) return Usage("--rm goes only with a conversion");
        opt.verify = true;  // an input is only removed once its result restores it exactly
    }
    // -t and -l only report, so an option that names a destination is refused rather than silently
    // ignored.
    if (opt.action != Action::Convert &&
        (!opt.output.empty() || !opt.outputDir.empty() || opt.toStdout || opt.removeInputs))
        return Usage(std::string(opt.action == Action::Test ? "-t" : "-l") + " writes no output");
    // Testing restores TVK files, which contradicts -z; -d agrees with it and passes.
    if (opt.action == Action::Test && opt.direction == Direction::Compress) return Usage("-t and -z exclude each other");
    return kGoOn;
}

}  // namespace tool
