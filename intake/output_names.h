// The names of outputs: what a converted file is called beside its input.
//
// Names are byte strings as the file system has them (any bytes, valid in
// the locale or not); only the suffix of the last path component is looked
// at. The tool appends ".tvk" to the whole name and records in the
// integrity tag that it did (IntegrityFacts::name_record), so that
// restoring removes exactly that and every name comes back as it was. The
// window replaces the extension, as it always has; its files carry no
// record.
#pragma once

#include <string>

// "IMG_0001.JPG" -> "IMG_0001.JPG.tvk", "noext" -> "noext.tvk".
std::string tool_compressed_name(const std::string& jpeg_name);

// The extension replaced by "tvk": "a.jpeg" -> "a.tvk", "noext" -> "noext.tvk".
std::string window_compressed_name(const std::string& jpeg_name);

// True for ".jpg", ".jpeg", ".jpe" and ".jfif" in any case at the end of
// the last component (not the whole component: ".jpg" alone is a hidden
// file without an extension).
bool has_jpeg_suffix(const std::string& name);

// The restored name of a TVK file:
//  - with the name record and a name ending in ".tvk" (any case): that
//    suffix removed ("IMG_0001.JPG.tvk" -> "IMG_0001.JPG", "noext.tvk" ->
//    "noext");
//  - without it, a name ending in ".tvk": removed, and ".jpg" appended
//    unless what is left already ends in a JPEG suffix ("x.tvk" -> "x.jpg",
//    "IMG_0001.JPG.tvk" -> "IMG_0001.JPG", "u.jpg.bak.tvk" -> "u.jpg.bak.jpg");
//  - any other name: its extension replaced by "jpg" ("x.bin" -> "x.jpg",
//    "x" -> "x.jpg").
// *gained_jpg, when given, is set when the result ends in a ".jpg" that the
// input name did not carry before its ".tvk" (the tool's -v says so).
std::string restored_name(const std::string& tvk_name, bool name_record, bool* gained_jpg = nullptr);
