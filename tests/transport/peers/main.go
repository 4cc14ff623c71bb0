// transportpeer is the far end of velto's transport tests and benchmarks, built on the reference
// implementations: hashicorp/yamux and gorilla/websocket, over plain TCP or TLS.
//
//	transportpeer yamux [flags]   yamux over TCP, serving the stream commands
//	transportpeer ws [flags]      a WebSocket server with one behaviour per path
//	transportpeer wss [flags]     WebSocket over TLS carrying yamux, like the relay's WSS endpoint
//	transportpeer quic [flags]    QUIC with mutual TLS (quic-go), like the relay's QUIC endpoint
//	transportpeer bench [flags]   the reference client for the transport benchmark
//	transportpeer selfbench [flags]  the same workloads against an in-process server: the Go stack's ceiling
//
// Servers print "ready <address>" on standard output once they listen, then one "event ..." line
// per thing a test may wait for.
package main

import (
	"fmt"
	"os"
	"sync"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: transportpeer yamux|ws|wss|quic|bench|selfbench [flags]")
		os.Exit(2)
	}
	commands := map[string]func([]string) error{
		"yamux":     runYamux,
		"ws":        runWS,
		"wss":       runWSS,
		"quic":      runQUIC,
		"bench":     runBench,
		"selfbench": runSelfBench,
	}
	run, ok := commands[os.Args[1]]
	if !ok {
		fmt.Fprintf(os.Stderr, "transportpeer: unknown command %q\n", os.Args[1])
		os.Exit(2)
	}
	if err := run(os.Args[2:]); err != nil {
		fmt.Fprintln(os.Stderr, "transportpeer:", err)
		os.Exit(1)
	}
}

var stdoutMu sync.Mutex

// event reports something a test may wait for, as one line on standard output.
func event(format string, args ...any) {
	stdoutMu.Lock()
	defer stdoutMu.Unlock()
	fmt.Printf("event "+format+"\n", args...)
}

func ready(addr string) {
	stdoutMu.Lock()
	defer stdoutMu.Unlock()
	fmt.Println("ready", addr)
}
