// The COM names the shell server is written against: the system's own on
// Windows, the stand-in layer of com_layer.h elsewhere.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <ole2.h>
#include <oleidl.h>
#include <docobj.h>
#include <shellapi.h>
#else
#include "intake/shell_server/com_layer.h"
#endif
