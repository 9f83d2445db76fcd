// Fuzz target: finding the Agent Bridge shortcut's name in a listing of the Shortcuts library.
#include "FuzzTarget.h"

#include "TalliskCLIKit/Installer/TalliskShortcutInstaller.h"

#include <string>

using tallisk::TalliskShortcutInstaller;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first line is the name looked for, the rest the listing.
    std::string_view input = tallisk::fuzz::text(data, size);
    std::size_t lineFeed = input.find('\n');
    std::string_view name = lineFeed == std::string_view::npos ? input : input.substr(0, lineFeed);
    std::string_view listing = lineFeed == std::string_view::npos ? std::string_view() : input.substr(lineFeed + 1);

    bool found = TalliskShortcutInstaller::shortcutList(listing, name);
    bool foundDefault = TalliskShortcutInstaller::shortcutList(listing, "Tallisk Agent Bridge");

    // A plain printable name, on a line of its own between other lines, is always found; adding lines never
    // hides a name that was found.
    bool plain = !name.empty() && name.front() != ' ' && name.back() != ' ';
    for (char character : name) {
        plain = plain && character >= ' ' && character < 0x7f;
    }
    if (plain) {
        std::string around = std::string(listing) + "\r\n  " + std::string(name) + "\t\n" + std::string(listing);
        tallisk::fuzz::check(TalliskShortcutInstaller::shortcutList(around, name), "a name on its own line was missed");
    }
    if (found) {
        tallisk::fuzz::check(TalliskShortcutInstaller::shortcutList(std::string(listing) + "\nmore", name),
                             "an added line hid the name");
    }
    if (foundDefault) {
        tallisk::fuzz::check(TalliskShortcutInstaller::shortcutList("other\n" + std::string(listing), "Tallisk Agent Bridge"),
                             "an added line hid the shortcut");
    }
    return 0;
}
