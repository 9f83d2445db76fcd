#!/usr/bin/env python3
"""tools/call requests through MCP server sessions over stdio, timed as a client sees them: from writing a
request to reading the last byte of its answer. Each server is started, initialized and called once to warm
up; then the calls go to the servers in turn, one each, RUNS times, so that whatever else the machine does
in the meantime weighs on every server alike. Prints one line per server, in the order given: its name, the
median wall time in milliseconds and its peak resident memory in MiB (its own, not its children's), as
"name median_ms peak_mib". With MCP_ANSWER_OUT set, the first server's last answer line is also written to
that file.

Usage: mcp_tool_call.py RUNS SERVER-JSON...
  where each SERVER-JSON is {"name": ..., "tool": ..., "arguments": {...}, "command": [...]}
"""
import json
import os
import statistics
import subprocess
import sys
import time


class LineReader:
    """Reads one answer line at a time straight from a pipe into a buffer it keeps: reading a 32 MB line
    into fresh memory, or through a buffered readline, costs the client about as much as a server takes to
    write it, and the client shares the machine with the server it times."""

    def __init__(self, stream):
        self.stream = stream
        self.buffer = bytearray(1 << 26)

    def read_line(self):
        size = 0
        while True:
            if size == len(self.buffer):
                self.buffer.extend(bytes(len(self.buffer)))
            with memoryview(self.buffer) as view:
                count = self.stream.readinto(view[size:])
            if not count:
                raise SystemExit("the server ended before it answered")
            end = self.buffer.find(b"\n", size, size + count)
            size += count
            if end >= 0:
                # One request at a time: nothing follows the answer's line feed.
                return bytes(memoryview(self.buffer)[:end + 1])


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Server:
    def __init__(self, described):
        self.name = described["name"]
        self.tool = described["tool"]
        self.arguments = described["arguments"]
        self.process = subprocess.Popen(described["command"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, bufsize=0)
        self.reader = LineReader(self.process.stdout)
        self.next_id = 0
        self.times = []
        self.answer = b""
        self.send({"method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "benchmark", "version": "1"}}})
        self.reader.read_line()

    def send(self, message):
        message = {"jsonrpc": "2.0", "id": self.next_id, **message}
        self.next_id += 1
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()

    def call(self):
        start = time.perf_counter()
        self.send({"method": "tools/call", "params": {"name": self.tool, "arguments": self.arguments}})
        answer = self.reader.read_line()
        elapsed = time.perf_counter() - start
        result = json.loads(answer).get("result")
        if result is None or result.get("isError"):
            raise SystemExit(f"{self.name}: the tool call failed: " + answer[:300].decode(errors="replace"))
        self.answer = answer
        return elapsed * 1000

    def end(self):
        peak = peak_mib(self.process.pid)
        self.process.stdin.close()
        self.process.wait()
        return peak


def main():
    runs = int(sys.argv[1])
    servers = [Server(json.loads(described)) for described in sys.argv[2:]]
    for server in servers:
        server.call()
    for _ in range(runs):
        for server in servers:
            server.times.append(server.call())
    if os.environ.get("MCP_ANSWER_OUT"):
        with open(os.environ["MCP_ANSWER_OUT"], "wb") as out:
            out.write(servers[0].answer)
    for server in servers:
        print(f"{server.name} {statistics.median(server.times):.1f} {server.end():.1f}")


if __name__ == "__main__":
    main()
