#!/usr/bin/env python3
"""Turns the measurements of scripts/benchmark (hyperfine, GNU time, Google Benchmark JSON) into one Markdown
table of figures, ratios and goals. Usage: benchmark_table.py RESULTS_FOLDER"""

import json
import os
import sys

folder = sys.argv[1]
rows = []


def load(name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    with open(path) as file:
        return json.load(file)


def medians(name):
    """Median seconds of each command of one hyperfine run, by its name."""
    data = load(name)
    return {result["command"]: result["median"] for result in data["results"]} if data else {}


def processor_times(name):
    """Mean user plus system seconds of each command of one hyperfine run: on a busy machine the wall time
    mostly measures waiting for a processor, this the work done."""
    data = load(name)
    return {result["command"]: result["user"] + result["system"] for result in data["results"]} if data else {}


def rss(name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return {}
    with open(path) as file:
        return {words[0]: float(words[1]) for words in (line.split() for line in file) if len(words) == 2}


def ms(seconds):
    if abs(seconds) < 0.001:
        return f"{seconds * 1e6:.0f} µs"
    if abs(seconds) < 0.1:
        return f"{seconds * 1000:.2f} ms"
    return f"{seconds * 1000:.0f} ms" if seconds < 10 else f"{seconds:.2f} s"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def row(what, ours, theirs, ratio, goal, met):
    rows.append((what, ours, theirs, ratio, goal, "yes" if met else "**no**" if met is not None else ""))


micro = load("micro.json")
benchmarks = {entry["name"]: entry for entry in (micro or {}).get("benchmarks", [])
              if entry.get("run_type", "iteration") == "iteration" and not entry.get("error_occurred")}


def find(prefix, suffix):
    """The entry whose name starts and ends so (Google Benchmark puts options such as iterations between)."""
    for name, entry in benchmarks.items():
        if name.startswith(prefix) and name.endswith(suffix):
            return entry
    return None


def micro_seconds(name, field="real_time", suffix=""):
    entry = benchmarks.get(name) if not suffix else find(name, suffix)
    if entry is None:
        return None
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
    return entry[field] * scale


for size in (1_000_000, 10_000_000, 100_000_000):
    times = medians(f"call-{size}.json")
    if not times:
        continue
    label = f"{size // 1_000_000} MB"
    work = processor_times(f"call-{size}.json")
    speedup = times["jq"] / times["tallisk"]
    goal = size >= 10_000_000
    row(f"`tallisk call` printing a {label} result vs `jq -S .` (wall; processor time)",
        f"{ms(times['tallisk'])}; {ms(work['tallisk'])}", f"{ms(times['jq'])}; {ms(work['jq'])}",
        f"{speedup:.1f}x faster; {work['jq'] / work['tallisk']:.1f}x", "at least 8x" if goal else "",
        speedup >= 8 if goal else None)
    memory = rss(f"rss-{size}.txt")
    if memory:
        row(f"peak resident memory, {label} result", mib(memory["tallisk"]), mib(memory["jq"]),
            f"{memory['tallisk'] / memory['jq']:.2f}x", "below jq" if goal else "",
            memory["tallisk"] < memory["jq"] if goal else None)
    if size == 1_000_000:
        beyond = times["tallisk"] - times["simulator"]
        row("`tallisk call`, 1 MB result, beyond the simulator's own run (wall; processor time)",
            f"{ms(beyond)}; {ms(work['tallisk'] - work['simulator'])}",
            f"simulator {ms(times['simulator'])}", "", "under 10 ms", beyond < 0.010)
        # Every call loads the access key first; on Linux that is libsecret talking to the Secret Service.
        lookup = medians("version.json")
        if "lookup" in lookup:
            own = beyond - (lookup["lookup"] - lookup["tallisk"])
            row("the same, less one secret-store lookup (`auth status` minus `version`)", ms(own),
                f"lookup {ms(lookup['lookup'] - lookup['tallisk'])}", "", "", None)

route = medians("call-route.json")
if route:
    work = processor_times("call-route.json")
    row("`tallisk call` printing a 10 MB recorded route vs `jq -S .` (wall; processor time)",
        f"{ms(route['tallisk'])}; {ms(work['tallisk'])}", f"{ms(route['jq'])}; {ms(work['jq'])}",
        f"{route['jq'] / route['tallisk']:.1f}x faster; {work['jq'] / work['tallisk']:.1f}x", "", None)
instructions = rss("instructions-route.txt")
if instructions.get("tallisk") and instructions.get("simdjson"):
    ratio = instructions["tallisk"] / instructions["simdjson"]
    row("reading and printing a 10 MB recorded route as `call` does vs simdjson DOM + `std::to_chars` sorted "
        "printer (instructions, callgrind, all threads)", f"{instructions['tallisk'] / 1e6:.0f} M",
        f"{instructions['simdjson'] / 1e6:.0f} M", f"{ratio:.2f}x", "at most 1.10x", ratio <= 1.10)

bridge = medians("bridge.json")
if bridge:
    work = processor_times("bridge.json")
    beyond = bridge["tallisk"] - bridge["simulator"]
    row("`tallisk call get_guide` beyond the simulator's own run (wall; processor time)",
        f"{ms(beyond)}; {ms(work['tallisk'] - work['simulator'])}",
        f"simulator {ms(bridge['simulator'])}", f"{bridge['tallisk'] / bridge['simulator']:.2f}x", "", None)
floor = micro_seconds("BM_PosixSpawnAndWaitpid", suffix="real_time")
waiting = micro_seconds("BM_ChildProcessWithPipes", suffix="real_time")
if floor is not None and waiting is not None:
    row("bridge waiting overhead, child that exits at once (pipes, poll) vs bare posix_spawn + waitpid",
        ms(waiting), ms(floor), f"{(waiting - floor) * 1000:+.3f} ms", "under 1 ms", waiting - floor < 0.001)

version = medians("version.json")
if version:
    work = processor_times("version.json")
    ratio = version["tallisk"] / version["true"]
    row("`tallisk version` vs `/bin/true` (wall; processor time)", f"{ms(version['tallisk'])}; {ms(work['tallisk'])}",
        f"{ms(version['true'])}; {ms(work['true'])}", f"{ratio:.2f}x; {work['tallisk'] / work['true']:.2f}x",
        "within 2x", ratio <= 2)

spawn = (micro_seconds("BM_MCPSpawnAndInitialize/tallisk/", suffix="manual_time"),
         micro_seconds("BM_MCPSpawnAndInitialize/typescript_sdk/", suffix="manual_time"))
if spawn[0] is not None:
    row("`tallisk mcp` spawn + initialize vs TypeScript SDK server", ms(spawn[0]),
        ms(spawn[1]) if spawn[1] else "n/a", f"{spawn[1] / spawn[0]:.0f}x faster" if spawn[1] else "",
        "under 10 ms", spawn[0] < 0.010)
pings = (micro_seconds("BM_MCPPipelinedPings/tallisk/1000/real_time"),
         micro_seconds("BM_MCPPipelinedPings/typescript_sdk/1000/real_time"))
if pings[0] is not None:
    ours = 1000 / pings[0]
    theirs = 1000 / pings[1] if pings[1] else None
    row("MCP pipelined pings per second", f"{ours:,.0f}/s", f"{theirs:,.0f}/s" if theirs else "n/a",
        f"{ours / theirs:.1f}x" if theirs else "", "at least 20x", ours / theirs >= 20 if theirs else None)
latency = (micro_seconds("BM_MCPPingWhileToolCallPending/tallisk/real_time"),
           micro_seconds("BM_MCPPingWhileToolCallPending/typescript_sdk/real_time"))
if latency[0] is not None:
    row("MCP ping answered while a tool call is pending", ms(latency[0]), ms(latency[1]) if latency[1] else "n/a",
        "", "under 1 ms", latency[0] < 0.001)
# Measured after the pipelined pings: the server has started, answered and holds nothing.
resting = [(find(f"BM_MCPPipelinedPings/{server}/", "real_time") or {}).get("peak_rss_kB")
           for server in ("tallisk", "typescript_sdk")]
if resting[0]:
    row("MCP server peak resident memory at rest", mib(resting[0]), mib(resting[1]) if resting[1] else "n/a",
        f"{resting[1] / resting[0]:.0f}x less" if resting[1] else "", "under 5 MB", resting[0] < 5 * 1024)

# tools/call answered with a 10 MB result, timed by a client from request to answer (median of the calls of one
# session), against the TypeScript SDK server doing the same work and `tallisk call` printing the same result.
tool_call = rss("mcp-call-10000000.txt")
if tool_call:
    ours = tool_call["median_ms"] / 1000
    baseline = rss("mcp-call-typescript-10000000.txt")
    theirs = baseline["median_ms"] / 1000 if baseline else None
    row("`tallisk mcp` answering a tools/call with a 10 MB result vs TypeScript SDK server (client's wall time)",
        ms(ours), ms(theirs) if theirs else "n/a", f"{theirs / ours:.1f}x faster" if theirs else "",
        "at least 8x", theirs / ours >= 8 if theirs else None)
    row("peak resident memory of the MCP server, 10 MB tool result", mib(tool_call["peak_kib"]),
        mib(baseline["peak_kib"]) if baseline else "n/a",
        f"{baseline['peak_kib'] / tool_call['peak_kib']:.1f}x less" if baseline else "", "at most 60 MiB",
        tool_call["peak_kib"] <= 60 * 1024)
    printed = medians("call-10000000.json").get("tallisk")
    if printed:
        row("`tallisk mcp` 10 MB tool result vs `tallisk call` printing it", ms(ours), f"call {ms(printed)}",
            f"{ours / printed:.2f}x", "within 2x", ours <= 2 * printed)

for name, what in (("BM_Read/1000000", "read 1 MB result into the value tree"),
                   ("BM_ReadUnpadded/1000000", "read 1 MB, text without spare capacity (copied first)"),
                   ("BM_WriteCompact/1000000", "compact style, 1 MB"),
                   ("BM_WritePretty/1000000", "pretty style, 1 MB"),
                   ("BM_PrettyPrinted/1000000", "`prettyPrinted()`, 1 MB (checks included)"),
                   ("BM_ReadAndPrettyPrint/1000000", "read + `prettyPrinted()`, 1 MB"),
                   ("BM_ReadAndPrintInPlace/1000000", "read + print in place (what `call` does), 1 MB"),
                   ("BM_ReadAndPrintInPlace/10000000", "read + print in place (what `call` does), 10 MB"),
                   ("BM_MCPWriteCompact/1000000", "MCP value writer, 1 MB"),
                   ("BM_MCPCallResultThroughTheTree/10000000", "10 MB tool result through the tree and MCP value"),
                   ("BM_MCPCallResultInPlace/10000000", "10 MB tool result written in place (what `mcp` does)"),
                   ("BM_MCPTools/2000", "`tools(from:)` on 2,000 tools")):
    seconds = micro_seconds(name, "cpu_time")
    if seconds is None:
        continue
    entry = benchmarks[name]
    rate = entry.get("bytes_per_second")
    row(f"in-process: {what}", ms(seconds), "", f"{rate / 1e6:.0f} MB/s" if rate else "", "", None)

print("| Measurement | tallisk | Baseline | Ratio | Goal | Met |")
print("|---|---|---|---|---|---|")
for cells in rows:
    print("| " + " | ".join(cells) + " |")
