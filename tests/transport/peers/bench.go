package main

import (
	"context"
	"flag"
	"fmt"
	"io"
	"net/url"
	"sort"
	"strings"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"

	"velto/wsstream"
)

// runBench measures a reference stack against a peer with the same workloads as velto's own
// transport benchmark, and prints one "result <name> <value>" line per figure: gorilla/websocket +
// hashicorp/yamux over crypto/tls against a wss peer (-url), or quic-go against a quic peer (-quic).
func runBench(args []string) error {
	fs := flag.NewFlagSet("bench", flag.ContinueOnError)
	target := fs.String("url", "", "wss URL of a transportpeer wss server")
	quicAddr := fs.String("quic", "", "address of a transportpeer quic server (instead of -url)")
	caFile := fs.String("ca", "", "CA of the server (PEM)")
	certFile := fs.String("cert", "", "client certificate (PEM)")
	keyFile := fs.String("key", "", "client key (PEM)")
	bytes := fs.Int64("bytes", 64<<20, "bytes per throughput run, split over the streams")
	streams := fs.Int("streams", 16, "streams of the multi-stream runs")
	rounds := fs.Int("rounds", 2000, "round trips of the latency run")
	if err := fs.Parse(args); err != nil {
		return err
	}
	var open opener
	if *quicAddr != "" {
		conn, err := dialQUICBench(*quicAddr, *caFile, *certFile, *keyFile)
		if err != nil {
			return err
		}
		defer conn.CloseWithError(0, "")
		open = func() (io.ReadWriteCloser, error) { return conn.OpenStreamSync(context.Background()) }
	} else {
		session, err := dialBench(*target, *caFile, *certFile, *keyFile)
		if err != nil {
			return err
		}
		defer session.Close()
		open = func() (io.ReadWriteCloser, error) { return session.OpenStream() }
	}
	for _, run := range []struct {
		name    string
		streams int
		command string
	}{
		{"upload-1", 1, "sink"}, {"download-1", 1, "source"},
		{fmt.Sprintf("upload-%d", *streams), *streams, "sink"}, {fmt.Sprintf("download-%d", *streams), *streams, "source"},
	} {
		mbps, err := throughput(open, run.streams, *bytes/int64(run.streams), run.command)
		if err != nil {
			return fmt.Errorf("%s: %w", run.name, err)
		}
		fmt.Printf("result %s %.1f\n", run.name, mbps)
	}
	rtt, err := latency(open, *rounds)
	if err != nil {
		return fmt.Errorf("rtt: %w", err)
	}
	fmt.Printf("result rtt-us %.1f\n", rtt)
	return nil
}

func dialBench(target, caFile, certFile, keyFile string) (*yamux.Session, error) {
	u, err := url.Parse(target)
	if err != nil {
		return nil, err
	}
	tlsConf, err := clientTLS(caFile, certFile, keyFile, u.Hostname())
	if err != nil {
		return nil, err
	}
	dialer := websocket.Dialer{TLSClientConfig: tlsConf, Subprotocols: []string{"velto/1"}}
	ws, _, err := dialer.Dial(target, nil)
	if err != nil {
		return nil, err
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	return yamux.Client(wsstream.New(ws), cfg)
}

// throughput moves n bytes on each of k streams at once, up ("sink") or down ("source"), and
// returns MB/s over all of them.
func throughput(open opener, k int, n int64, command string) (float64, error) {
	start := time.Now()
	if err := runAll(k, func(i int) error { return transfer(open, command, uint64(i), n) }); err != nil {
		return 0, err
	}
	return float64(n*int64(k)) / time.Since(start).Seconds() / 1e6, nil
}

func transfer(open opener, command string, seed uint64, n int64) error {
	st, err := open()
	if err != nil {
		return err
	}
	defer st.Close()
	var answer string
	if command == "sink" {
		io.WriteString(st, "sink\n")
		if _, err := io.Copy(st, newPattern(seed, n)); err != nil {
			return err
		}
		st.Close()
		b, _ := io.ReadAll(st)
		answer = strings.TrimSpace(string(b))
	} else {
		fmt.Fprintf(st, "source %d %d\n", n, seed)
		answer = digestOf(st, 0, 0)
	}
	if want := fmt.Sprintf("%d %s", n, patternDigest(seed, n)); answer != want {
		return fmt.Errorf("%s: got %q, want %q", command, answer, want)
	}
	return nil
}

// latency returns the median round trip, in microseconds, of a 64-byte message on an echo stream.
func latency(open opener, rounds int) (float64, error) {
	st, err := open()
	if err != nil {
		return 0, err
	}
	defer st.Close()
	io.WriteString(st, "echo\n")
	msg := make([]byte, 64)
	back := make([]byte, 64)
	times := make([]float64, 0, rounds)
	for i := 0; i < rounds; i++ {
		start := time.Now()
		if _, err := st.Write(msg); err != nil {
			return 0, err
		}
		if _, err := io.ReadFull(st, back); err != nil {
			return 0, err
		}
		times = append(times, float64(time.Since(start).Microseconds()))
	}
	sort.Float64s(times)
	return times[len(times)/2], nil
}
