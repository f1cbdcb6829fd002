// Signals of the tool. The first SIGINT asks the run to stop taking files
// and to let the files in progress end cleanly. A second SIGINT, or SIGTERM
// or SIGHUP, ends the program at once with 128 + the signal's number, after
// removing the temporary files of the outputs in progress, so that no final
// name ever holds a partial file.
#pragma once

namespace tool {

// Installs the handling; call before any other thread is started. It also
// covers the last resort of a failure that cannot be handled where it
// happens (an exception that no caller takes, memory running out): the
// outputs in progress are removed and the program ends with status 1.
void WatchSignals();
// Number of SIGINTs received so far.
int InterruptCount();
// That last resort: removes the outputs in progress, says why on standard
// error and ends the program with status 1.
[[noreturn]] void StopAfterFailure();

}  // namespace tool
