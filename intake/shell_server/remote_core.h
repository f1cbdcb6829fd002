// The remote control of the main window, the same on every system: a numbered
// command with a path list or a text, or a list of dropped files, comes in;
// the window's two entry points go out. The faces that other programs talk to
// (COM on Windows, the session bus elsewhere) only turn their own values into
// these and back. Everything here runs on the GUI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include <wx/arrstr.h>
#include <wx/string.h>

// What the remote control needs of the main window.
struct TVRemoteWindow {
    // Files dropped on the shell object, or handed over with command 1: the
    // first file's extension picks the page, then the files are added to that
    // page's list. The answer is not used.
    virtual bool AddChoosingPage(const wxArrayString& paths) = 0;
    // Commands 3 to 8 with their text (empty for 3 and 4).
    virtual void RemoteCommand(int32_t code, const wxString& text) = 0;

protected:
    ~TVRemoteWindow() = default;
};

// Command identifiers.
enum TVRemoteCommandId : uint32_t {
    TV_CMD_ADD_FILES = 1,
    TV_CMD_WINDOW_HANDLE = 2,
    TV_CMD_COMPRESS = 3,
    TV_CMD_DECOMPRESS = 4,
    TV_CMD_COMPRESS_INTO_SUBFOLDER = 5,
    TV_CMD_DECOMPRESS_INTO_SUBFOLDER = 6,
    TV_CMD_SCAN_FOR_COMPRESSION = 7,
    TV_CMD_SCAN_FOR_DECOMPRESSION = 8,
};

// A command's input: a text (a string), a list of paths (a one-dimensional
// array of strings), or anything else, which no command takes.
struct TVRemoteInput {
    enum class Kind { Other, Text, Paths };
    Kind kind = Kind::Other;
    wxString text;
    wxArrayString paths;

    static TVRemoteInput Text(const wxString& text);
    static TVRemoteInput Paths(const wxArrayString& paths);
};

// The native handle of the application's top window (the main window), 0 when
// there is none: the HWND on Windows, the X window id on X11.
int64_t TVTopWindowHandle();

// Hands commands and drops to a window; without a window nothing happens.
class TVRemoteCore {
public:
    void SetWindow(TVRemoteWindow* newWindow) { window = newWindow; }
    TVRemoteWindow* GetWindow() const { return window; }

    // Runs a command. Command 2 answers the top window's handle; the others
    // answer nothing. Inputs of the wrong kind are ignored.
    std::optional<int64_t> Exec(uint32_t command, const TVRemoteInput& in) const;
    // Files dropped on the shell object; empty names are left out.
    void Drop(const wxArrayString& paths) const;

private:
    TVRemoteWindow* window = nullptr;
};

// Keeps the process alive at exit while clients hold objects or server locks.
// Its count starts at 1, the program's own reference.
class ProcessReference {
public:
    ProcessReference() = default;
    // Drops the program's reference and then serves the GUI thread's loop
    // until the count reaches 0.
    ~ProcessReference();
    ProcessReference(const ProcessReference&) = delete;
    ProcessReference& operator=(const ProcessReference&) = delete;

    long AddRef() { return ++count; }
    // The last release wakes the waiting loop.
    long Release();
    long Count() const { return count; }
    // The destructor's work, for a reference that is not the process's own.
    void ReleaseAndWait();

private:
    std::atomic<long> count{1};
    bool waited = false;
};

// The process-wide reference used by server locks and the shell's objects;
// null makes locks fail and objects hold nothing.
extern ProcessReference* processReference;

// The GUI thread's loop as the waiting reference sees it, one for each
// system: run it once (blocking until something happens; false once it has
// been told to quit) and wake it from a release.
bool TVServeLoopOnce();
void TVWakeLoop();
