// The Tallisk app as the simulator plays it: the access check and the agent tools behind the bridge shortcut.
#include "TalliskAppSimulator.h"

#include "TrainingReport.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>

namespace tallisk::simulator {
namespace {

using Value = TalliskAgentJSONValue;

// Argument definitions carry "required" (read by tallisk's MCP adapter) and a few JSON Schema keywords
// that the app enforces itself: "type", "enum", "minimum", "maximum" and "format": "date".
constexpr std::string_view kCapabilityDocument = R"json({
  "app": {"name": "Tallisk", "version": "4.2.0", "build": "4207", "platform": "macOS"},
  "protocolVersion": 1,
  "tools": [
    {
      "name": "get_guide",
      "description": "Explains how to log and review workouts in Tallisk. Pass activity for running- or cycling-specific advice (pace/km, cadence, heart-rate zones).",
      "access": "read", "enabled": true, "available": true,
      "arguments": {
        "activity": {"type": "string", "enum": ["running", "cycling"], "description": "Limit the guide to one activity: running or cycling."}
      }
    },
    {
      "name": "list_workouts",
      "description": "Lists logged workouts, newest first. Filter by activity (running/cycling) and cap the count with limit.",
      "access": "read", "enabled": true, "available": true,
      "arguments": {
        "activity": {"type": "string", "enum": ["running", "cycling"], "description": "Only workouts of this activity."},
        "limit": {"type": "integer", "minimum": 1, "maximum": 500, "description": "At most this many workouts (1–500)."}
      }
    },
    {
      "name": "get_workout",
      "description": "Returns one workout with its notes, by id (for example “w-1”).",
      "access": "read", "enabled": true, "available": true,
      "arguments": {
        "id": {"type": "string", "required": true, "description": "The workout's id, as list_workouts shows it."}
      }
    },
    {
      "name": "create_workout",
      "description": "Logs a new workout and returns it with its id. Distances are not tracked yet — put pace, km/h or the route in notes.",
      "access": "write", "enabled": true, "available": true,
      "arguments": {
        "title": {"type": "string", "required": true, "description": "A short title, such as “Tempo run”."},
        "activity": {"type": "string", "enum": ["running", "cycling"], "required": true, "description": "running or cycling."},
        "date": {"type": "string", "format": "date", "description": "The day of the workout, YYYY-MM-DD; today when left out."},
        "duration_minutes": {"type": "number", "minimum": 0, "description": "Moving time in minutes; fractions allowed (42.5)."},
        "notes": {"type": "string", "description": "Free text: how it felt, splits, weather, route/segment names."}
      }
    },
    {
      "name": "delete_workout",
      "description": "Deletes one workout by id. This can’t be undone.",
      "access": "write", "enabled": true, "available": true,
      "arguments": {
        "id": {"type": "string", "required": true, "description": "The workout's id."}
      }
    },
    {
      "name": "generate_report",
      "description": "Builds a training report of about size_bytes bytes: weekly blocks of sessions with laps, splits and notes.",
      "access": "read", "enabled": true, "available": true,
      "arguments": {
        "size_bytes": {"type": "integer", "minimum": 0, "maximum": 1073741824, "required": true, "description": "Approximate size of the report in bytes."}
      }
    },
    {
      "name": "export_workouts",
      "description": "Exports the workout log as CSV/GPX files. Turn it on in Settings › Agent Access.",
      "access": "read", "enabled": false, "available": true,
      "arguments": {
        "format": {"type": "string", "enum": ["csv", "gpx"], "required": true, "description": "csv or gpx."}
      }
    },
    {
      "name": "sync_watch",
      "description": "Imports new workouts from the paired watch. Unavailable while no watch is paired.",
      "access": "write", "enabled": true, "available": false
    }
  ]
})json";

// getGuide falls back to this text when the request names no activity; the two guides below are
// chosen by the "activity" argument.
constexpr std::string_view kGeneralGuide =
    "Tallisk keeps a log of your workouts.\n"
    "\n"
    "- list_workouts shows the log, newest first; filter with activity (running/cycling) and limit.\n"
    "- get_workout returns one workout by id, with its notes.\n"
    "- create_workout needs a title and an activity; date is YYYY-MM-DD (today when left out) and\n"
    "  duration_minutes may have a fraction (42.5).\n"
    "- delete_workout removes a workout by id. This can’t be undone.\n"
    "\n"
    "Ask for the running or cycling guide for advice on what to record.";

constexpr std::string_view kRunningGuide =
    "Running guide\n"
    "\n"
    "Log every run with activity \"running\". Put the pace in notes as min/km (5:10/km) and name the\n"
    "route, so list_workouts reads like a training diary.\n"
    "\n"
    "- Easy runs: keep ≥ 80 % of the week's time at a pace you could talk at.\n"
    "- Intervals: note the reps, e.g. 6 × 800 m @ 3:55/km, 90 s jog.\n"
    "- Long run: once a week, up to 30 % of the weekly distance.";

constexpr std::string_view kCyclingGuide =
    "Cycling guide\n"
    "\n"
    "Log every ride with activity \"cycling\". Put the average speed in notes in km/h and the\n"
    "climbing in metres, so rides on the same route/segment compare.\n"
    "\n"
    "- Endurance: zone 2, cadence 85–95 rpm.\n"
    "- Sweet spot: 2 × 20 min at 88–93 % of FTP.\n"
    "- Commutes count too: log them with a short title such as “Commute”.";

/// A refusal that ends the request: the app's code and message.
struct AppRefusal {
    // Thrown from any depth below answerRequest, which catches it and turns both fields into the
    // answer's error payload.
    std::string code;
    std::string message;
};

// Gives null both for a missing key and for a value that is not an object, so callers can probe an
// untrusted request without testing its type first. The result points into `object` and is valid
// only while that lives unchanged.
const Value* member(const Value& object, std::string_view key) {
    const auto* members = object.objectValue();
    return members == nullptr ? nullptr : members->find(key);
}

std::string quoted(std::string_view text) {
    return "“" + std::string(text) + "”";
}

// Scans the "tools" array of the capability document and returns null for an unknown name. The
// returned pointer stays valid because the document is a function-local static. The lookups are
// dereferenced unchecked, so each entry in the document must have a string "name".
const Value* findToolEntry(std::string_view name) {
    for (const auto& entry : *member(capabilityDocument(), "tools")->arrayValue()) {
        if (const auto* entryName = member(entry, "name")->stringValue(); *entryName == name) {
            return &entry;
        }
    }
    return nullptr;
}

// Tests the fixed positions of the dashes, then the eight digits, and only then converts, so
// std::stoi never sees text it would throw on. The fixed width with leading zeros is also what
// lets listWorkouts compare dates as plain strings.
bool isDate(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0U, 1U, 2U, 3U, 5U, 6U, 8U, 9U}) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    int month = std::stoi(text.substr(5, 2));
    int day = std::stoi(text.substr(8, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Goes through the JSON writer so that a number in a message or a workout id has the same form as
// in a response.
std::string numberText(double value) {
    std::string text;
    Value::number(value).write(text, JSONStyle::compact);
    return text;
}

// Checks one value against its definition. The type test has to come first: the range and date
// tests below dereference numberValue() and stringValue() without looking, which is sound only
// because `invalid` throws and ends the function. In the document, "minimum" and "maximum"
// therefore belong on number or integer arguments and "format" on string ones.
void checkArgument(std::string_view name, const Value& definition, const Value& value) {
    auto invalid = [&](const std::string& rule) {
        throw AppRefusal{"invalid_arguments", "The " + std::string(name) + " argument " + rule};
    };
    const std::string& type = *member(definition, "type")->stringValue();
    if (type == "string" && value.stringValue() == nullptr) invalid("must be a string.");
    if (type == "number" && !value.numberValue()) invalid("must be a number.");
    // JSON has one number type, so a whole number is recognised by its value: 10.0 passes, while
    // 2.5 truncates to 2, differs and is refused.
    if (type == "integer" && (!value.numberValue() || std::trunc(*value.numberValue()) != *value.numberValue())) {
        invalid("must be a whole number.");
    }
    // The choices are compared as whole values and then joined for the message, so an activity of
    // "rowing" yields "The activity argument must be running or cycling." The join expects string
    // choices.
    if (const auto* choices = member(definition, "enum")) {
        const auto& allowed = *choices->arrayValue();
        if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
            std::string list;
            for (const auto& choice : allowed) list += (list.empty() ? "" : " or ") + *choice.stringValue();
            invalid("must be " + list + ".");
        }
    }
    // Both bounds are inclusive: for list_workouts a limit of 1 or 500 passes, 0 fails here and
    // 501 fails the next test.
    if (const auto* minimum = member(definition, "minimum"); minimum && *value.numberValue() < *minimum->numberValue()) {
        invalid("must be at least " + numberText(*minimum->numberValue()) + ".");
    }
    if (const auto* maximum = member(definition, "maximum"); maximum && *value.numberValue() > *maximum->numberValue()) {
        invalid("must be at most " + numberText(*maximum->numberValue()) + ".");
    }
    if (const auto* format = member(definition, "format");
        format && *format->stringValue() == "date" && !isDate(*value.stringValue())) {
        invalid("must be a date in the form YYYY-MM-DD.");
    }
}

// Every tool's arguments are checked against its own entry in the capability document, so what the app
// enforces and what it advertises cannot drift apart.
void checkArguments(const Value& entry, const JSONObject& arguments) {
    const std::string& tool = *member(entry, "name")->stringValue();
    // An entry without "arguments", such as sync_watch, counts as declaring none, so anything sent
    // to it is refused as unknown. The static keeps the pointer below valid.
    static const Value noArguments = Value::object({});
    const Value* definitions = member(entry, "arguments");
    if (definitions == nullptr) definitions = &noArguments;
    // What was sent is checked before what is absent, so create_workout with just {"title": 7} is
    // refused for the type of title and not for the missing activity.
    for (const auto& [name, value] : arguments) {
        const Value* definition = member(*definitions, name);
        if (definition == nullptr) {
            throw AppRefusal{"invalid_arguments", tool + " has no argument named " + quoted(name) + "."};
        }
        checkArgument(name, *definition, value);
    }
    for (const auto& [name, definition] : *definitions->objectValue()) {
        // "required" may be left out of a definition, which makes the argument optional; handlers
        // may dereference required arguments without a test because of this loop.
        const Value* required = member(definition, "required");
        if (required != nullptr && required->boolValue() == true && !arguments.contains(name)) {
            throw AppRefusal{"invalid_arguments", "The " + name + " argument is required."};
        }
    }
}

std::string today() {
    // The day is taken in UTC, so it does not depend on the machine's time zone and may differ
    // from the local date around midnight.
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// Returns a reference into `log`, so changes made through it are what saveWorkoutLog(log) later
// writes. The log must hold a "workouts" member.
Value& workoutsOf(Value& log) {
    return *log.objectValue()->find("workouts");
}

// Serves both get_workout and delete_workout. Removal is a read-modify-write cycle, so the lock is
// taken before the log is read and held until the function returns, after the save. A plain lookup
// works on one snapshot and takes no lock. An unknown id throws before anything is written.
Value findWorkout(const SimulatorHome& home, const std::string& id, bool remove) {
    std::optional<HomeLock> lock;
    if (remove) lock.emplace(home);
    Value log = home.workoutLog();
    auto& workouts = *workoutsOf(log).arrayValue();
    for (auto it = workouts.begin(); it != workouts.end(); ++it) {
        if (*member(*it, "id")->stringValue() == id) {
            // Copied before the erase, which destroys the element and invalidates `it`; returning
            // at once keeps the loop from using it again.
            Value found = *it;
            if (remove) {
                workouts.erase(it);
                home.saveWorkoutLog(log);
            }
            return found;
        }
    }
    throw AppRefusal{"not_found", "No workout has the id " + quoted(id) + "."};
}

// Serialises right away and lets the producer own the text, so `value` may be a local that is gone
// by the time writeResponse runs the producer.
JSONProducer producing(const Value& value) {
    return [text = value.compactJSON()](const TextSink& sink) { sink(text); };
}

JSONProducer getGuide(const JSONObject& arguments, const SimulatorHome&) {
    std::string_view guide = kGeneralGuide;
    if (const auto* activity = arguments.find("activity")) {
        // checkArguments has already limited the activity to the two enum values, so whatever is
        // not running is cycling. A third activity in the document would need its own branch here.
        guide = *activity->stringValue() == "running" ? kRunningGuide : kCyclingGuide;
    }
    return producing(Value::object({{"guide", Value::string(std::string(guide))}}));
}

JSONProducer listWorkouts(const JSONObject& arguments, const SimulatorHome& home) {
    Value log = home.workoutLog();
    Value::Array chosen;
    const auto& all = *workoutsOf(log).arrayValue();
    // createWorkout appends, so walking backwards puts the latest logged first, and the stable
    // sort keeps that order within a day. With w-1 on 05-03, w-2 on 05-01 and w-3 on 05-03, the
    // walk gives w-3, w-2, w-1 and the sort w-3, w-1, w-2.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const auto* activity = arguments.find("activity");
        if (activity == nullptr || *member(*it, "activity") == *activity) chosen.push_back(*it);
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const Value& a, const Value& b) {
        // Dates in the form YYYY-MM-DD sort the same as text and as days, so the greater string is
        // the later day.
        return *member(a, "date")->stringValue() > *member(b, "date")->stringValue();
    });
    // Cut after filtering and sorting, so the newest matches are the ones kept. The min stops
    // resize from padding a short list with empty values: 3 matches and a limit of 10 stay 3. The
    // cast relies on the limit having been checked as a whole number from 1 to 500.
    if (const auto* limit = arguments.find("limit")) {
        chosen.resize(std::min(chosen.size(), static_cast<std::size_t>(*limit->numberValue())));
    }
    return producing(Value::object({{"workouts", Value::array(std::move(chosen))}}));
}

JSONProducer getWorkout(const JSONObject& arguments, const SimulatorHome& home) {
    return producing(findWorkout(home, *arguments.find("id")->stringValue(), false));
}

JSONProducer createWorkout(const JSONObject& arguments, const SimulatorHome& home) {
    // Held from before the read until after the save; otherwise two simultaneous runs could read
    // the same nextId and hand out one id twice, or overwrite each other's workout.
    HomeLock lock(home);
    Value log = home.workoutLog();
    auto& nextId = *log.objectValue()->find("nextId");
    // The id uses the counter's value before it is raised: a nextId of 5 gives "w-5" and saves 6.
    // Deleting a workout leaves the counter alone, so its id is not given out again.
    std::string id = "w-" + numberText(*nextId.numberValue());
    nextId = Value::number(*nextId.numberValue() + 1);
    // The checked arguments become the stored workout as they are, so argument names in the
    // capability document are also the field names in the log. "id" is not among them, so a caller
    // who sends one is refused before this point.
    JSONObject workout = arguments;
    workout.set("id", Value::string(id));
    if (!workout.contains("date")) workout.set("date", Value::string(today()));
    Value created = Value::object(std::move(workout));
    workoutsOf(log).arrayValue()->push_back(created);
    home.saveWorkoutLog(log);
    return producing(created);
}

JSONProducer deleteWorkout(const JSONObject& arguments, const SimulatorHome& home) {
    const std::string& id = *arguments.find("id")->stringValue();
    // Only the side effect matters here. An unknown id throws, so the "deleted" answer is built
    // only once the shortened log has been saved.
    findWorkout(home, id, true);
    return producing(Value::object({{"deleted", Value::string(id)}}));
}

JSONProducer generateReport(const JSONObject& arguments, const SimulatorHome&) {
    // The producer captures just the size; the report is generated when writeResponse runs it, so
    // even the largest size allowed, 1073741824 bytes, is not held in memory whole. The cast
    // relies on the argument check for a whole number in range.
    auto size = static_cast<std::size_t>(*arguments.find("size_bytes")->numberValue());
    return [size](const TextSink& sink) { writeTrainingReport(size, sink); };
}

using ToolHandler = std::function<JSONProducer(const JSONObject&, const SimulatorHome&)>;

const std::map<std::string, ToolHandler, std::less<>>& toolHandlers() {
    // export_workouts and sync_watch have no handler because runTool refuses them before the
    // lookup. Enabling either in the document without adding it here would make at() throw
    // std::out_of_range, which answerRequest does not catch.
    static const std::map<std::string, ToolHandler, std::less<>> handlers = {
        {"get_guide", getGuide},           {"list_workouts", listWorkouts},
        {"get_workout", getWorkout},       {"create_workout", createWorkout},
        {"delete_workout", deleteWorkout}, {"generate_report", generateReport},
    };
    return handlers;
}

JSONProducer runTool(const std::string& tool, const JSONObject& arguments, const SimulatorHome& home) {
    // Not an entry of the document itself, so it is answered before the lookup, and its arguments
    // are not checked.
    if (tool == "get_capabilities") {
        return producing(capabilityDocument());
    }
    const Value* entry = findToolEntry(tool);
    if (entry == nullptr) {
        throw AppRefusal{"unknown_tool", "Tallisk has no tool named " + quoted(tool) + "."};
    }
    // The order decides which refusal a caller sees: turned off, then unavailable, then bad
    // arguments. export_workouts with an unknown format is thus reported as tool_disabled.
    if (member(*entry, "enabled")->boolValue() != true) {
        throw AppRefusal{"tool_disabled",
                         "The " + tool + " tool is turned off. Turn it on in Tallisk > Settings > Agent Access."};
    }
    if (member(*entry, "available")->boolValue() != true) {
        throw AppRefusal{"tool_unavailable", "The " + tool + " tool is not available right now: no watch is paired."};
    }
    checkArguments(*entry, arguments);
    return toolHandlers().at(tool)(arguments, home);
}

} // namespace

const TalliskAgentJSONValue& capabilityDocument() {
    // Parsed once, on the first call, and kept until the program ends; findToolEntry hands out
    // pointers into it.
    static const Value document = Value::parse(kCapabilityDocument);
    return document;
}

// Works through the request in a fixed order: JSON, shape, protocol version, access key, tool.
// Fields of the answer are filled as soon as they are known, so a later refusal still carries the
// request id and the tool name. Refusals end in the catch below; other exceptions, such as a
// failed disk access, pass to the caller.
AppAnswer answerRequest(std::string_view requestText, const SimulatorHome& home) {
    AppAnswer answer;
    try {
        Value request;
        try {
            request = Value::parse(requestText);
        } catch (const JSONReadError& error) {
            throw AppRefusal{"invalid_request", std::string("The request is not valid JSON: ") + error.what()};
        }
        // Taken before the shape is judged, so that a request lacking, say, its tool still gets a
        // refusal with its own id.
        if (const auto* id = member(request, "requestId"); id && id->stringValue()) {
            answer.requestId = *id->stringValue();
        }
        const auto* version = member(request, "protocolVersion");
        const auto* tool = member(request, "tool");
        const auto* arguments = member(request, "arguments");
        // Here `arguments` has to be an object even for a tool that takes none; {} will do. The
        // null tests come first so that the dereferences after them are valid.
        if (!answer.requestId || !version || !version->numberValue() || !tool || !tool->stringValue() || !arguments ||
            !arguments->objectValue()) {
            throw AppRefusal{"invalid_request",
                             "The request needs protocolVersion, requestId, tool and an arguments object."};
        }
        answer.tool = *tool->stringValue();
        if (*version->numberValue() != static_cast<double>(TalliskAgentProtocol::currentVersion)) {
            throw AppRefusal{"unsupported_protocol_version",
                             "Tallisk speaks agent protocol version 1, not " + numberText(*version->numberValue()) + "."};
        }
        const auto* key = member(request, "accessKey");
        // A null key counts as no key and leads to authentication_required. A key of the wrong
        // type, such as a number, counts as present and fails the comparison below with
        // authentication_failed.
        answer.hadAccessKey = key != nullptr && !key->isNull();
        if (!answer.hadAccessKey) {
            throw AppRefusal{"authentication_required",
                             "Agent access needs an access key. Generate one in Tallisk > Settings > Agent Access."};
        }
        // Read anew for each request, so issuing a key replaces the former one at once. Before one
        // has been issued, no key matches.
        auto issued = home.accessKey();
        if (key->stringValue() == nullptr || !issued || *key->stringValue() != *issued) {
            throw AppRefusal{"authentication_failed",
                             "The access key was not accepted. Generate a new one in Tallisk > Settings > Agent Access."};
        }
        // If runTool throws, neither `result` nor `ok` is set, so a refusal never carries a
        // result. Changes to the log have been saved by the time it returns.
        answer.result = runTool(answer.tool, *arguments->objectValue(), home);
        answer.ok = true;
    } catch (const AppRefusal& refusal) {
        answer.ok = false;
        answer.error = TalliskAgentErrorPayload{refusal.code, refusal.message};
    }
    return answer;
}

// The result is written last so that it can go straight from its producer to the sink. A refusal
// comes out as {"error":{...},"ok":false,"protocolVersion":1,"requestId":"r1"}, with requestId
// left out when none could be read.
void writeResponse(const AppAnswer& answer, std::int64_t protocolVersion, const TextSink& sink) {
    std::string head = "{";
    if (answer.error) {
        head += "\"error\":";
        head += Value::object({{"code", Value::string(answer.error->code)},
                               {"message", Value::string(answer.error->message)}})
                    .compactJSON();
        head += ',';
    }
    head += answer.ok ? "\"ok\":true" : "\"ok\":false";
    head += ",\"protocolVersion\":" + std::to_string(protocolVersion);
    if (answer.requestId) {
        // Passed through the JSON writer because the id is the caller's text and may need
        // escaping.
        head += ",\"requestId\":" + Value::string(*answer.requestId).compactJSON();
    }
    if (answer.result) {
        head += ",\"result\":";
        sink(head);
        // The producer has to write exactly one complete JSON value, since the closing brace
        // follows directly.
        answer.result(sink);
        sink("}");
    } else {
        sink(head + "}");
    }
}

} // namespace tallisk::simulator
