// Prints a JSON file sorted and pretty, either as `tallisk call` prints a result (the file read as the bridge
// reads an answer, the document read in place and printed from it) or by a plain printer over simdjson's DOM
// with std::to_chars for numbers: the yardstick that `call` is measured against with callgrind.
// Usage: print-yardstick tallisk|simdjson FILE > printed.json
#include "Platform/POSIX/FileReading.h"
#include "Platform/POSIX/FileWriting.h"
#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kPieceSize = 1 << 18;

// Everything printed goes out in pieces of kPieceSize, as `call` writes them.
class Output {
public:
    Output() { text_.reserve(2 * kPieceSize); }
    ~Output() { tallisk::platform::writeAll(1, text_); }
    std::string& text() { return text_; }
    void handOnIfFull() {
        if (text_.size() >= kPieceSize) {
            tallisk::platform::writeAll(1, text_);
            text_.clear();
        }
    }

private:
    std::string text_;
};

void printLikeCall(const std::string& path) {
    std::string text = tallisk::platform::readWholeFile(path, tallisk::kJSONReadPadding, std::size_t{1} << 30);
    const tallisk::JSONDocument document = tallisk::JSONDocument::parse(std::move(text));
    Output output;
    document.root().writePrettyPrinted(
        [&output](std::string_view piece) {
            output.text().append(piece);
            output.handOnIfFull();
        },
        kPieceSize);
    output.text().push_back('\n');
}

// The plain printer: a member list sorted by key for each object, a byte at a time through the escapes.
class PlainPrinter {
public:
    explicit PlainPrinter(Output& output) : output_(output), out_(output.text()) {}

    void print(simdjson::dom::element element, std::size_t depth) {
        switch (element.type()) {
        case simdjson::dom::element_type::OBJECT: {
            // One list of members for each depth, kept for the next object there; sorted by key, then by place,
            // so that the last of equal keys is found after the others.
            if (members_.size() <= depth) {
                members_.resize(depth + 1);
            }
            std::vector<Member>& members = members_[depth];
            members.clear();
            for (const auto member : simdjson::dom::object(element)) {
                members.push_back({member.key, members.size(), member.value});
            }
            std::sort(members.begin(), members.end(), [](const Member& left, const Member& right) {
                return left.key != right.key ? left.key < right.key : left.place < right.place;
            });
            out_ += '{';
            bool first = true;
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
                    continue;
                }
                out_ += first ? "\n" : ",\n";
                out_.append(2 * (depth + 1), ' ');
                string(members[i].key);
                out_ += " : ";
                print(members[i].value, depth + 1);
                first = false;
            }
            close('}', depth, first);
            break;
        }
        case simdjson::dom::element_type::ARRAY: {
            out_ += '[';
            bool first = true;
            for (const auto value : simdjson::dom::array(element)) {
                out_ += first ? "\n" : ",\n";
                out_.append(2 * (depth + 1), ' ');
                print(value, depth + 1);
                first = false;
            }
            close(']', depth, first);
            break;
        }
        case simdjson::dom::element_type::STRING:
            string(std::string_view(element));
            break;
        case simdjson::dom::element_type::INT64:
            number(std::int64_t(element));
            break;
        case simdjson::dom::element_type::UINT64:
            number(std::uint64_t(element));
            break;
        case simdjson::dom::element_type::DOUBLE: {
            const double value = double(element);
            char text[64];
            const bool whole = value == std::trunc(value) && std::fabs(value) < 1e21;
            char* const end = whole ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr
                                          : std::to_chars(text, text + sizeof text, value).ptr;
            out_.append(text, end);
            break;
        }
        case simdjson::dom::element_type::BOOL:
            out_ += bool(element) ? "true" : "false";
            break;
        case simdjson::dom::element_type::NULL_VALUE:
            out_ += "null";
            break;
        default:
            // Integers beyond 64 bits, which newer releases of simdjson keep as their digits.
            throw std::runtime_error("a number the plain printer does not print");
        }
        output_.handOnIfFull();
    }

private:
    template <class Integer>
    void number(Integer value) {
        char text[24];
        out_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    }

    void close(char bracket, std::size_t depth, bool empty) {
        if (!empty) {
            out_ += '\n';
            out_.append(2 * depth, ' ');
        }
        out_ += bracket;
    }

    // Runs of bytes that need no escape are appended whole.
    void string(std::string_view text) {
        out_ += '"';
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && c != '"' && c != '\\') {
                continue;
            }
            out_.append(text, run, i - run);
            run = i + 1;
            out_ += '\\';
            switch (c) {
            case '"': out_ += '"'; break;
            case '\\': out_ += '\\'; break;
            case '\n': out_ += 'n'; break;
            case '\t': out_ += 't'; break;
            case '\r': out_ += 'r'; break;
            case '\b': out_ += 'b'; break;
            case '\f': out_ += 'f'; break;
            default: {
                constexpr char kHex[] = "0123456789abcdef";
                out_ += "u00";
                out_ += kHex[byte >> 4];
                out_ += kHex[byte & 0xF];
            }
            }
        }
        out_.append(text, run, text.size() - run);
        out_ += '"';
    }

    struct Member {
        std::string_view key;
        std::size_t place;
        simdjson::dom::element value;
    };

    Output& output_;
    std::string& out_;
    // A deque, so that a deeper level added while one is printed leaves it where it is.
    std::deque<std::vector<Member>> members_;
};

void printPlain(const std::string& path) {
    simdjson::dom::parser parser;
    const simdjson::padded_string text = simdjson::padded_string::load(path);
    const simdjson::dom::element root = parser.parse(text);
    Output output;
    PlainPrinter(output).print(root, 0);
    output.text().push_back('\n');
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc == 3 ? argv[1] : "";
    if (mode != "tallisk" && mode != "simdjson") {
        std::fputs("usage: print-yardstick tallisk|simdjson FILE\n", stderr);
        return 2;
    }
    try {
        if (mode == "tallisk") {
            printLikeCall(argv[2]);
        } else {
            printPlain(argv[2]);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "print-yardstick: %s\n", error.what());
        return 1;
    }
    return 0;
}
