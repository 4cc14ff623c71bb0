package main

import (
	"context"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"net/url"
	"sort"
	"strconv"
	"strings"
	"syscall"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
	"github.com/lucas-clemente/quic-go"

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
		open = quicOpener(conn)
	} else {
		session, err := dialBench(*target, *caFile, *certFile, *keyFile)
		if err != nil {
			return err
		}
		defer session.Close()
		open = yamuxOpener(session)
	}
	return measure(open, *bytes, *streams, *rounds)
}

func quicOpener(conn quic.Connection) opener {
	return func() (io.ReadWriteCloser, error) { return conn.OpenStreamSync(context.Background()) }
}

func yamuxOpener(session *yamux.Session) opener {
	return func() (io.ReadWriteCloser, error) { return session.OpenStream() }
}

// measure runs the workloads through open and prints "result <name> <value>" per figure and, for
// each throughput run, "cpu <name> <seconds per GiB>": this process's CPU time over the run.
func measure(open opener, bytes int64, streams, rounds int) error {
	for _, run := range []struct {
		name    string
		streams int
		command string
	}{
		{"upload-1", 1, "discard"}, {"download-1", 1, "emit"},
		{fmt.Sprintf("upload-%d", streams), streams, "discard"}, {fmt.Sprintf("download-%d", streams), streams, "emit"},
	} {
		cpuBefore := cpuSeconds()
		mbps, err := throughput(open, run.streams, bytes/int64(run.streams), run.command)
		if err != nil {
			return fmt.Errorf("%s: %w", run.name, err)
		}
		fmt.Printf("result %s %.1f\n", run.name, mbps)
		moved := float64(bytes/int64(run.streams)*int64(run.streams)) / (1 << 30)
		fmt.Printf("cpu %s %.3f\n", run.name, (cpuSeconds()-cpuBefore)/moved)
	}
	rtt, err := latency(open, rounds)
	if err != nil {
		return fmt.Errorf("rtt: %w", err)
	}
	fmt.Printf("result rtt-us %.1f\n", rtt)
	return nil
}

// cpuSeconds is the user and system time this process has used so far.
func cpuSeconds() float64 {
	var usage syscall.Rusage
	if syscall.Getrusage(syscall.RUSAGE_SELF, &usage) != nil {
		return 0
	}
	return time.Duration(usage.Utime.Nano() + usage.Stime.Nano()).Seconds()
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
	return dialYamux(target, tlsConf)
}

// dialYamux opens a yamux client session over gorilla/websocket, TLS configured by tlsConf.
func dialYamux(target string, tlsConf *tls.Config) (*yamux.Session, error) {
	dialer := websocket.Dialer{TLSClientConfig: tlsConf, Subprotocols: []string{"velto/1"}}
	ws, _, err := dialer.Dial(target, nil)
	if err != nil {
		return nil, err
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	return yamux.Client(wsstream.New(ws), cfg)
}

// throughput moves n bytes on each of k streams at once, up ("discard") or down ("emit"), and
// returns MB/s over all of them.
func throughput(open opener, k int, n int64, command string) (float64, error) {
	start := time.Now()
	if err := runAll(k, func(int) error { return transfer(open, command, n) }); err != nil {
		return 0, err
	}
	return float64(n*int64(k)) / time.Since(start).Seconds() / 1e6, nil
}

// transfer moves n bytes on a fresh stream: up to "discard" or down from "emit". Only the count is
// checked; whether the bytes arrive intact is the tests' concern, and hashing them here would cap
// the rate at the hash's.
func transfer(open opener, command string, n int64) error {
	st, err := open()
	if err != nil {
		return err
	}
	defer st.Close()
	var answer string
	if command == "discard" {
		io.WriteString(st, "discard\n")
		if err := emit(st, n); err != nil {
			return err
		}
		st.Close()
		b, _ := io.ReadAll(st)
		answer = strings.TrimSpace(string(b))
	} else {
		fmt.Fprintf(st, "emit %d\n", n)
		answer = countOf(st)
	}
	if want := strconv.FormatInt(n, 10); answer != want {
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
