#include "intake/shell_server/remote_core.h"

TVRemoteInput TVRemoteInput::Text(const wxString& text) {
    TVRemoteInput in;
    in.kind = Kind::Text;
    in.text = text;
    return in;
}

TVRemoteInput TVRemoteInput::Paths(const wxArrayString& paths) {
    TVRemoteInput in;
    in.kind = Kind::Paths;
    in.paths = paths;
    return in;
}

std::optional<int64_t> TVRemoteCore::Exec(uint32_t command, const TVRemoteInput& in) const {
    switch (command) {
    case TV_CMD_ADD_FILES:
        if (!window) break;
        if (in.kind == TVRemoteInput::Kind::Paths) window->AddChoosingPage(in.paths);
        if (in.kind == TVRemoteInput::Kind::Text) window->AddChoosingPage(wxArrayString(1, &in.text));
        break;
    case TV_CMD_WINDOW_HANDLE:
        // The handle does not need the window's entry points.
        return TVTopWindowHandle();
    case TV_CMD_COMPRESS:
    case TV_CMD_DECOMPRESS:
        if (window) window->RemoteCommand(static_cast<int32_t>(command), wxString());
        break;
    case TV_CMD_COMPRESS_INTO_SUBFOLDER:
    case TV_CMD_DECOMPRESS_INTO_SUBFOLDER:
    case TV_CMD_SCAN_FOR_COMPRESSION:
    case TV_CMD_SCAN_FOR_DECOMPRESSION:
        if (window && in.kind == TVRemoteInput::Kind::Text)
            window->RemoteCommand(static_cast<int32_t>(command), in.text);
        break;
    default:
        break;
    }
    return std::nullopt;
}

void TVRemoteCore::Drop(const wxArrayString& paths) const {
    if (!window) return;
    // An empty name names no file: it is left out, the others keep their order.
    wxArrayString named;
    named.reserve(paths.size());
    for (const wxString& path : paths)
        if (!path.empty()) named.Add(path);
    window->AddChoosingPage(named);
}

// --- ProcessReference ---------------------------------------------------------------

namespace {
ProcessReference processReferenceOfProgram;
}
ProcessReference* processReference = &processReferenceOfProgram;

ProcessReference::~ProcessReference() {
    ReleaseAndWait();
    if (processReference == this) processReference = nullptr;
}

long ProcessReference::Release() {
    long left = --count;
    if (left == 0) TVWakeLoop();
    return left;
}

void ProcessReference::ReleaseAndWait() {
    if (waited) return;
    waited = true;
    Release();
    // Clients still holding an object or a server lock are served until they
    // let go; a loop that is told to quit ends the wait.
    while (count > 0)
        if (!TVServeLoopOnce()) break;
}
