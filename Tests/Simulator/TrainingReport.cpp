// A large, realistic tool result for load tests: a training report of a requested size.
#include "TrainingReport.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallisk::simulator {
namespace {

// Built straight as text rather than as a value tree, and handed on a megabyte at a time so that the buffer
// stays warm: a report of a hundred megabytes then takes a fraction of a second, so load tests measure
// tallisk, not the simulator.

void appendInteger(std::string& out, std::int64_t value) {
    // The longest 64-bit value, the minimum, takes 20 characters with its sign, so the conversion
    // always fits. There is no terminating null; `end` marks the length.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

// `scaled` / 10^`digits`, written as a JSON number with exactly `digits` fraction digits (trailing zeros are
// still valid JSON and read back as the same number).
void appendFixed(std::string& out, std::int64_t scaled, int digits) {
    // The sign is written separately because integer division would lose it: -5 with one digit has
    // a whole part of 0 and must still read -0.5.
    if (scaled < 0) {
        out += '-';
        scaled = -scaled;
    }
    // Handles one or two digits; any value other than 1 is scaled as two.
    std::int64_t unit = digits == 1 ? 10 : 100;
    appendInteger(out, scaled / unit);
    out += '.';
    std::int64_t fraction = scaled % unit;
    // Keeps the leading zero of the fraction: 1205 with two digits is 12.05, not 12.5.
    if (digits == 2 && fraction < 10) out += '0';
    appendInteger(out, fraction);
}

// A splitmix64 step: unsigned arithmetic that wraps by definition, so an input gives the same
// value on every platform and reports are repeatable.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

void appendDate(std::string& out, std::int64_t daysSince2024) {
    // Civil date from a day count (proleptic Gregorian), shifted so that 0 is 2024-01-01.
    std::int64_t z = daysSince2024 + 19723 + 719468;
    // Counts in 400-year eras of 146097 days, with years that begin in March so that a leap day
    // falls at the end. The division needs a day count that is not negative. For day 0, z is
    // 739191: era 5, dayOfEra 8706, yearOfEra 23, dayOfYear 306, monthIndex 10, which gives day 1,
    // month 1 and year 23 + 2000 + 1 = 2024.
    std::int64_t era = z / 146097;
    std::int64_t dayOfEra = z - era * 146097;
    std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    out += '"';
    appendInteger(out, year);
    out += month < 10 ? "-0" : "-";
    appendInteger(out, month);
    out += day < 10 ? "-0" : "-";
    appendInteger(out, day);
    out += '"';
}

// These strings are copied into the output unescaped: title and notes must already be escaped as
// the inside of a JSON string, and tags must be a complete JSON array.
struct SessionKind {
    std::string_view activity;
    std::string_view title;
    std::string_view tags;
    std::string_view notes;
};

constexpr std::array<SessionKind, 4> kKinds = {{
    {"running", "Tempo run · Riverside/loop", R"(["tempo","outdoor"])",
     R"(Felt \"strong\" — Föhn wind on the way out.\n2nd half faster:\tnegative split, road\/gravel mix.)"},
    {"cycling", "Sweet spot 2 × 20 min", R"(["indoor","ftp"])",
     R"(Cadence 88–92 rpm; avg 31.4 km/h.\nLegs heavy after Tuesday's intervals — caf\u00e9 stop skipped.)"},
    {"running", "Easy run — Parc de Sceaux", R"(["easy","zone 2"])",
     "Chatty pace, 5:45/km. Shoes: 612 km, time to replace them."},
    {"cycling", "Commute ☀️ home/office", R"([])", R"(Headwind both ways (!), C:\\bike\\notes.txt says chain at 0.5 %.)"},
}};

// Derives the whole session from its index through one hash, using different shifts for different
// fields. Returns the duration in tenths of a minute for the report's total.
std::int64_t appendSession(std::string& out, std::int64_t index) {
    std::uint64_t h = mix(static_cast<std::uint64_t>(index));
    const SessionKind& kind = kKinds[h % kKinds.size()];
    // From 20.0 to 199.9 minutes. The shift clears the top bits, so the cast cannot turn negative.
    std::int64_t durationTenths = 200 + static_cast<std::int64_t>(h >> 8) % 1800;
    out += R"({"id":"s-)";
    appendInteger(out, 100000 + index);
    out += R"(","activity":")";
    out += kind.activity;
    out += R"(","date":)";
    // Two sessions share a day: indexes 4 and 5 both fall on 2024-01-03.
    appendDate(out, index / 2);
    out += R"(,"title":")";
    out += kind.title;
    out += R"(","duration_minutes":)";
    appendFixed(out, durationTenths, 1);
    out += R"(,"distance_km":)";
    // In hundredths of a kilometre: 600 tenths, an hour, give 12.00 to 12.96 km running and 30.00
    // to 30.96 km cycling.
    appendFixed(out, durationTenths * (kind.activity == "running" ? 2 : 5) + static_cast<std::int64_t>(h >> 20) % 97, 2);
    out += R"(,"temperature_c":)";
    appendFixed(out, static_cast<std::int64_t>(h >> 24) % 400 - 80, 1);
    out += R"(,"heart_rate":{"avg":)";
    appendInteger(out, 120 + static_cast<std::int64_t>(h >> 32) % 45);
    out += R"(,"max":)";
    appendInteger(out, 165 + static_cast<std::int64_t>(h >> 40) % 25);
    out += R"(},"laps":[)";
    for (std::int64_t lap = 1; lap <= 3; ++lap) {
        std::int64_t seconds = 240 + static_cast<std::int64_t>(mix(h + static_cast<std::uint64_t>(lap)) % 120);
        out += lap == 1 ? R"({"lap":)" : R"(,{"lap":)";
        appendInteger(out, lap);
        out += R"(,"seconds":)";
        appendInteger(out, seconds);
        out += R"(,"pace":")";
        appendInteger(out, seconds / 60);
        // Pads the seconds: 245 seconds are written as 4:05/km.
        out += seconds % 60 < 10 ? ":0" : ":";
        appendInteger(out, seconds % 60);
        out += R"(/km"})";
    }
    out += R"(],"tags":)";
    out += kind.tags;
    out += R"(,"notes":")";
    out += kind.notes;
    out += R"("})";
    return durationTenths;
}

} // namespace

void writeTrainingReport(std::size_t sizeBytes, const std::function<void(std::string_view)>& sink) {
    constexpr std::size_t kTailAllowance = 96;
    constexpr std::size_t kPieceSize = 1 << 20;
    constexpr std::int64_t kSessionsPerWeek = 7;
    std::string out;
    // The room beyond one piece takes the session that crosses the limit, because the buffer is
    // flushed only between sessions.
    out.reserve(kPieceSize + 4096);
    std::size_t handedOn = 0;
    auto flushIfFull = [&] {
        if (out.size() >= kPieceSize) {
            // The view passed on is valid only during the call, as the buffer is cleared and
            // reused.
            sink(out);
            handedOn += out.size();
            out.clear();
        }
    };
    out += R"({"title":"Training report — spring block","units":{"distance":"km","speed":"km/h","temperature":"°C"},"weeks":[)";
    std::int64_t sessions = 0;
    std::int64_t tenthsTotal = 0;
    // Counts both flushed and buffered bytes. A size of 0 skips the loop and yields an empty weeks
    // array with a zero summary.
    while (handedOn + out.size() + kTailAllowance < sizeBytes) {
        if (sessions % kSessionsPerWeek == 0) {
            // A new week first closes the one before; the last is closed after the loop.
            out += sessions == 0 ? R"({"week":)" : R"(]},{"week":)";
            appendInteger(out, sessions / kSessionsPerWeek + 1);
            out += R"(,"label":"Week )";
            appendInteger(out, sessions / kSessionsPerWeek + 1);
            out += R"( / base","sessions":[)";
        } else {
            out += ',';
        }
        tenthsTotal += appendSession(out, sessions);
        ++sessions;
        flushIfFull();
    }
    if (sessions > 0) out += "]}";
    out += R"(],"summary":{"sessions":)";
    appendInteger(out, sessions);
    out += R"(,"weeks":)";
    // Rounds up so a partial week counts: 8 sessions make 2 weeks.
    appendInteger(out, (sessions + kSessionsPerWeek - 1) / kSessionsPerWeek);
    out += R"(,"total_minutes":)";
    appendFixed(out, tenthsTotal, 1);
    out += "}}";
    sink(out);
}

} // namespace tallisk::simulator
