// MCP messages read without being turned into trees: a line is checked once, each message's envelope is read
// from it, and a method reads from its parameters what it needs, when it needs it. The memory a message takes
// therefore grows with its text, not with the number of values in it.
#pragma once

#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/MCP/MCPValue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

class MCPMessageReader;

/// One value of a checked message, as the client wrote it. Nothing is converted until asked for; the text
/// it views (the message line) must outlive it.
class MCPRawJSON {
public:
    /// `text` must be one valid JSON value, without white space around it.
    MCPRawJSON(std::string_view text, const MCPMessageReader* reader) noexcept : text_(text), reader_(reader) {}

    std::string_view text() const noexcept { return text_; }
    bool isNull() const noexcept { return text_.front() == 'n'; }
    bool isObject() const noexcept { return text_.front() == '{'; }
    bool isString() const noexcept { return text_.front() == '"'; }

    /// The member `key` of an object (the later of two with the same key, as everywhere else); empty when this
    /// is no object or has no such member.
    std::optional<MCPRawJSON> find(std::string_view key) const;
    /// The text of a string; empty for every other value.
    std::optional<std::string> stringValue() const;
    /// The value when it is a string, number, boolean or null; null for an object or array, which are never
    /// turned into trees here.
    MCPValue scalar() const;

    /// An object written as the app's requests hold their arguments: compact, members in ascending byte order
    /// of their keys, the later of two equal keys only, every number its nearest double. Written from the text
    /// in one pass, without a tree. `holdsDataURL` tells whether some string in it is a data URL (binary data,
    /// which the app's tools do not take).
    std::string requestArguments(bool& holdsDataURL) const;

private:
    std::string_view text_;
    const MCPMessageReader* reader_;
};

/// One message of a line: the members that say what it is, and its parameters as text.
struct MCPIncomingMessage {
    /// An object with whichever of "jsonrpc", "method" and "id" the message has (values that are objects or
    /// arrays become null: they can be neither a method, a version nor an id), and "result" and "error" as null
    /// when present; null itself when the message is no object.
    MCPValue envelope;
    std::optional<MCPRawJSON> params;
};

/// Checks lines and reads their messages, with reusable room for it. One thread at a time.
class MCPMessageReader {
public:
    MCPMessageReader();
    MCPMessageReader(const MCPMessageReader&) = delete;
    MCPMessageReader& operator=(const MCPMessageReader&) = delete;
    ~MCPMessageReader();

    /// Checks that `line` holds one JSON text, by the rules of JSONDocument::parse (throws JSONReadError, or
    /// std::bad_alloc when the room cannot be had). Afterwards `isBatch` and the messages may be read.
    /// `line` must stay unchanged while anything read from it is in use.
    void check(const std::string& line);
    /// Whether the checked line is an array (a batch).
    bool isBatch() const noexcept { return text_.front() == '['; }
    /// The message of the checked line.
    MCPIncomingMessage message() const { return messageOf(text_); }
    /// Calls `visit` with each element of a checked batch in order, while it returns true; whether it saw all.
    /// The elements are read anew on each call, so that none is held longer than its visit.
    bool forEachElement(const std::function<bool(const MCPIncomingMessage&)>& visit) const;
    /// Lets the room taken for a large line go once its messages are handled.
    void giveBackLarge() noexcept;

private:
    friend class MCPRawJSON;
    struct Parser;

    MCPIncomingMessage messageOf(std::string_view text) const;
    std::size_t paddedLength(std::string_view text) const noexcept;
    MCPValue scalar(std::string_view text) const;

    std::unique_ptr<Parser> parser_;
    // A copy of a line whose string has no room for the parser's padding.
    std::string padded_;
    std::string_view text_;
    const char* lineStart_ = nullptr;
    const char* bufferEnd_ = nullptr;
    // Where the objects whose keys are out of order or repeated begin, from the line's start, ascending.
    std::vector<std::uint32_t> unsortedObjects_;
    // For the few scalars converted with the DOM reader's rules.
    mutable JSONReadingMemory scalars_;
};

} // namespace tallisk
