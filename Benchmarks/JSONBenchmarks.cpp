// The JSON value tree in-process: reading, both writing styles, prettyPrinted(), printing in place, the MCP
// writer, tool results through the tree and in place, and tools(from:).
#include "MCP/MCPStatelessRevision.h"
#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/JSON/JSONWriter.h"
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"
#include "TalliskCLIKit/MCP/TalliskMCPAdapter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using tallisk::TalliskAgentJSONValue;

// The documents come from Benchmarks/generate_documents, so that these figures and the whole-process ones
// measure the same kind of text. Each is made once per process.
std::string generatedDocument(const std::string& kind, std::size_t amount) {
    static std::map<std::string, std::string> cache;
    const std::string command =
        "python3 '" TALLISK_BENCH_SOURCE_DIR "/Benchmarks/generate_documents' " + kind + " " + std::to_string(amount);
    if (auto found = cache.find(command); found != cache.end()) {
        return found->second;
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string text;
    char buffer[65536];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, count);
    }
    if (::pclose(pipe) != 0 || text.empty()) {
        throw std::runtime_error("generate_documents failed: " + command);
    }
    return cache.emplace(command, std::move(text)).first->second;
}

// As the bridge hands it over: with spare capacity after the end, so the reader works in place.
std::string padded(const std::string& text) {
    std::string copy;
    copy.reserve(text.size() + tallisk::kJSONReadPadding);
    copy = text;
    return copy;
}

void BM_Read(benchmark::State& state) {
    const std::string text = padded(generatedDocument("result", static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(TalliskAgentJSONValue::parse(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Read)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// Without spare capacity the reader must copy the text first.
void BM_ReadUnpadded(benchmark::State& state) {
    const std::string& text = generatedDocument("result", static_cast<std::size_t>(state.range(0)));
    const std::string_view view(text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(TalliskAgentJSONValue::parse(view));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadUnpadded)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_WriteCompact(benchmark::State& state) {
    const auto value = TalliskAgentJSONValue::parse(generatedDocument("result", static_cast<std::size_t>(state.range(0))));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out = value.compactJSON();
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteCompact)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// The pretty style into a growing string, without the checks that prettyPrinted() adds.
void BM_WritePretty(benchmark::State& state) {
    const auto value = TalliskAgentJSONValue::parse(generatedDocument("result", static_cast<std::size_t>(state.range(0))));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out;
        value.write(out, tallisk::JSONStyle::pretty);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WritePretty)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_PrettyPrinted(benchmark::State& state) {
    const auto value = TalliskAgentJSONValue::parse(generatedDocument("result", static_cast<std::size_t>(state.range(0))));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out = value.prettyPrinted();
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PrettyPrinted)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// What `tallisk call` does with the response's result: read it, then print it pretty.
void BM_ReadAndPrettyPrint(benchmark::State& state) {
    const std::string text = padded(generatedDocument("result", static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(TalliskAgentJSONValue::parse(text).prettyPrinted());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAndPrettyPrint)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// What `tallisk call` does now: read the response into a document and print the result from it in pieces,
// without a tree.
void BM_ReadAndPrintInPlace(benchmark::State& state) {
    const std::string text = padded(generatedDocument("result", static_cast<std::size_t>(state.range(0))));
    std::size_t printed = 0;
    for (auto _ : state) {
        const tallisk::JSONDocument document = tallisk::JSONDocument::parse(text);
        document.root().writePrettyPrinted([&printed](std::string_view piece) { printed += piece.size(); }, 1 << 18);
        benchmark::DoNotOptimize(printed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAndPrintInPlace)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);

// The MCP side's writer, which every tools/list and tools/call answer goes through.
void BM_MCPWriteCompact(benchmark::State& state) {
    const auto value = tallisk::TalliskMCPAdapter::mcpValue(
        TalliskAgentJSONValue::parse(generatedDocument("result", static_cast<std::size_t>(state.range(0)))));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out = value.compactJSON();
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MCPWriteCompact)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// A tool result under `mcp`, from the response's text to the result object's JSON: through the tree and the
// MCP value as before, and written straight from the document as the server does now.
void BM_MCPCallResultThroughTheTree(benchmark::State& state) {
    const std::string text = padded(generatedDocument("result", static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        const TalliskAgentJSONValue result = TalliskAgentJSONValue::parse(text);
        benchmark::DoNotOptimize(tallisk::TalliskMCPAdapter::callResult(result).jsonValue().compactJSON());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MCPCallResultThroughTheTree)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void BM_MCPCallResultInPlace(benchmark::State& state) {
    const std::string text = padded(generatedDocument("result", static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto document = std::make_shared<const tallisk::JSONDocument>(tallisk::JSONDocument::parse(text));
        benchmark::DoNotOptimize(
            tallisk::TalliskMCPAdapter::callResult(std::move(document)).jsonValue().compactJSON());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MCPCallResultInPlace)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// The parts of a tool result as the server writes it, each from a document read once, to a sink that keeps
// nothing: the walk into compact text, the pretty text made from that text, and the whole result (the two
// at once on two threads, as the server does).
void BM_WriteCompactInPlace(benchmark::State& state) {
    const std::string text = padded(generatedDocument("result", static_cast<std::size_t>(state.range(0))));
    const tallisk::JSONDocument document = tallisk::JSONDocument::parse(text);
    std::size_t written = 0;
    const std::function<void(std::string_view)> sink = [&written](std::string_view piece) { written += piece.size(); };
    for (auto _ : state) {
        tallisk::JSONTextWriter writer(sink, 256 << 10, tallisk::JSONStyle::compact);
        document.root().write(writer);
        writer.finish();
    }
    benchmark::DoNotOptimize(written);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteCompactInPlace)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void BM_PrettyInStringFromCompact(benchmark::State& state) {
    const std::string compact =
        TalliskAgentJSONValue::parse(generatedDocument("result", static_cast<std::size_t>(state.range(0)))).compactJSON();
    std::size_t written = 0;
    const std::function<void(std::string_view)> sink = [&written](std::string_view piece) { written += piece.size(); };
    for (auto _ : state) {
        tallisk::JSONTextWriter writer(sink, 64 << 10, tallisk::JSONStyle::compact);
        writer.beginString();
        tallisk::JSONPrettyInStringConverter converter;
        for (std::size_t at = 0; at < compact.size(); at += 256 << 10) {
            converter.convert(std::string_view(compact).substr(at, 256 << 10), writer);
        }
        writer.endString();
        writer.finish();
    }
    benchmark::DoNotOptimize(written);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compact.size()));
}
BENCHMARK(BM_PrettyInStringFromCompact)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void BM_MCPCallResultStreamed(benchmark::State& state) {
    const std::string text = padded(generatedDocument("result", static_cast<std::size_t>(state.range(0))));
    const tallisk::MCPValue result = tallisk::TalliskMCPAdapter::callResult(
                                         std::make_shared<const tallisk::JSONDocument>(tallisk::JSONDocument::parse(text)))
                                         .jsonValue();
    std::size_t written = 0;
    const std::function<void(std::string_view)> sink = [&written](std::string_view piece) { written += piece.size(); };
    for (auto _ : state) {
        tallisk::JSONTextWriter writer(sink, 64 << 10, tallisk::JSONStyle::compact);
        result.write(writer);
        writer.finish();
    }
    benchmark::DoNotOptimize(written);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MCPCallResultStreamed)->Arg(10'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same under the stateless revision, whose result carries two more members placed into the written text.
void BM_MCPCallResultInPlaceStateless(benchmark::State& state) {
    const std::string text = padded(generatedDocument("result", static_cast<std::size_t>(state.range(0))));
    const tallisk::MCPValue serverInfo = tallisk::MCPValue::object({{"name", tallisk::MCPValue::string("tallisk")}});
    for (auto _ : state) {
        tallisk::MCPValue result = tallisk::TalliskMCPAdapter::callResult(
                                       std::make_shared<const tallisk::JSONDocument>(tallisk::JSONDocument::parse(text)))
                                       .jsonValue();
        benchmark::DoNotOptimize(tallisk::MCPStatelessRevision::completeResult(std::move(result), serverInfo).compactJSON());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MCPCallResultInPlaceStateless)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
// Numbers alone, a million to an array, through the writer: measured values of a few decimals (distances,
// coordinates), results of arithmetic that need all seventeen digits, and doubles of any bit pattern, the
// last two through the general shortest-form search.
void BM_WriteNumbers(benchmark::State& state) {
    std::mt19937_64 random(20261217);
    std::vector<double> numbers(1'000'000);
    for (double& number : numbers) {
        switch (state.range(0)) {
        case 0:
            number = static_cast<double>(random() % 100'000'000) / 1e6;
            break;
        case 1:
            number = static_cast<double>(random() % 100'000'000) / 7e5;
            break;
        default:
            do {
                const std::uint64_t bits = random();
                std::memcpy(&number, &bits, sizeof number);
            } while (!std::isfinite(number));
        }
    }
    state.SetLabel(state.range(0) == 0 ? "few decimals" : state.range(0) == 1 ? "seventeen digits" : "any bits");
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out;
        tallisk::JSONTextWriter writer(out, tallisk::JSONStyle::compact);
        writer.beginArray();
        for (const double number : numbers) {
            writer.number(number);
        }
        writer.endArray();
        writer.finish();
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(numbers.size()));
}
BENCHMARK(BM_WriteNumbers)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_MCPTools(benchmark::State& state) {
    const auto capabilities =
        TalliskAgentJSONValue::parse(generatedDocument("capabilities", static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tallisk::TalliskMCPAdapter::tools(capabilities));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MCPTools)->Arg(2'000)->Unit(benchmark::kMicrosecond);

} // namespace
