// One session of the Go MCP SDK, in its default mode, against `quarnel
// serve`: lists the tools and calls each once.
// Usage: go run go_client.go QUARNEL DB CALLS
package main

import (
	"context"
	"encoding/json"
	"fmt"
	"log"
	"os"
	"os/exec"
	"strings"

	"github.com/modelcontextprotocol/go-sdk/mcp"
)

func main() {
	binary, db, callsPath := os.Args[1], os.Args[2], os.Args[3]
	var calls [][2]json.RawMessage
	data, err := os.ReadFile(callsPath)
	if err != nil {
		log.Fatal(err)
	}
	if err := json.Unmarshal(data, &calls); err != nil {
		log.Fatal(err)
	}

	ctx := context.Background()
	client := mcp.NewClient(&mcp.Implementation{Name: "go-client", Version: "1"}, nil)
	transport := &mcp.CommandTransport{Command: exec.Command(binary, "serve", "--db", db)}
	session, err := client.Connect(ctx, transport, nil)
	if err != nil {
		log.Fatal(err)
	}
	init := session.InitializeResult()
	server := "<nil>"
	if init.ServerInfo != nil {
		server = init.ServerInfo.Name + " " + init.ServerInfo.Version
	}
	tools, err := session.ListTools(ctx, nil)
	if err != nil {
		log.Fatal(err)
	}
	var names []string
	for _, t := range tools.Tools {
		names = append(names, t.Name)
	}
	fmt.Printf("go-sdk default: version %s, server %s, tools %v\n", init.ProtocolVersion, server, names)
	for _, call := range calls {
		var name string
		var arguments map[string]any
		if err := json.Unmarshal(call[0], &name); err != nil {
			log.Fatal(err)
		}
		if err := json.Unmarshal(call[1], &arguments); err != nil {
			log.Fatal(err)
		}
		res, err := session.CallTool(ctx, &mcp.CallToolParams{Name: name, Arguments: arguments})
		if err != nil {
			log.Fatalf("%s: %v", name, err)
		}
		text := res.Content[0].(*mcp.TextContent).Text
		fmt.Printf("  %s: %s\n", name, strings.SplitN(text, "\n", 2)[0])
	}
	if err := session.Close(); err != nil {
		log.Fatalf("close: %v", err)
	}
}
