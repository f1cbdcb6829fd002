/*
 * Moves the codec's bytes between files, memory and the standard streams behind one DataStream,
 * whose constructor picks the backing object from medium and mode. Files go through a FILE,
 * outputs to memory or standard output through a ByteWriter, and their inputs through a
 * ByteReader. Standard input is collected into memory during construction, and standard output is
 * held back until the stream is destroyed. Buffers change owner on the way, which owns_data and
 * owns_source record so that each is freed once.
 */
#include "codec/frame/streams.h"

#include "codec/frame/codec.h"
#include "codec/frame/file_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr int32_t kDefaultCapacity = 65536;
constexpr int32_t kStdinChunk = 1048576;

// In text mode Windows would turn each 0x0A written into 0x0D 0x0A and take 0x1A as the end of
// input, which ruins binary data.
void set_binary_std_streams() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

// Reallocates a writer's buffer to capacity bytes. On failure the old buffer
// is freed and cleared and error is set, so that every later write is ignored.
bool resize_or_fail(uint8_t*& data, int64_t capacity, uint8_t& error) {
    // Sizes are kept in int32_t, so a capacity beyond INT32_MAX is treated like a failed
    // allocation.
    auto* grown = capacity > INT32_MAX
                      ? nullptr
                      : static_cast<uint8_t*>(std::realloc(data, static_cast<size_t>(capacity)));
    if (!grown) {
        // A failed realloc leaves the old block allocated, so it has to be freed here.
        std::free(data);
        data = nullptr;
        error = 1;
        return false;
    }
    data = grown;
    return true;
}

// Hands a writer's bytes to the caller, shrunk to exactly n; none when there
// are no bytes or the shrinking fails (the buffer is released either way).
uint8_t* hand_out(uint8_t*& data, int32_t n) {
    // realloc is not called with size 0, whose result differs between C libraries.
    uint8_t* exact = n > 0 ? static_cast<uint8_t*>(std::realloc(data, static_cast<size_t>(n))) : nullptr;
    if (!exact) std::free(data);
    data = exact;
    return exact;
}

}  // namespace

// ---------------------------------------------------------------- ByteWriter

ByteWriter::ByteWriter(int32_t initial_capacity) {
    capacity = initial_capacity < 1 ? kDefaultCapacity : initial_capacity;
    data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
    if (!data) error = 1;
}

ByteWriter::~ByteWriter() {
    if (owns_data) std::free(data);
}

bool ByteWriter::grow() {
    // The sum is made in 64 bits so that it cannot overflow before resize_or_fail checks it.
    // capacity changes only after success.
    if (!resize_or_fail(data, static_cast<int64_t>(capacity) + grow_step, error)) return false;
    capacity += grow_step;
    return true;
}

void ByteWriter::write_bytes(const void* p, int32_t n) {
    if (error) return;
    if (n < 1) return;
    // Grows in 64 KiB steps until the bytes fit below the 2-byte margin; the
    // steps are taken at once rather than one reallocation each.
    if (static_cast<int64_t>(size) + n >= static_cast<int64_t>(capacity) - 2) {
        int64_t need = static_cast<int64_t>(size) + n;
        // With capacity 65536, size 65000 and n 1000, need is 66000; that is not below 65534, so
        // cap becomes 131072 and one reallocation follows.
        int64_t cap = capacity;
        while (need >= cap - 2) cap += grow_step;
        if (!resize_or_fail(data, cap, error)) return;
        capacity = static_cast<int32_t>(cap);
    }
    std::memcpy(data + size, p, static_cast<size_t>(n));
    size += n;
}

uint8_t* ByteWriter::get_data() {
    if (error || !data) return nullptr;
    // After hand_out, data still points to the buffer the caller now owns, and the destructor must
    // not free it. If shrinking failed, data is null and nothing is left to free.
    owns_data = 0;
    return hand_out(data, size);
}

// ---------------------------------------------------------------- ByteReader

ByteReader::ByteReader(const uint8_t* buffer, int32_t n) : data(buffer), size(n) {
    // A null or empty buffer starts at its end with size 0, so reads return without touching data.
    if (!buffer || n <= 0) {
        eof = 1;
        size = buffer ? 0 : 0;
    }
}

// With 2 bytes left and n 4, this copies 2, sets eof and returns 2. Reading exactly the last 2
// leaves eof at 0 until a further read finds nothing.
int32_t ByteReader::read_bytes(void* dst, int32_t n) {
    if (n <= 0) return 0;
    int32_t left = size - pos;
    if (left < n) {
        if (left > 0) std::memcpy(dst, data + pos, static_cast<size_t>(left));
        pos = size;
        eof = 1;
        return left > 0 ? left : 0;
    }
    std::memcpy(dst, data + pos, static_cast<size_t>(n));
    pos += n;
    return n;
}

// ---------------------------------------------------------------- DataStream

DataStream::DataStream(const void* source_, int32_t medium_, int32_t size_, int32_t mode_)
    : source(source_), mode(mode_), medium(medium_), size(size_) {
    set_binary_std_streams();
    if (medium == FILE_MEDIUM) {
        // Cleared so that an ENOMEM found below comes from this open and not from an earlier call.
        errno = 0;
        if (source && mode == READ) {
            file = tv_fopen(static_cast<const char*>(source), "rb");
            no_memory = !file && errno == ENOMEM;
        } else if (source && mode == WRITE) {
            output = new (std::nothrow) OutputFile;
            // file is only borrowed here: the OutputFile owns the stream and closes it.
            if (output && output->open(static_cast<const char*>(source))) file = output->stream();
            no_memory = !output || (!file && errno == ENOMEM);
        }
    } else if (medium == MEMORY || medium == STANDARD) {
        if (mode == WRITE) {
            // For an output, size is just the initial capacity; below 1 it selects the default.
            writer = new ByteWriter(size);
        } else if (mode == READ) {
            if (medium == STANDARD) {
                ByteWriter all(0);
                auto* chunk = static_cast<uint8_t*>(std::calloc(kStdinChunk, 1));
                if (chunk) {
                    // A broken JPEG stream is read up to its first bad
                    // marker: the reader refuses those bytes as it would
                    // the whole stream.
                    JpegReadWatch watch;
                    size_t got;
                    while ((got = std::fread(chunk, 1, kStdinChunk, stdin)) > 0) {
                        all.write_bytes(chunk, static_cast<int32_t>(got));
                        // Stops before the end of the input once the watch refuses the bytes; the
                        // chunk just read has already been kept.
                        if (!watch.feed(chunk, got)) break;
                    }
                    std::free(chunk);
                } else {
                    all.error = 1;
                }
                int32_t n = all.error ? 0 : all.get_size();
                // get_data passes the buffer out of the local writer, so it outlives this block.
                // owns_source then makes the destructor free it.
                source = all.error ? nullptr : all.get_data();
                size = source ? n : 0;
                // Input that was read but could not be kept is not an empty input.
                no_memory = all.error || (n > 0 && !source);
                owns_source = 1;
            }
            // The reader points straight into source without copying, so a caller's memory buffer
            // must outlive the stream.
            reader = new ByteReader(static_cast<const uint8_t*>(source), size);
        }
    }
}

DataStream::~DataStream() {
    if (medium == FILE_MEDIUM) {
        // An output closes its own FILE, so calling fclose on file as well would close it twice.
        if (output)
            delete output;  // closes and removes an uncommitted output
        else if (file)
            std::fclose(file);
        return;
    }
    if (medium != MEMORY && medium != STANDARD) return;
    if (mode == WRITE) {
        // The collected bytes reach stdout only here, and none are written after an allocation
        // failure.
        if (medium == STANDARD && writer && !writer->error) {
            int32_t n = writer->get_size();
            uint8_t* bytes = writer->get_data();
            if (bytes) {
                std::fwrite(bytes, 1, static_cast<size_t>(n), stdout);
                std::fflush(stdout);
                std::free(bytes);
            }
        }
        // Frees the buffer too, unless get_buffer has already handed it to the caller.
        delete writer;
    } else if (mode == READ) {
        if (owns_source) std::free(const_cast<void*>(source));
        delete reader;
    }
}

bool DataStream::has_error() const {
    // Tested first because a failed read of standard input still leaves a reader, over an empty
    // buffer, that would pass the last test.
    if (no_memory) return true;
    if (medium != FILE_MEDIUM && medium != MEMORY && medium != STANDARD) return true;
    if (mode != READ && mode != WRITE) return true;
    if (medium == FILE_MEDIUM) return !file || std::ferror(file);
    if (mode == WRITE) return !writer || writer->error;
    return !reader;
}

OutputStatus DataStream::commit_output(const char* attributes_from, bool replace) {
    if (medium != FILE_MEDIUM || mode != WRITE) return OUTPUT_OK;
    if (!output || !file) return OUTPUT_OPEN_FAILED;
    // commit closes the stream, so the pointer is dropped first; reads, writes and position
    // queries then return 0 instead of using a closed FILE. The OutputFile itself stays until the
    // destructor.
    file = nullptr;
    return output->commit(attributes_from, replace);
}

int32_t DataStream::read(void* dst, int32_t item_size, int32_t count) {
    if (item_size <= 0 || count <= 0) return 0;
    if (medium == FILE_MEDIUM) {
        if (!file) return 0;
        return static_cast<int32_t>(
            std::fread(dst, static_cast<size_t>(item_size), static_cast<size_t>(count), file));
    }
    if (!reader) return 0;
    // Counts whole items only: with 10 bytes left, 3 items of 4 bytes give 2, although the
    // position moves past all 10.
    return reader->read_bytes(dst, item_size * count) / item_size;
}

int32_t DataStream::write(const void* src, int32_t item_size, int32_t count) {
    if (item_size <= 0 || count <= 0) return 0;
    if (medium == FILE_MEDIUM) {
        if (!file) return 0;
        return static_cast<int32_t>(
            std::fwrite(src, static_cast<size_t>(item_size), static_cast<size_t>(count), file));
    }
    if (!writer) return 0;
    writer->write_bytes(src, item_size * count);
    return writer->error ? 0 : item_size * count;
}

int32_t DataStream::get_position() const {
    if (medium == FILE_MEDIUM) return file ? static_cast<int32_t>(std::ftell(file)) : 0;
    if (mode == WRITE) return writer ? writer->get_size() : 0;
    return reader ? reader->pos : 0;
}

int32_t DataStream::get_size() {
    // For an output the size is the position reached so far.
    if (mode == WRITE) return get_position();
    if (medium != FILE_MEDIUM) return reader ? reader->size : 0;
    if (!file) return 0;
    // The position is saved and restored around the seek to the end, so asking for the size does
    // not disturb reading.
    long here = std::ftell(file);
    std::fseek(file, 0, SEEK_END);
    long end = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    return static_cast<int32_t>(end);
}

uint8_t* DataStream::get_buffer() {
    // Standard output gives no buffer, since the destructor still has to print it.
    if (medium != MEMORY) return nullptr;
    if (mode == READ) return static_cast<uint8_t*>(const_cast<void*>(source));
    // The caller must release the written bytes with free(), while in read mode the pointer is the
    // caller's own source.
    return writer ? writer->get_data() : nullptr;
}
