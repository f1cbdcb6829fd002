// Timestamps for finding where the time of a conversion goes: each pipeline
// stage, and each task of a compression on several threads, as a line on
// standard error when TARVIK_TRACE is set in the environment (nothing
// otherwise; not part of any normal output).
//
//   TARVIK_TRACE=1 tarvik -j 4 photo.jpg -o photo.tvk
//   trace stage 1 decode_scans        0.081 .. 0.602 s  thread 0
#pragma once

namespace trace {

// True when TARVIK_TRACE is set and not "0" (looked up once).
bool on();
// Seconds since the first call in this process.
double now();
// One line for what (with its number) that ran from start to end, with an
// optional note at its end.
void span(const char* kind, const char* what, int index, double start, double end, const char* note = "");

}  // namespace trace
