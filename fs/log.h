// The mount's log: standard error while in the foreground, the system log
// once the program has gone into the background.
#pragma once

#include <string>

namespace tarvikfs {

void LogToSyslog();          // from now on, lines go to syslog ("tarvikfs")
void SetVerbose(bool on);    // -v: also each restoring and each eviction
bool Verbose();
void Log(const std::string& line);          // always
void LogVerbose(const std::string& line);   // only with -v

}  // namespace tarvikfs
