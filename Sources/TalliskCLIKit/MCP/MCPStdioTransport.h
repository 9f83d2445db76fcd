// Line framing of MCP messages on two borrowed descriptors: one message per line in, whole lines out.
#pragma once

#include "TalliskCLIKit/MCP/MCPValue.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tallisk {

/// Holds SIGPIPE back in the calling thread, and so in the threads it starts meanwhile, until destroyed: a
/// write to a client that has gone away then fails with EPIPE instead of ending the process. A signal that
/// arrived meanwhile is taken off before the old mask is put back. Destroy it on the thread that made it.
class PipeSignalHeldBack {
public:
    PipeSignalHeldBack();
    PipeSignalHeldBack(const PipeSignalHeldBack&) = delete;
    PipeSignalHeldBack& operator=(const PipeSignalHeldBack&) = delete;
    ~PipeSignalHeldBack();

private:
    sigset_t pipeSignal_;
    sigset_t previous_;
};

/// Reads messages ended by line feeds from one descriptor and writes messages, each with its line feed,
/// whole to another. The descriptors are left as they are (their flags belong to whoever shares them): input
/// is awaited with poll() before each read, and output is written blocking by the thread that sends.
class MCPStdioTransport {
public:
    /// Spare capacity that `receive` leaves after each message, so that a JSON reader can use it in place.
    static constexpr std::size_t kMessagePadding = 64;
    /// The most that one read takes from the input.
    static constexpr std::size_t kReadChunkSize = 4096;
    /// The most answer text held back for one write.
    static constexpr std::size_t kHeldBackLimit = 65536;
    /// The size of the pieces in which a streamed message is written.
    static constexpr std::size_t kStreamPieceSize = 65536;
    /// The most input buffer kept between messages: a longer message takes the buffer it was read into
    /// along, so that the memory it needed goes when the message does.
    static constexpr std::size_t kRetainedCapacity = 65536;
    /// The longest message read: twice the 64 MiB of parameters a client may send, which leaves room for the
    /// envelope and for escapes that double a text. Bytes of a longer line are thrown away as they arrive.
    static constexpr std::size_t kMessageLimit = std::size_t{128} << 20;

    /// Borrows `input` and `output`; throws std::system_error when the transport's own wake-up pipe cannot
    /// be made.
    MCPStdioTransport(int input, int output);
    MCPStdioTransport(const MCPStdioTransport&) = delete;
    MCPStdioTransport& operator=(const MCPStdioTransport&) = delete;
    ~MCPStdioTransport();

    /// Waits for the next non-empty message and returns it without its line feed, with at least
    /// kMessagePadding bytes of spare capacity; nothing once input has ended or cannot be read (bytes after
    /// the last line feed are then dropped), or once output has failed. A line longer than kMessageLimit is
    /// returned empty, with `lastMessageTooLong()` true. One reader at a time.
    std::optional<std::string> receive();

    /// Whether the message `receive` returned last was a line over kMessageLimit, read and thrown away.
    bool lastMessageTooLong() const noexcept { return lastMessageTooLong_; }

    /// Writes `message` and a line feed, whole, after any message being written by another thread. Once the
    /// output is closed or a write has failed, messages are dropped; a failed write also ends `receive`, and
    /// `outputFailure` tells why. Call it on threads that hold SIGPIPE back (PipeSignalHeldBack), or the
    /// client's going away ends the process.
    /// Answers sent by the reading thread while more messages are already read wait for the end of that
    /// burst (or for a later answer) and go out in one write: pipelined requests cost few system calls.
    /// Nothing waits past the reading thread's next wait for input.
    void send(std::string message);

    /// Writes `message` as compact JSON and a line feed, as above. A message that holds streamed JSON is
    /// written as it is made, in pieces through one buffer kept for the next such message, without being held
    /// whole; other answers wait for its end. Throws JSONWriteError, with nothing written, when the message
    /// cannot be written as JSON. A failure of any kind after part of a streamed message is out fails the output
    /// as a failed write does (ENOMEM when memory ran out, EIO for a failure other than a write's).
    void send(const MCPValue& message);

    /// Writes the answers held back for the current burst now: before the reading thread does something
    /// that may take long.
    void flush();

    /// Drops every later message; a message being written is finished.
    void closeOutput() noexcept;

    /// The error of the first write that failed (EPIPE when the client has gone away), or 0.
    int outputFailure() const noexcept { return outputFailure_.load(); }

private:
    int input_;
    int output_;
    // Written to when output fails, so that a reader waiting for input learns that it is time to stop.
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    std::string buffer_;
    std::size_t messageStart_ = 0;
    std::size_t scanned_ = 0;
    bool inputEnded_ = false;
    bool discarding_ = false;
    bool lastMessageTooLong_ = false;

    // Waits until input can be read; false when it never will be or output has failed.
    bool waitForInput();
    // Appends one read to the buffer, or throws away what is read past kMessageLimit.
    void readMore();

    // Writes what is held back; the write lock must be held.
    void writeHeldBack();
    // Writes `bytes` whole; the write lock must be held.
    void writeWhole(std::string_view bytes);
    // Closes the output for good, records why and wakes the reader.
    void failOutput(int error) noexcept;
    // The message between `start` and the line feed at `lineFeed`, taking the buffer along; only for the
    // reading thread.
    std::string takeLongMessage(std::size_t start, std::size_t lineFeed);
    // Whether a whole message is already read and waiting; only for the reading thread.
    bool messageWaiting() const;

    std::mutex writeMutex_;
    std::atomic<bool> outputClosed_{false};
    std::atomic<int> outputFailure_{0};
    std::string heldBack_;
    // The buffer streamed messages are written through, kept from one to the next.
    std::string streamBuffer_;
    std::atomic<std::thread::id> reader_{};
};

} // namespace tallisk
