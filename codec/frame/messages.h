// Every text the codec reports, in one table of code, kind and text: the
// error and warning messages of the stages (printf formats where they carry
// numbers), the result lines of a conversion and the names of memory sides.
//
// A stage raises a message by its code and the arguments of its text
// (set_error in codec_instance.h); the instance keeps the code beside the
// text made from the table. Callers decide by the code or its kind, never by
// the text: the C interface maps kinds to its result codes, the tool and the
// Python module tell memory from damage the same way. The texts themselves
// appear nowhere else; tests name the entries (messages::kDecodeError, ...).
#pragma once

#include <cstdint>
#include <type_traits>

// What a message says about the conversion, for callers that act on it.
enum class MessageKind : int32_t {
    None,         // no message, or a result line
    Memory,       // memory (or a thread's resources) ran out: the input may well be fine
    Io,           // a file or stream could not be opened, read or written
    Format,       // neither a JPEG nor a TVK stream
    Argument,     // the call itself cannot be served
    Unsupported,  // a valid stream that uses something this codec does not convert
    Damaged,      // the input is damaged or truncated
    Verify,       // the restored output differs from the input
};

// M(name, kind, text)
#define TARVIK_MESSAGES(M)                                                                                    \
    M(None, None, "")                                                                                         \
    /* ---- Codec instance and streams */                                                                    \
    M(InputOpen, Io, "error opening input stream")                                                            \
    M(OutputOpen, Io, "error opening output stream")                                                          \
    M(UnknownFiletype, Format, "filetype of input stream is unknown")                                         \
    M(OutOfMemory, Memory, "out of memory error")                                                             \
    /* a thread that could not start for want of memory or resources: the system's reason */                \
    M(OutOfMemoryBecause, Memory, "out of memory error: %s")                                                  \
    M(WriteError, Io, "write error, possibly drive is full")                                                  \
    M(OutputExists, Io, "output file exists")                                                                 \
    M(OutputRename, Io, "output file could not be given its name")                                           \
    M(InputTooLarge, Argument, "input is too large")                                                          \
    M(VerifyFailed, Verify, "Verify failed")                                                                  \
    /* Result lines: output name, output size in percent of the input, milliseconds. */                     \
    M(Compressed, None, "Compressed to %s (%.2f%%) in %ims")                                                  \
    M(Decompressed, None, "Decompressed to %s (%.2f%%) in %ims")                                              \
    M(UnknownResult, None, "Unknown filetype")                                                                \
    M(JpegInMemory, None, "JPG in memory")                                                                    \
    M(TvkInMemory, None, "TVK in memory")                                                                     \
    /* ---- JPEG marker segments and image set-up */                                                         \
    M(SegmentSize, Damaged, "size mismatch in marker segment FF %2X")                                         \
    M(Precision, Unsupported, "%i bit data precision is not supported")                                       \
    M(Resolution, Damaged, "resolution is %ix%i, possible malformed JPEG")                                    \
    M(TooManyComponents, Unsupported, "image has %i components, max 4 are supported")                         \
    M(DhtSize, Damaged, "size mismatch in dht marker")                                                        \
    M(DqtSize, Damaged, "size mismatch in dqt marker")                                                        \
    M(ScanComponents, Unsupported, "%i components in scan, only %i are allowed")                              \
    M(ScanWithoutComponents, Damaged, "scan without components")                                              \
    M(ComponentId, Damaged, "component id mismatch in start-of-scan")                                         \
    M(TableNumber, Damaged, "huffman table number mismatch")                                                  \
    M(SpectralSelection, Damaged, "spectral selection parameter out of range")                                \
    M(SuccessiveApproximation, Damaged, "successive approximation parameter out of range")                    \
    M(Sof3, Unsupported, "sof3 marker found, image is coded lossless")                                        \
    M(Sof5, Unsupported, "sof5 marker found, image is coded diff. sequential")                                \
    M(Sof6, Unsupported, "sof6 marker found, image is coded diff. progressive")                               \
    M(Sof7, Unsupported, "sof7 marker found, image is coded diff. lossless")                                  \
    M(Sof9, Unsupported, "sof9 marker found, image is coded arithm. sequential")                              \
    M(Sof10, Unsupported, "sof10 marker found, image is coded arithm. progressive")                           \
    M(Sof11, Unsupported, "sof11 marker found, image is coded arithm. lossless")                              \
    M(Sof13, Unsupported, "sof13 marker found, image is coded arithm. diff. sequential")                      \
    M(Sof14, Unsupported, "sof14 marker found, image is coded arithm. diff. progressive")                     \
    M(Sof15, Unsupported, "sof15 marker found, image is coded arithm. diff. lossless")                        \
    M(SoiOutOfPlace, Damaged, "soi marker found out of place")                                                \
    M(EoiOutOfPlace, Damaged, "eoi marker found out of place")                                                \
    M(RstOutOfPlace, Damaged, "rst marker found out of place")                                                \
    M(UnknownMarker, Damaged, "unknown marker found: FF %2X")                                                 \
    M(HeaderIncomplete, Damaged, "header contains incomplete information")                                    \
    M(FrameIncomplete, Damaged, "header information is incomplete")                                           \
    /* ---- JPEG stream reading, Huffman decoding and encoding */                                            \
    M(UnexpectedEnd, Damaged, "unexpected end of data encountered")                                           \
    M(RstAbuse, Damaged, "Severe false use of RST markers (%i)")                                              \
    M(TableMissing, Damaged, "huffman table missing in scan%i")                                               \
    M(DecodeError, Damaged, "decode error in scan%i / mcu%i")                                                 \
    M(EncodeError, Damaged, "encode error in scan%i / mcu%i")                                                 \
    M(Inefficient, Unsupported, "reconstruction of inefficient coding not supported")                         \
    M(Padbits, Damaged, "inconsistent use of padbits")                                                        \
    M(Truncated, Damaged, "coded image data truncated / too short")                                           \
    M(Surplus, Damaged, "surplus data found after coded image data")                                          \
    /* ---- TVK format */                                                                                    \
    M(ZeroQuant, Unsupported, "quantization value 0 not supported: cmp%i, frq%i")                             \
    M(ValueRange, Damaged, "value out of range error: cmp%i, frq%i, val %i, max %i")                          \
    M(Damaged, Damaged, "compressed data is damaged or truncated")                                            \
    M(ModelParams, Unsupported, "unsupported model parameters: cmp%i, segment count %i, noise threshold %i")  \
    M(VersionMissing, Damaged, "unexpected end of file, version byte missing")                                \
    M(NewerVersion, Unsupported, "unknown header code, use newer version of %s")                              \
    M(Incompatible, Unsupported, "incompatible file, use %s v%i.%i")                                          \
    M(IntegrityMetadata, Argument, "integrity check not possible when discarding metadata")                   \
    M(IntegrityNotIdentical, Argument, "integrity check not possible: the file would not restore identically") \
    M(IntegrityNoJpeg, Argument, "integrity check not possible: the JPEG is not at hand")                     \
    M(IntegrityDamaged, Damaged, "damaged integrity tag")                                                     \
    M(IntegrityFailed, Damaged, "integrity check failed: the restored JPEG differs from the original")

enum class MessageCode : int32_t {
#define TARVIK_MESSAGE_CODE(name, kind, text) name,
    TARVIK_MESSAGES(TARVIK_MESSAGE_CODE)
#undef TARVIK_MESSAGE_CODE
};

namespace messages {

#define TARVIK_MESSAGE_TEXT(name, kind, text) inline constexpr char k##name[] = text;
TARVIK_MESSAGES(TARVIK_MESSAGE_TEXT)
#undef TARVIK_MESSAGE_TEXT

struct Entry {
    MessageCode code;
    MessageKind kind;
    const char* text;
};

inline constexpr Entry kTable[] = {
#define TARVIK_MESSAGE_ENTRY(name, kind, text) {MessageCode::name, MessageKind::kind, k##name},
    TARVIK_MESSAGES(TARVIK_MESSAGE_ENTRY)
#undef TARVIK_MESSAGE_ENTRY
};

inline constexpr int32_t kCount = static_cast<int32_t>(sizeof kTable / sizeof kTable[0]);

constexpr bool valid(MessageCode code) {
    return static_cast<int32_t>(code) >= 0 && static_cast<int32_t>(code) < kCount;
}
// The entry's text (a printf format where it carries arguments); "" for a
// number that is no code.
constexpr const char* text(MessageCode code) { return valid(code) ? kTable[static_cast<int32_t>(code)].text : ""; }
constexpr MessageKind kind(MessageCode code) {
    return valid(code) ? kTable[static_cast<int32_t>(code)].kind : MessageKind::None;
}
constexpr bool is_memory(MessageCode code) { return kind(code) == MessageKind::Memory; }

// ---- Arguments checked against the text when the code is known at compile time.
namespace detail {

template <class T>
constexpr char conversion_for() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_pointer_v<U> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>)
        return 's';
    else if constexpr (std::is_floating_point_v<U>)
        return 'f';
    else if constexpr (std::is_integral_v<U> && sizeof(U) <= sizeof(int))
        return 'i';
    else
        return '?';
}

// True when the conversions of format take, in order, the argument kinds
// listed in kinds ('i' an int or narrower, 's' a text, 'f' a double).
constexpr bool fits(const char* format, const char* kinds) {
    for (const char* f = format; *f; ++f) {
        if (*f != '%') continue;
        ++f;
        if (*f == '%') continue;
        while (*f == '.' || (*f >= '0' && *f <= '9')) ++f;
        const char want = *f == 's' ? 's' : *f == 'f' ? 'f' : (*f == 'i' || *f == 'd' || *f == 'X' || *f == 'x' || *f == 'u') ? 'i' : '!';
        if (*kinds != want) return false;
        ++kinds;
    }
    return *kinds == '\0';
}

}  // namespace detail

template <class... Args>
constexpr bool arguments_fit(MessageCode code) {
    constexpr char kinds[] = {detail::conversion_for<Args>()..., '\0'};
    return detail::fits(text(code), kinds);
}

}  // namespace messages
