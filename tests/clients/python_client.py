"""One session of the Python MCP SDK against `quarnel serve`: lists the tools
and calls each once. Usage: python_client.py QUARNEL DB CALLS MODE, where MODE is
the SDK's `mode` ("auto", "legacy" or a protocol version)."""

import asyncio
import json
import os
import sys

from mcp import Client, StdioServerParameters


async def main(binary: str, db: str, mode: str, calls: list) -> None:
    server = StdioServerParameters(command=binary, args=["serve", "--db", db], env=dict(os.environ))
    async with Client(server, mode=mode) as client:
        info = client.server_info
        server = f"{info.name} {info.version}" if info else "<none>"
        tools = (await client.list_tools()).tools
        print(f"python mcp mode={mode}: version {client.protocol_version}, server {server}, "
              f"tools {[t.name for t in tools]}")
        for name, arguments in calls:
            result = await client.call_tool(name, arguments)
            text = result.content[0].text
            print(f"  {name}: {text.splitlines()[0]}")


if __name__ == "__main__":
    binary, db, calls, mode = sys.argv[1:5]
    with open(calls) as f:
        asyncio.run(main(binary, db, mode, json.load(f)))
