// "regserver" and "unregserver" on the session bus: the activation file in
// the user's D-Bus services folder plays the part of the registry key. The
// bus daemon watches the folder, so a new file takes effect at once.

#include "intake/shell_server/registration_linux.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>

#include "intake/shell_server/dbus_server_linux.h"
#include "intake/shell_server/drop_target_win32.h"

namespace {

bool IsAbsolute(const char* path) { return path && path[0] == '/'; }

// The command line of the Exec key is split by the bus daemon with shell-like
// quoting rules (no shell is run). A path of plain characters goes as it is;
// any other is quoted, in single quotes unless it holds one.
std::string QuotedForExec(const std::string& path) {
    bool plain = true;
    for (unsigned char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                  c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c >= 0x80;
        if (!ok) plain = false;
    }
    if (plain) return path;
    if (path.find('\'') == std::string::npos) return "'" + path + "'";
    if (path.find('"') != std::string::npos) return std::string();
    // In double quotes the shell rules give meaning to \ $ and `.
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\' || c == '$' || c == '`') return std::string();
        out += c;
    }
    return out + "\"";
}

bool MakeFolders(const std::string& folder) {
    if (folder.empty() || folder[0] != '/') return false;
    std::string partial;
    size_t pos = 1;
    while (pos <= folder.size()) {
        size_t next = folder.find('/', pos);
        if (next == std::string::npos) next = folder.size();
        partial = folder.substr(0, next);
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        pos = next + 1;
    }
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string TVUserServicesFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (IsAbsolute(dataHome)) {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        if (!IsAbsolute(home)) {
            struct passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : nullptr;
        }
        if (!IsAbsolute(home)) return std::string();
        base = std::string(home) + "/.local/share";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/dbus-1/services";
}

std::string TVActivationFileText(const std::string& programPath) {
    if (programPath.empty() || programPath[0] != '/') return std::string();
    if (!g_utf8_validate(programPath.data(), static_cast<gssize>(programPath.size()), nullptr)) return std::string();
    for (unsigned char c : programPath)
        if (c < 0x20 || c == 0x7f) return std::string();
    std::string quoted = QuotedForExec(programPath);
    if (quoted.empty()) return std::string();
    return "[D-BUS Service]\n"
           "Name=" TV_BUS_NAME "\n"
           "Exec=" + quoted + " --Embedding\n";
}

std::string TVProgramPath() {
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::string();
    return std::string(buffer.data(), static_cast<size_t>(n));
}

bool TVWriteActivationFile(const std::string& folder, const std::string& programPath) {
    std::string text = TVActivationFileText(programPath);
    if (text.empty() || !MakeFolders(folder)) return false;
    std::string target = folder + "/" TV_BUS_ACTIVATION_FILE;
    std::string temp = target + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = fchmod(fd, 0644) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(name.data(), target.c_str()) == 0;
    if (!ok) unlink(name.data());
    return ok;
}

bool TVRemoveActivationFile(const std::string& folder) {
    if (folder.empty()) return false;
    std::string target = folder + "/" TV_BUS_ACTIVATION_FILE;
    return unlink(target.c_str()) == 0 || errno == ENOENT;
}

void RegisterServer() {
    std::string folder = TVUserServicesFolder();
    std::string program = TVProgramPath();
    if (!folder.empty() && !program.empty()) TVWriteActivationFile(folder, program);
}

void UnregisterServer() { TVRemoveActivationFile(TVUserServicesFolder()); }
