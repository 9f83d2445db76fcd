// fake-open: plays the open tool handing a shortcut file to Shortcuts, and the user at its import sheet.
#include "SimulatorHome.h"

#include <exception>
#include <iostream>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
    using namespace tallisk::simulator;
    InvocationRecord record("fake-open", argc, argv);
    auto fail = [&](const std::string& message) {
        std::cerr << message << std::endl;
        return record.finish(1);
    };
    if (argc != 2) {
        return fail("Usage: fake-open PATH");
    }
    struct stat info {};
    if (::stat(argv[1], &info) != 0) {
        return fail(std::string("The file ") + argv[1] + " does not exist.");
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(std::string("The file ") + argv[1] + " is not a shortcut file.");
    }
    record.set("bytes", tallisk::TalliskAgentJSONValue::number(static_cast<double>(info.st_size)));
    // What the user does with the import sheet: add the shortcut (the default), close it, or the file fails.
    std::string choice = environmentValue("TALLISK_SIMULATOR_OPEN", "add");
    record.set("choice", tallisk::TalliskAgentJSONValue::string(choice));
    if (choice == "fail") {
        return fail("The file couldn’t be opened.");
    }
    if (choice == "never") {
        return record.finish(0);
    }
    if (choice != "add") {
        return fail("Unknown TALLISK_SIMULATOR_OPEN " + choice + " (add, never or fail).");
    }
    try {
        SimulatorHome::fromEnvironment().addShortcut(kBridgeShortcutName);
    } catch (const std::exception& error) {
        return fail(std::string("Error: ") + error.what());
    }
    return record.finish(0);
}
