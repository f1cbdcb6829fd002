// Registration of the program with the session bus: the D-Bus activation
// file that lets a call to the bus name start the program.
#pragma once

#include <string>

// The user's D-Bus services folder: $XDG_DATA_HOME/dbus-1/services, or
// ~/.local/share/dbus-1/services when XDG_DATA_HOME is unset or not an
// absolute path. Empty when neither can be found.
std::string TVUserServicesFolder();

// The activation file for a program at the given full path: the bus name and
// the command line that starts it with the "Embedding" switch. Empty when the
// path cannot be written into the file safely (not absolute, not UTF-8,
// control characters, or quotes of both kinds).
std::string TVActivationFileText(const std::string& programPath);

// The full path of the running program, empty when unknown.
std::string TVProgramPath();

// Writes the activation file for programPath into folder (creating the folder
// and its parents, mode 0700, as needed), replacing an older file in one step.
// Answers whether the file is in place.
bool TVWriteActivationFile(const std::string& folder, const std::string& programPath);
// Removes the activation file from folder. Answers whether no file is left.
bool TVRemoveActivationFile(const std::string& folder);
