// The baseline of the MCP benchmarks: a minimal stdio MCP server on the official TypeScript SDK, with one
// tool that answers at once and one that waits, as a tool call waiting on an app would.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { z } from 'zod';

const server = new McpServer({ name: 'baseline', version: '1.0.0' });

server.registerTool('echo', { description: 'Returns its text', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }));

server.registerTool('wait', { description: 'Answers after the given seconds', inputSchema: { seconds: z.number() } },
    async ({ seconds }) => {
        await new Promise(resolve => setTimeout(resolve, seconds * 1000));
        return { content: [{ type: 'text', text: 'done' }] };
    });

await server.connect(new StdioServerTransport());
