// Fuzz target: the command-line parser over argument vectors of any words; it parses or names the mistake.
#include "FuzzTarget.h"

#include "TalliskCLIKit/CommandLine/CLIConfiguration.h"
#include "TalliskCLIKit/CommandLine/CLIError.h"

#include <string>
#include <vector>

using tallisk::CLIConfiguration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Words are separated by NUL bytes, as in a real argument vector.
    std::vector<std::string> arguments{"tallisk"};
    std::string_view input = tallisk::fuzz::text(data, size);
    if (!input.empty()) {
        for (std::size_t start = 0;;) {
            std::size_t end = input.find('\0', start);
            arguments.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
    }
    try {
        CLIConfiguration configuration = CLIConfiguration::parse(arguments);
        // Element 0 is never looked at.
        arguments.front() = "/some/other/path";
        tallisk::fuzz::check(CLIConfiguration::parse(arguments) == configuration, "the program path changed the result");
    } catch (const tallisk::CLIError& error) {
        std::string_view sentence = error.what();
        tallisk::fuzz::check(!sentence.empty(), "a usage error without a message");
    }
    return 0;
}
