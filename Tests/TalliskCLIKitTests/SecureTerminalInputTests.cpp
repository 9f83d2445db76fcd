// Reading the access key: one line from a redirected standard input, and a no-echo read on a terminal.
#include "TalliskCLIKit/CommandLine/SecureTerminalInput.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"

#include "PseudoTerminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace tallisk {
namespace {

// Puts a file with `input` on descriptor 0 and a file on descriptor 2 for the length of one read.
class RedirectedStandardStreams {
public:
    explicit RedirectedStandardStreams(const std::string& input) {
        std::FILE* in = std::tmpfile();
        std::FILE* err = std::tmpfile();
        std::fwrite(input.data(), 1, input.size(), in);
        std::fflush(in);
        ::lseek(::fileno(in), 0, SEEK_SET);
        savedIn_ = ::dup(0);
        savedErr_ = ::dup(2);
        ::dup2(::fileno(in), 0);
        ::dup2(::fileno(err), 2);
        in_ = in;
        err_ = err;
    }
    RedirectedStandardStreams(const RedirectedStandardStreams&) = delete;
    RedirectedStandardStreams& operator=(const RedirectedStandardStreams&) = delete;
    ~RedirectedStandardStreams() {
        ::dup2(savedIn_, 0);
        ::dup2(savedErr_, 2);
        ::close(savedIn_);
        ::close(savedErr_);
        std::fclose(in_);
        std::fclose(err_);
    }

    /// What is left of standard input after the read.
    std::string unreadInput() const { return readRest(0); }
    /// What was written to standard error.
    std::string writtenError() const {
        ::lseek(::fileno(err_), 0, SEEK_SET);
        return readRest(::fileno(err_));
    }

private:
    static std::string readRest(int fd) {
        std::string text;
        char buffer[256];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

    std::FILE* in_ = nullptr;
    std::FILE* err_ = nullptr;
    int savedIn_ = -1;
    int savedErr_ = -1;
};

TEST(SecureTerminalInputTest, ReadsOneLineOfRedirectedInputAfterPromptingOnStandardError) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> line;
        std::string unread;
    };
    const Case cases[] = {
        {"line feed", "tlk_key\n", "tlk_key", ""},
        {"carriage return and line feed", "tlk_key\r\n", "tlk_key", ""},
        {"last line without line feed", "tlk_key", "tlk_key", ""},
        {"only the first line is taken", "tlk_first\ntlk_second\n", "tlk_first", "tlk_second\n"},
        {"white space is kept", " \ttlk_key \n", " \ttlk_key ", ""},
        {"a lone carriage return is text", "tlk_a\rb\n", "tlk_a\rb", ""},
        {"one empty line", "\n", "", ""},
        {"malformed UTF-8 is replaced", "tlk_\xFF\xC3\n", "tlk_\xEF\xBF\xBD\xEF\xBF\xBD", ""},
        {"empty input", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> line;
        std::string unread, prompt;
        bool failedToRead = false;
        {
            RedirectedStandardStreams streams(c.input);
            try {
                line = SecureTerminalInput::readAccessKey("Key: ");
            } catch (const CLIError& error) {
                failedToRead = error == CLIError::unableToReadAccessKey();
            }
            unread = streams.unreadInput();
            prompt = streams.writtenError();
        }
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(failedToRead, !c.line.has_value());
        EXPECT_EQ(unread, c.unread);
        EXPECT_EQ(prompt, "Key: ");
    }
}

TEST(SecureTerminalInputTest, ReadsTheTerminalWithoutEchoAndWipesTheBuffer) {
    struct Case {
        const char* name;
        bool controllingTerminal;
        std::string typed;
        std::string expected;
    };
    const std::string longKey = "tlk_" + std::string(600, 'k');
    const Case cases[] = {
        {"typed key", true, "tlk_typed_on_the_terminal\r", "ok:tlk_typed_on_the_terminal"},
        {"white space kept, malformed UTF-8 replaced", true, " tlk_\xFF \r", "ok: tlk_\xEF\xBF\xBD "},
        {"at most 511 bytes", true, longKey + "\r", "ok:" + longKey.substr(0, 511)},
        {"no controlling terminal", false, "", "unableToReadAccessKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        test::TerminalRun run;
        run.controllingTerminal = c.controllingTerminal;
        run.waitFor = c.typed.empty() ? "" : "Key: ";
        run.typed = c.typed;
        run.child = [&]() -> int {
            ::close(report[0]);
            std::array<char, SecureTerminalInput::kBufferSize> buffer;
            buffer.fill('x');
            std::string outcome;
            try {
                outcome = "ok:" + SecureTerminalInput::readAccessKey("Key: ", buffer);
            } catch (const CLIError& error) {
                outcome = error == CLIError::unableToReadAccessKey() ? "unableToReadAccessKey" : error.what();
            }
            bool wiped = std::all_of(buffer.begin(), buffer.end(), [](char byte) { return byte == '\0'; });
            outcome = (wiped ? "wiped|" : "not wiped|") + outcome;
            return ::write(report[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size()) ? 0 : 1;
        };
        test::TerminalResult result = test::runOnTerminal(run);
        ::close(report[1]);
        std::string outcome;
        char chunk[1024];
        ssize_t got;
        while ((got = ::read(report[0], chunk, sizeof chunk)) > 0) {
            outcome.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(report[0]);

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(outcome, "wiped|" + c.expected);
        if (!c.typed.empty()) {
            EXPECT_EQ(result.transcript.find("tlk_"), std::string::npos) << result.transcript;
            EXPECT_NE(result.transcript.find("Key: "), std::string::npos) << result.transcript;
        }
    }
}

TEST(SecureTerminalInputTest, ReplacesMalformedUTF8WithReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    const std::string valid = "tlk_\xC3\xA9\xE2\x9C\x93\xF0\x9F\x94\x91";
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"valid text passes unchanged", valid, valid},
        {"stray continuation byte", "a\x80z", "a" + r + "z"},
        {"overlong form", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"truncated sequence before ASCII", "\xE2\x82z", r + "z"},
        {"truncated sequence at the end", "z\xF0\x9F\x94", "z" + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SecureTerminalInput::decodeUTF8(c.bytes), c.text);
    }
}

} // namespace
} // namespace tallisk
