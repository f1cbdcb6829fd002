#include "intake/file_type.h"

#include <wx/file.h>
#include <wx/log.h>

FileTypeCode TVFileType::GetFileType(const wxString& path) {
    wxLogNull quiet;  // a missing or unreadable file is simply "other"
    wxFile file;
    if (!file.Open(path, wxFile::read)) return OtherFile;
    unsigned char bytes[2] = {0, 0};
    const ssize_t got = file.Read(bytes, 2);
    file.Close();
    if (got != 2) return OtherFile;
    if (bytes[0] == 0xFF && bytes[1] == 0xD8) return JpegFile;
    if (bytes[0] == 0x4A && bytes[1] == 0x53) return TvkFile;
    return OtherFile;
}
