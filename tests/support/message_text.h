// The text of a codec message whose entry is a printf format, filled in as
// the codec fills it, so that tests name the entry and not a copy of it.
#pragma once

#include <cstdio>
#include <string>

#include "codec/frame/messages.h"

namespace tarvik_test {

template <typename... Args>
std::string message_text(const char* format, Args... args) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

}  // namespace tarvik_test
