#!/usr/bin/env python3
"""One tools/call through an MCP server over stdio, timed as a client sees it: from writing the request to
reading the last byte of its answer. Prints the median wall time in milliseconds and the server's peak
resident memory in MiB (its own, not its children's), as "median_ms peak_mib". With MCP_ANSWER_OUT set, the
answer line is also written to that file.

Usage: mcp_tool_call.py RUNS TOOL ARGUMENTS-JSON -- SERVER-COMMAND...
"""
import json
import os
import statistics
import subprocess
import sys
import time


def read_line(stream):
    line = stream.readline()
    if not line:
        raise SystemExit("the server ended before it answered")
    return line


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def one_run(command, tool, arguments):
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    initialize = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
                  "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                             "clientInfo": {"name": "benchmark", "version": "1"}}}
    server.stdin.write((json.dumps(initialize) + "\n").encode())
    server.stdin.flush()
    read_line(server.stdout)
    call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": tool, "arguments": arguments}}
    start = time.perf_counter()
    server.stdin.write((json.dumps(call) + "\n").encode())
    server.stdin.flush()
    answer = read_line(server.stdout)
    elapsed = time.perf_counter() - start
    peak = peak_mib(server.pid)
    server.stdin.close()
    server.wait()
    result = json.loads(answer).get("result")
    if result is None or result.get("isError"):
        raise SystemExit("the tool call failed: " + answer[:300].decode(errors="replace"))
    if os.environ.get("MCP_ANSWER_OUT"):
        with open(os.environ["MCP_ANSWER_OUT"], "wb") as out:
            out.write(answer)
    return elapsed * 1000, peak, len(answer)


def main():
    runs = int(sys.argv[1])
    tool = sys.argv[2]
    arguments = json.loads(sys.argv[3])
    command = sys.argv[sys.argv.index("--") + 1:]
    one_run(command, tool, arguments)
    times, peaks = [], []
    for _ in range(runs):
        elapsed, peak, _ = one_run(command, tool, arguments)
        times.append(elapsed)
        peaks.append(peak)
    print(f"{statistics.median(times):.1f} {max(peaks):.1f}")


if __name__ == "__main__":
    main()
