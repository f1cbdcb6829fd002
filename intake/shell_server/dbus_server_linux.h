// The session-bus side of the shell server on systems without COM: the names
// scripts and the desktop rely on, and the conversions between bus values and
// variants that the service makes.
#pragma once

#include <gio/gio.h>

#include "intake/shell_server/com_layer.h"

#define TV_BUS_NAME "org.tarvik.wxTarvik"
#define TV_BUS_OBJECT_PATH "/org/tarvik/wxTarvik"
#define TV_BUS_INTERFACE "org.tarvik.wxTarvik.Server"
#define TV_BUS_ACTIVATION_FILE "org.tarvik.wxTarvik.service"

// Errors the service answers with, besides the bus's own InvalidArgs.
#define TV_BUS_ERROR_CLOSING "org.tarvik.wxTarvik.Error.Closing"
#define TV_BUS_ERROR_ACCESS_DENIED "org.freedesktop.DBus.Error.AccessDenied"
#define TV_BUS_ERROR_LIMITS_EXCEEDED "org.freedesktop.DBus.Error.LimitsExceeded"

// Exec's input as a variant: a string becomes VT_BSTR; an array of strings a
// one-dimensional VT_ARRAY of VT_BSTR; an array of equally long arrays of
// strings a two-dimensional one; int32, uint32 and int64 their integer
// types, arrays of int32 or int64 one-dimensional integer arrays. Anything
// else (or an array too large for a safe array) becomes VT_EMPTY, which no
// command takes. The caller clears the variant.
void TVVariantFromBus(GVariant* value, VARIANT* out);
// Exec's output for the bus: VT_I8 as int64, VT_I4 as int32, VT_BSTR as a
// string; anything else (a command that answers nothing) as the empty string.
// Answers a floating reference.
GVariant* TVVariantToBus(const VARIANT* value);

// Whether a bus call's sender runs as this process's user. Requests from
// other users are refused (the session bus normally admits only its owner;
// this does not rely on that).
bool TVBusSenderIsOwnUser(GDBusConnection* connection, const char* sender);

// Locks taken over the bus and not yet given back, for the tests.
int TVBusHeldLockCount();
