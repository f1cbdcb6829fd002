// Timestamps for finding where the time of a conversion goes: each pipeline
// stage, and each task of a compression on several threads, as one line
// handed to a sink that the program installs (the tarvik tool installs one
// that prints to standard error when TARVIK_TRACE is set). With no sink, the
// default, nothing is measured or written: the codec itself never prints.
//
//   TARVIK_TRACE=1 tarvik -j 4 photo.jpg -o photo.tvk
//   trace stage  1 decode_scans             0.081 ..   0.602 s   0.521 s  thread 0
#pragma once

namespace trace {

// Receives one finished line, without its newline. Called on the thread that
// ran the span, possibly on several threads at once.
using Sink = void (*)(const char* line);

// Installs sink for the whole process (null removes it). Meant to be called
// once at start-up, before any conversion runs.
void set_sink(Sink sink);
// True while a sink is installed.
bool on();
// Seconds since the first call in this process.
double now();
// One line for what (with its number) that ran from start to end, with an
// optional note at its end; nothing without a sink.
void span(const char* kind, const char* what, int index, double start, double end, const char* note = "");

}  // namespace trace
