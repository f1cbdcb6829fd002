/*
 * Turns the command line into one start mode: the switch table is set on the caller's parser,
 * parsed, and the switches found are ranked.
 */
#include "app/command_line.h"

namespace {

// The parser reads rows up to the wxCMD_LINE_NONE entry, so that row stays last.
const wxCmdLineEntryDesc kSwitches[] = {
    {wxCMD_LINE_SWITCH, "Embedding", "Embedding", "Started by COM/OLE", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, "regserver", "RegServer", "Register as COM Server", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, "unregserver", "UnRegserver", "Unregister as COM Server", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

}  // namespace

TVStartMode ParseStartCommandLine(wxCmdLineParser& parser, bool showUsage) {
    parser.SetDesc(kSwitches);
    // Parse returns 0 on success, -1 for help and a positive number for a syntax error.
    if (parser.Parse(showUsage) != 0) return TVStartMode::Normal;
    const bool reg = parser.Found(wxT("regserver"));
    const bool unreg = parser.Found(wxT("unregserver"));
    if (unreg && !reg) return TVStartMode::Unregister;
    if (reg) return TVStartMode::Register;
    return parser.Found(wxT("Embedding")) ? TVStartMode::Embedding : TVStartMode::Normal;
}
