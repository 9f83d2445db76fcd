// Line framing of MCP messages on borrowed descriptors, woken by poll() rather than by a timer.
#include "MCP/MCPStdioTransport.h"

#include "Platform/POSIX/FileWriting.h"
#include "TalliskCLIKit/JSON/JSONWriter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tallisk {
namespace {

// The wake-up pipe is ours alone, so its flags are ours to set: both ends close on exec and never block.
void makeWakePipe(int& readEnd, int& writeEnd) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "Could not make a pipe");
    }
    for (int fd : fds) {
        int flags = ::fcntl(fd, F_GETFL);
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            int error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            throw std::system_error(error, std::generic_category(), "Could not make a pipe");
        }
    }
    readEnd = fds[0];
    writeEnd = fds[1];
}

enum class Readiness { input, wake, never };

#if defined(__APPLE__)
// macOS's poll() does not serve terminals (it answers POLLNVAL at once); select() does.
Readiness selectInput(int input, int wake) {
    if (input >= FD_SETSIZE || wake >= FD_SETSIZE) {
        return Readiness::never;
    }
    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(input, &ready);
        FD_SET(wake, &ready);
        int count = ::select(std::max(input, wake) + 1, &ready, nullptr, nullptr, nullptr);
        if (count > 0) {
            return FD_ISSET(wake, &ready) ? Readiness::wake : Readiness::input;
        }
        if (count < 0 && errno != EINTR) {
            return Readiness::never;
        }
    }
}
#endif

// Waits until `input` can be read (or has ended) or `wake` has been written to.
Readiness awaitInput(int input, int wake) {
#if defined(__APPLE__)
    if (::isatty(input) != 0) {
        return selectInput(input, wake);
    }
#endif
    std::array<pollfd, 2> entries{pollfd{input, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(entries.data(), entries.size(), -1);
        if (ready > 0) {
            if (entries[1].revents != 0) {
                return Readiness::wake;
            }
            return (entries[0].revents & POLLNVAL) == 0 ? Readiness::input : Readiness::never;
        }
        if (ready < 0 && errno != EINTR) {
            return Readiness::never;
        }
    }
}

} // namespace

PipeSignalHeldBack::PipeSignalHeldBack() {
    sigemptyset(&pipeSignal_);
    sigaddset(&pipeSignal_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_);
}

PipeSignalHeldBack::~PipeSignalHeldBack() {
    if (!sigismember(&previous_, SIGPIPE)) {
        sigset_t pending;
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            int taken = 0;
            ::sigwait(&pipeSignal_, &taken);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

MCPStdioTransport::MCPStdioTransport(int input, int output) : input_(input), output_(output) {
    makeWakePipe(wakeRead_, wakeWrite_);
}

MCPStdioTransport::~MCPStdioTransport() {
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

std::optional<std::string> MCPStdioTransport::receive() {
    reader_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    lastMessageTooLong_ = false;
    for (;;) {
        if (outputFailure_.load() != 0) {
            // Messages already read are dropped with the rest: none of their answers could reach the client.
            return std::nullopt;
        }
        std::size_t lineFeed = buffer_.find('\n', scanned_);
        if (lineFeed != std::string::npos && discarding_) {
            // The end of a line too long to keep: what was read of it is gone already.
            discarding_ = false;
            messageStart_ = lineFeed + 1;
            scanned_ = messageStart_;
            lastMessageTooLong_ = true;
            return std::string();
        }
        if (lineFeed != std::string::npos) {
            std::size_t start = messageStart_;
            messageStart_ = lineFeed + 1;
            scanned_ = messageStart_;
            if (lineFeed == start) {
                continue;
            }
            if (lineFeed - start > kRetainedCapacity) {
                return takeLongMessage(start, lineFeed);
            }
            std::string message;
            message.reserve(lineFeed - start + kMessagePadding);
            message.assign(buffer_, start, lineFeed - start);
            return message;
        }
        scanned_ = buffer_.size();
        // The burst is answered: what was held back goes out before waiting for more.
        flush();
        if (inputEnded_) {
            return std::nullopt;
        }
        if (messageStart_ > 0) {
            buffer_.erase(0, messageStart_);
            scanned_ -= messageStart_;
            messageStart_ = 0;
        }

        if (outputFailure_.load() != 0 || !waitForInput()) {
            inputEnded_ = true;
            continue;
        }
        readMore();
    }
}

bool MCPStdioTransport::waitForInput() {
    // Nothing is read once output has failed: the session ends as it would at the end of input.
    return outputFailure_.load() == 0 && awaitInput(input_, wakeRead_) == Readiness::input;
}

void MCPStdioTransport::readMore() {
    std::array<char, kReadChunkSize> chunk;
    ssize_t count = ::read(input_, chunk.data(), chunk.size());
    if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        inputEnded_ = true;
        return;
    }
    if (count < 0) {
        return;
    }
    const std::string_view read(chunk.data(), static_cast<std::size_t>(count));
    const std::size_t lineFeed = read.find('\n');
    if (discarding_) {
        if (lineFeed != std::string_view::npos) {
            buffer_.append(read);
        }
        return;
    }
    // The buffer holds the start of one message only: the messages before it were taken and erased.
    const std::size_t lineLength = buffer_.size() - messageStart_ + std::min(lineFeed, read.size());
    if (lineLength > kMessageLimit) {
        // The line is too long to keep: what was read of it goes now, and the rest as it comes, so that no
        // line takes more memory than the limit. What follows its end, if this read holds it, stays.
        buffer_.clear();
        buffer_.shrink_to_fit();
        buffer_.reserve(kRetainedCapacity);
        messageStart_ = 0;
        scanned_ = 0;
        discarding_ = true;
        if (lineFeed != std::string_view::npos) {
            buffer_.append(read);
        }
        return;
    }
    if (buffer_.size() + read.size() > buffer_.capacity()) {
        // Doubling past the limit would reserve up to twice what any message may hold.
        buffer_.reserve(std::max(buffer_.size() + read.size(),
                                 std::min(buffer_.capacity() * 2, kMessageLimit + kReadChunkSize)));
    }
    buffer_.append(read);
}

std::string MCPStdioTransport::takeLongMessage(std::size_t start, std::size_t lineFeed) {
    // The buffer becomes the message instead of being copied into one, which would need the memory twice.
    // What follows the message (less than one read) starts a fresh buffer of the retained size.
    std::string rest;
    rest.reserve(kRetainedCapacity);
    rest.append(buffer_, messageStart_);
    std::string message = std::exchange(buffer_, std::move(rest));
    message.resize(lineFeed);
    message.erase(0, start);
    if (message.capacity() - message.size() < kMessagePadding) {
        message.reserve(message.size() + kMessagePadding);
    }
    messageStart_ = 0;
    scanned_ = 0;
    return message;
}

bool MCPStdioTransport::messageWaiting() const {
    return buffer_.find('\n', messageStart_) != std::string::npos;
}

void MCPStdioTransport::send(std::string message) {
    message.push_back('\n');
    // Only the reading thread looks at what is read; for it, more read messages mean more answers soon.
    const bool burst = reader_.load(std::memory_order_relaxed) == std::this_thread::get_id() && messageWaiting();
    std::lock_guard lock(writeMutex_);
    if (outputClosed_.load()) {
        return;
    }
    if (burst && heldBack_.size() + message.size() <= kHeldBackLimit) {
        heldBack_.append(message);
        return;
    }
    if (heldBack_.empty()) {
        writeWhole(message);
        return;
    }
    heldBack_.append(message);
    writeHeldBack();
}

void MCPStdioTransport::send(const MCPValue& message) {
    if (!message.holdsStreamedJSON()) {
        send(message.compactJSON());
        return;
    }
    std::lock_guard lock(writeMutex_);
    if (outputClosed_.load()) {
        return;
    }
    writeHeldBack();
    bool started = false;
    // Stops the walk that makes the message once nothing more of it can reach the client.
    struct OutputStopped {};
    const std::function<void(std::string_view)> toOutput = [this, &started](std::string_view piece) {
        started = true;
        if (outputClosed_.load()) {
            throw OutputStopped();
        }
        writeWhole(piece);
    };
    try {
        JSONTextWriter writer(toOutput, kStreamPieceSize, JSONStyle::compact, streamBuffer_);
        message.write(writer);
        writer.finish();
    } catch (const OutputStopped&) {
        return;
    } catch (const std::system_error& error) {
        if (!started) {
            throw;
        }
        failOutput(error.code().value());
        return;
    } catch (const std::bad_alloc&) {
        if (!started) {
            throw;
        }
        failOutput(ENOMEM);
        return;
    } catch (...) {
        if (!started) {
            throw;
        }
        // Part of the line is out and its end can never follow: no later line could be read as a message, so
        // the session ends as it does when a write fails.
        failOutput(EIO);
        return;
    }
    if (!outputClosed_.load()) {
        writeWhole("\n");
    }
}

void MCPStdioTransport::flush() {
    std::lock_guard lock(writeMutex_);
    writeHeldBack();
}

void MCPStdioTransport::writeHeldBack() {
    if (heldBack_.empty()) {
        return;
    }
    if (!outputClosed_.load()) {
        writeWhole(heldBack_);
    }
    heldBack_.clear();
    if (heldBack_.capacity() > kHeldBackLimit) {
        heldBack_.shrink_to_fit();
    }
}

void MCPStdioTransport::writeWhole(std::string_view bytes) {
    try {
        platform::writeAll(output_, bytes);
    } catch (const std::system_error& error) {
        failOutput(error.code().value());
    }
}

void MCPStdioTransport::failOutput(int error) noexcept {
    // No later message could reach the client either: the session ends, and the reader is woken to end it.
    outputClosed_ = true;
    int expected = 0;
    outputFailure_.compare_exchange_strong(expected, error);
    static constexpr char kWake = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakeWrite_, &kWake, 1);
}

void MCPStdioTransport::closeOutput() noexcept { outputClosed_ = true; }

} // namespace tallisk
