// A JSON text read once into the parser's compact form, whose values are visited in place: a large
// result can be checked and printed without building a value tree of it.
#pragma once

#include "TalliskCLIKit/JSON/JSONWriter.h"
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simdjson::dom {
class parser;
}

namespace tallisk {

/// One value inside a JSONDocument; valid while its document lives.
class JSONElement {
public:
    /// Which of the six cases the value is; every number is the number case.
    TalliskAgentJSONValue::Kind kind() const noexcept;
    /// The text of a string value; empty for every other case.
    std::optional<std::string_view> stringValue() const noexcept;
    /// The value under `key` in an object value, the last one when the key repeats; empty when there is
    /// none or this is not an object.
    std::optional<JSONElement> member(std::string_view key) const noexcept;

    /// The value as a tree: the very tree TalliskAgentJSONValue::parse makes of the same text.
    TalliskAgentJSONValue toValue() const;
    /// Writes the bytes that toValue().writePrettyPrinted() writes, without building the tree, handing
    /// them to `sink` in pieces of about `pieceSize` bytes. A document's text is checked UTF-8 and its
    /// numbers finite when it is read, so only `sink` can throw.
    void writePrettyPrinted(const std::function<void(std::string_view)>& sink, std::size_t pieceSize = 1 << 16) const;
    /// The whole pretty text at once, as toValue().prettyPrinted() returns it.
    std::string prettyPrinted() const;
    /// Writes the value to `writer` as the tree's writer writes toValue(): keys sorted, the later of two
    /// equal keys kept. Only what the writer's sink throws is passed on.
    void write(JSONTextWriter& writer) const;

private:
    friend class JSONDocument;
    friend struct JSONElementAccess;

    // Elements come only from a document, so there is no element that points nowhere.
    JSONElement() = default;

    // The parser's element, kept as bytes so that its header stays out of this one.
    alignas(8) std::array<std::byte, 16> element_{};
};

/// What the calling thread keeps of the reader's memory between documents: the buffers of one document of
/// up to 256 KiB of text, so that a stream of small messages does not allocate for each.
class JSONReadingMemory {
public:
    /// Keeps the buffers of documents of up to `capacity` bytes as well, for a thread that reads large
    /// documents one after another; they are allocated once and filled again.
    static void keepUpTo(std::size_t capacity) noexcept;
    /// Frees kept buffers larger than the default at once; later ones are kept as keepUpTo said.
    static void giveBackLarge() noexcept;

    /// The string that the last text read in place was held in (JSONDocument::parse(std::string&&) keeps
    /// it), or an empty one: room for the next text to be read into, or for other text in the meantime.
    /// Its bytes are stale; its size is whatever it was left at.
    static std::string takeText() noexcept;
    /// Keeps `text` for takeText() when its capacity is within what the thread keeps; frees it otherwise.
    static void keepText(std::string&& text) noexcept;
};

/// A parsed JSON document, owning the parser's form of it.
class JSONDocument {
public:
    /// Reads one JSON document by the rules of TalliskAgentJSONValue::parse, with the same errors: the one
    /// reader of JSON text, whichever representation the values go on to;
    /// `text` is read in place when it has kJSONReadPadding spare capacity, and is emptied as soon as
    /// it has been read, whether or not the read failed.
    static JSONDocument parse(std::string&& text);
    /// As above, reading `text` in place when it has the spare capacity and leaving it as it is.
    static JSONDocument parse(const std::string& text);
    /// As above, copying `text` first.
    static JSONDocument parse(std::string_view text);
    /// As above; keeps a literal from being ambiguous between the others.
    static JSONDocument parse(const char* text) { return parse(std::string_view(text)); }

    JSONDocument(JSONDocument&&) noexcept;
    JSONDocument& operator=(JSONDocument&&) noexcept;
    ~JSONDocument();

    /// The document's top-level value.
    JSONElement root() const noexcept { return root_; }
    /// The size of the text it was read from, in bytes.
    std::size_t textSize() const noexcept { return textSize_; }

private:
    JSONDocument();

    std::unique_ptr<simdjson::dom::parser> parser_;
    JSONElement root_;
    std::size_t textSize_ = 0;
};

} // namespace tallisk
