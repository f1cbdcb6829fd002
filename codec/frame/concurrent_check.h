// The reconstruction check of a compression on a thread of its own, beside
// the stages that prepare and code the planes.
//
// The check re-encodes the planes as the JPEG decoder left them and compares
// the result with the input; the stages after it change the DC plane of
// every component (prediction residuals) and the header bytes (table
// transforms, stripped metadata). The check therefore runs on a copy of the
// instance with its own DC planes and header bytes, sharing the other
// planes, which nothing changes while it runs. Its verdict is merged in as
// if it had run first: a failure of the check wins over anything the later
// stages reported, and a warning that the threshold lets through stands
// beside their success.
#pragma once

#include "codec/frame/codec_instance.h"

struct ConcurrentCheck;

// Whether a compression runs its check on a thread of its own: with several
// threads for a large image, unless the integrity tag needs the verdict first.
bool check_beside(const CodecInstance* inst);

// Starts check(inst) on another thread, or returns none (not enough memory,
// no thread); the caller then runs the check itself.
ConcurrentCheck* start_concurrent_check(CodecInstance* inst, bool (*check)(CodecInstance*));

// Waits for the check, merges its verdict into inst and frees its copy.
void finish_concurrent_check(CodecInstance* inst, ConcurrentCheck* check);
