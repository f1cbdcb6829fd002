// The session-bus face of the shell server: the names scripts and the desktop
// rely on, and the conversions between bus values and the remote-control
// core's inputs and answers.
#pragma once

#include <cstdint>
#include <optional>

#include <gio/gio.h>

#include "intake/shell_server/remote_core.h"

#define TV_BUS_NAME "org.tarvik.wxTarvik"
#define TV_BUS_OBJECT_PATH "/org/tarvik/wxTarvik"
#define TV_BUS_INTERFACE "org.tarvik.wxTarvik.Server"
#define TV_BUS_ACTIVATION_FILE "org.tarvik.wxTarvik.service"
// The desktop's own interface of applications started over the bus (the
// desktop entry org.tarvik.wxTarvik.desktop says DBusActivatable): Open
// hands the files to the window as a drop on the shell would, Activate
// brings the window to the front.
#define TV_BUS_APPLICATION_INTERFACE "org.freedesktop.Application"

// Errors the service answers with, besides the bus's own InvalidArgs.
#define TV_BUS_ERROR_CLOSING "org.tarvik.wxTarvik.Error.Closing"
#define TV_BUS_ERROR_ACCESS_DENIED "org.freedesktop.DBus.Error.AccessDenied"
#define TV_BUS_ERROR_LIMITS_EXCEEDED "org.freedesktop.DBus.Error.LimitsExceeded"

// Exec's input for the core: a string is a text, an array of strings a path
// list, anything else (nested arrays, numbers, a missing value) an input no
// command takes. Strings keep their text as written (any characters,
// newlines too), except that a file:// URI stands for the name it encodes:
// names that are not valid UTF-8, which a bus string cannot carry, come so.
TVRemoteInput TVRemoteInputFromBus(GVariant* value);
// One name from the bus: a file:// URI decoded into the bytes it names,
// anything else the text as written.
wxString TVPathFromBus(const char* text);
// A URI of Open: the local file it names, or empty for anything else.
wxString TVPathFromUri(const char* uri);
// Exec's output for the bus: the answer of command 2 as int64, anything else
// (a command that answers nothing) as the empty string. Answers a floating
// reference.
GVariant* TVRemoteAnswerToBus(const std::optional<int64_t>& answer);

// Whether a bus call's sender runs as this process's user. Requests from
// other users are refused (the session bus normally admits only its owner;
// this does not rely on that).
bool TVBusSenderIsOwnUser(GDBusConnection* connection, const char* sender);

// Locks taken over the bus and not yet given back, for the tests.
int TVBusHeldLockCount();
