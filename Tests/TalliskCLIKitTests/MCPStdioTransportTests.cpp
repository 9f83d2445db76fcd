// Tests of the MCP line framing that the server tests cannot see: what the transport keeps between messages.
#include "MCP/MCPStdioTransport.h"

#include "Sanitizers.h"
#include "TalliskCLIKit/JSON/JSONWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tallisk {
namespace {

using test::kSanitized;

// Runs `write` with the write end `fd` of a pipe on a thread of its own, then closes `fd` however the writing
// went (an assertion failing in `write` returns from it early), so the reader sees the end of input instead of
// waiting for ever. Joins the thread when destroyed.
class PipeWriter {
public:
    PipeWriter(int fd, std::function<void(int)> write)
        : thread_([fd, write = std::move(write)] {
              write(fd);
              ::close(fd);
          }) {}
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;
    ~PipeWriter() { thread_.join(); }

private:
    std::thread thread_;
};

void writeWhole(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(count, 0);
        done += static_cast<std::size_t>(count);
    }
}

TEST(MCPStdioTransportTest, GivesBackTheMemoryOfALongMessageOnceItIsHandled) {
#if defined(__GLIBC__)
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers' allocator keeps no count of its own";
    }
    // Bytes the C library has handed out and not had back: both heap and separately mapped blocks.
    auto bytesInUse = [] {
        struct mallinfo2 info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    const std::string longLine = std::string(std::size_t{16} << 20, 'x') + "\n{}\n";
    std::optional<MCPStdioTransport> transport;
    transport.emplace(input[0], output[1]);
    const std::size_t before = bytesInUse();
    {
        const PipeWriter writer(input[1], [&longLine](int fd) { writeWhole(fd, longLine); });
        {
            std::optional<std::string> message = transport->receive();
            ASSERT_TRUE(message);
            EXPECT_EQ(message->size(), longLine.size() - 4);
            EXPECT_GE(message->capacity(), message->size() + MCPStdioTransport::kMessagePadding);
        }
        EXPECT_EQ(transport->receive(), "{}");
    }
    // What stays is the retained buffer and the answer buffer, not megabytes.
    EXPECT_LT(bytesInUse(), before + (std::size_t{1} << 20));
    transport.reset();
    for (int fd : {input[0], output[0], output[1]}) {
        ::close(fd);
    }
#else
    GTEST_SKIP() << "counts the C library's allocations, which only glibc reports";
#endif
}

// Twice the limit in one line, then a message: the long line comes back empty and marked, the next one whole,
// and the transport never holds much more than the limit meanwhile.
TEST(MCPStdioTransportTest, ThrowsAwayALineOverTheLimitAsItArrives) {
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    std::optional<MCPStdioTransport> transport;
    transport.emplace(input[0], output[1]);
#if defined(__GLIBC__)
    const bool counting = !kSanitized;
    auto bytesInUse = [] {
        struct mallinfo2 info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };
#else
    const bool counting = false;
    auto bytesInUse = [] { return std::size_t{0}; };
#endif
    const std::size_t before = bytesInUse();
    std::size_t most = 0;
    {
        const PipeWriter writer(input[1], [&](int fd) {
            const std::string block(std::size_t{1} << 20, 'x');
            for (std::size_t written = 0; written < 2 * MCPStdioTransport::kMessageLimit; written += block.size()) {
                writeWhole(fd, block);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
                most = std::max(most, bytesInUse());
            }
            writeWhole(fd, "\n{}\n");
        });
        std::optional<std::string> cut = transport->receive();
        ASSERT_TRUE(cut);
        EXPECT_EQ(*cut, "");
        EXPECT_TRUE(transport->lastMessageTooLong());
        EXPECT_EQ(transport->receive(), "{}");
        EXPECT_FALSE(transport->lastMessageTooLong());
    }
    if (counting) {
        EXPECT_LT(most, before + MCPStdioTransport::kMessageLimit + (std::size_t{8} << 20));
    }
    transport.reset();
    for (int fd : {input[0], output[0], output[1]}) {
        ::close(fd);
    }
}

// A streamed answer that breaks off after its first bytes, for whatever reason, ends the session as a failed
// write does: the walk that makes it stops, and nothing more is read, not even a message already waiting.
TEST(MCPStdioTransportTest, AStreamedAnswerThatBreaksOffEndsTheSession) {
    struct Case {
        const char* name;
        // Thrown by the walk once its first piece is out; nothing when the client goes away instead.
        std::function<void()> fail;
        int error;
    };
    const Case cases[] = {
        {"memory ran out", [] { throw std::bad_alloc(); }, ENOMEM},
        {"the walk failed", [] { throw std::runtime_error("no more"); }, EIO},
        {"the client went away", nullptr, EPIPE},
    };
    constexpr int kElements = 1'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeSignalHeldBack pipeSignalHeldBack;
        int input[2];
        int output[2];
        ASSERT_EQ(::pipe(input), 0);
        ASSERT_EQ(::pipe(output), 0);
        const std::string waiting = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
        ASSERT_EQ(::write(input[1], waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
        std::optional<std::thread> drain;
        if (c.fail) {
            drain.emplace([reader = output[0]] {
                char chunk[65536];
                while (::read(reader, chunk, sizeof chunk) > 0) {
                }
            });
        } else {
            ::close(output[0]);
        }
        int walked = 0;
        const MCPValue message = MCPValue::streamedJSON([&](JSONTextWriter& writer) {
            writer.beginArray();
            for (; walked < kElements; ++walked) {
                writer.integer(walked);
                if (c.fail && walked == kElements / 2) {
                    c.fail();
                }
            }
            writer.endArray();
        });
        {
            MCPStdioTransport transport(input[0], output[1]);
            EXPECT_NO_THROW(transport.send(message));
            EXPECT_EQ(transport.outputFailure(), c.error);
            EXPECT_LT(walked, kElements) << "the walk went on";
            EXPECT_EQ(transport.receive(), std::nullopt);
        }
        ::close(output[1]);
        if (drain) {
            drain->join();
            ::close(output[0]);
        }
        ::close(input[0]);
        ::close(input[1]);
    }
}

} // namespace
} // namespace tallisk
