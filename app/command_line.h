// The program's command line: three switches, no parameters.
#pragma once

#include <wx/cmdline.h>

enum class TVStartMode {
    Normal,      // open the window
    Embedding,   // open the window, started by the shell server's host
    Register,    // register the shell server, no window
    Unregister,  // unregister the shell server, no window
};

// Sets the switch table on `parser` and parses. A command line that does not
// parse (unknown switch, a parameter, a help request) is an ordinary start;
// with `showUsage` the parser then shows its usage text. Registering wins
// when both "regserver" and "unregserver" are given.
TVStartMode ParseStartCommandLine(wxCmdLineParser& parser, bool showUsage);
