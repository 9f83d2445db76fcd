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

/// Reusable room for reading documents one after another: the string the last text read in place was held
/// in, and the parser's buffers. Its owner hands it to each read (and to whatever fills the string in the
/// meantime); a read without one takes fresh memory and frees it with the document. One thread at a time.
class JSONReadingMemory {
public:
    /// Keeps the buffers of documents of up to `capacity` bytes of text (at least 256 KiB, so that a stream
    /// of small messages does not allocate for each); larger ones are freed with their document.
    explicit JSONReadingMemory(std::size_t capacity = 0) noexcept;
    JSONReadingMemory(const JSONReadingMemory&) = delete;
    JSONReadingMemory& operator=(const JSONReadingMemory&) = delete;
    ~JSONReadingMemory();

    /// Frees kept buffers larger than 256 KiB at once; later ones are kept as the capacity says.
    void giveBackLarge() noexcept;

    /// The string that the last text read in place was held in (JSONDocument::parse(std::string&&) keeps
    /// it), or an empty one: room for the next text to be read into, or for other text in the meantime.
    /// Its bytes are stale; its size is whatever it was left at.
    std::string takeText() noexcept;
    /// Keeps `text` for takeText() when its capacity is within what is kept; frees it otherwise.
    void keepText(std::string&& text) noexcept;

private:
    friend class JSONDocument;
    std::unique_ptr<simdjson::dom::parser> takeParser();
    void keepParser(std::unique_ptr<simdjson::dom::parser> parser) noexcept;

    std::size_t limit_;
    std::string text_;
    std::unique_ptr<simdjson::dom::parser> parser_;
};

/// A parsed JSON document, owning the parser's form of it.
class JSONDocument {
public:
    /// Reads one JSON document by the rules of TalliskAgentJSONValue::parse, with the same errors: the one
    /// reader of JSON text, whichever representation the values go on to;
    /// `text` is read in place when it has kJSONReadPadding spare capacity, and is emptied as soon as
    /// it has been read, whether or not the read failed. With `memory`, the parser's buffers come from it
    /// and go back to it with the document, which must not outlive it, and the emptied string's room goes to it.
    static JSONDocument parse(std::string&& text, JSONReadingMemory* memory = nullptr);
    /// As above, reading `text` in place when it has the spare capacity and leaving it as it is.
    static JSONDocument parse(const std::string& text, JSONReadingMemory* memory = nullptr);
    /// As above, copying `text` first.
    static JSONDocument parse(std::string_view text, JSONReadingMemory* memory = nullptr);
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
    explicit JSONDocument(JSONReadingMemory* memory);

    JSONReadingMemory* memory_;
    std::unique_ptr<simdjson::dom::parser> parser_;
    JSONElement root_;
    std::size_t textSize_ = 0;
};

} // namespace tallisk
