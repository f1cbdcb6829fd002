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

// Errors the service answers with, besides the bus's own InvalidArgs.
#define TV_BUS_ERROR_CLOSING "org.tarvik.wxTarvik.Error.Closing"
#define TV_BUS_ERROR_ACCESS_DENIED "org.freedesktop.DBus.Error.AccessDenied"
#define TV_BUS_ERROR_LIMITS_EXCEEDED "org.freedesktop.DBus.Error.LimitsExceeded"

// Exec's input for the core: a string is a text, an array of strings a path
// list, anything else (nested arrays, numbers, a missing value) an input no
// command takes. Strings keep their text as written.
TVRemoteInput TVRemoteInputFromBus(GVariant* value);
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
