package main

import (
	"bufio"
	"crypto/sha256"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"net"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

type yamuxOptions struct {
	client       bool
	backlog      int
	keepAlive    time.Duration
	writeTimeout time.Duration
	accept       bool
}

func (o *yamuxOptions) register(fs *flag.FlagSet) {
	fs.BoolVar(&o.client, "client", false, "take the yamux client role (default: server)")
	fs.IntVar(&o.backlog, "backlog", 256, "accept backlog")
	fs.DurationVar(&o.keepAlive, "keepalive", 0, "ping period; 0 turns keep-alive off")
	fs.DurationVar(&o.writeTimeout, "write-timeout", 10*time.Second, "connection write time limit, also the ping time limit")
	fs.BoolVar(&o.accept, "accept", true, "accept streams and serve the stream commands (false: never accept)")
}

func (o *yamuxOptions) config() *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = o.backlog
	cfg.EnableKeepAlive = o.keepAlive > 0
	if o.keepAlive > 0 {
		cfg.KeepAliveInterval = o.keepAlive
	}
	cfg.ConnectionWriteTimeout = o.writeTimeout
	cfg.LogOutput = io.Discard
	return cfg
}

func runYamux(args []string) error {
	fs := flag.NewFlagSet("yamux", flag.ContinueOnError)
	listen := fs.String("listen", "127.0.0.1:0", "address to listen on")
	dial := fs.String("dial", "", "dial this address instead of listening")
	var o yamuxOptions
	o.register(fs)
	if err := fs.Parse(args); err != nil {
		return err
	}
	if *dial != "" {
		conn, err := net.Dial("tcp", *dial)
		if err != nil {
			return err
		}
		ready(conn.LocalAddr().String())
		serveSession(conn, &o)
		return nil
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		return err
	}
	ready(ln.Addr().String())
	for {
		conn, err := ln.Accept()
		if err != nil {
			return err
		}
		go serveSession(conn, &o)
	}
}

// serveSession runs one yamux session over conn until it ends.
func serveSession(conn io.ReadWriteCloser, o *yamuxOptions) {
	t := &tap{ReadWriteCloser: conn}
	var s *yamux.Session
	var err error
	if o.client {
		s, err = yamux.Client(t, o.config())
	} else {
		s, err = yamux.Server(t, o.config())
	}
	if err != nil {
		event("session-error %v", err)
		conn.Close()
		return
	}
	p := &peer{session: s, tap: t}
	if !o.accept {
		<-s.CloseChan()
		event("session-closed")
		return
	}
	for {
		st, err := s.AcceptStream()
		if err != nil {
			event("session-closed %v", err)
			return
		}
		go p.serve(st)
	}
}

// tap watches the frames that arrive and counts the pings the other side sends.
type tap struct {
	io.ReadWriteCloser
	header [12]byte
	filled int
	skip   uint32
	pings  atomic.Int64
}

func (t *tap) Read(b []byte) (int, error) {
	n, err := t.ReadWriteCloser.Read(b)
	t.scan(b[:n])
	return n, err
}

func (t *tap) scan(b []byte) {
	for len(b) > 0 {
		if t.skip > 0 {
			n := uint32(len(b))
			if n > t.skip {
				n = t.skip
			}
			t.skip -= n
			b = b[n:]
			continue
		}
		n := copy(t.header[t.filled:], b)
		t.filled += n
		b = b[n:]
		if t.filled < len(t.header) {
			return
		}
		t.filled = 0
		msgType, flags := t.header[1], uint16(t.header[2])<<8|uint16(t.header[3])
		length := uint32(t.header[8])<<24 | uint32(t.header[9])<<16 | uint32(t.header[10])<<8 | uint32(t.header[11])
		switch {
		case msgType == 0:
			t.skip = length
		case msgType == 2 && flags&1 != 0:
			t.pings.Add(1)
		}
	}
}

type peer struct {
	session *yamux.Session
	tap     *tap
}

// serve runs the command named by the stream's first line:
//
//	echo, sink, slowsink     as every peer (serveData)
//	source <n> <seed>        send n pattern bytes and end, then read to the end
//	open <k> <n>             open k streams to the other side, each sending n pattern bytes (seed =
//	                         index) and expecting them back; answer "ok" or "error <why>"
//	ping                     ping the other side; answer "ok" or "error <why>"
//	goaway                   send GoAway, answer "ok", then echo
//	flood <k>                open k streams at once and read one byte from each (at most 10 s);
//	                         answer "answered=<a> reset=<r> other=<o>", then end them all
//	pings                    answer the number of pings received so far
//	watch                    answer "watching", read until the stream fails or ends, report
//	                         "event stream-end <error>"
//	close-session            close the whole session
func (p *peer) serve(st *yamux.Stream) {
	defer st.Close()
	r := bufio.NewReader(st)
	line, err := r.ReadString('\n')
	if err != nil {
		return
	}
	c := command(strings.Fields(line))
	if serveData(c, r, st) {
		return
	}
	switch c.name() {
	case "source":
		io.Copy(st, newPattern(uint64(c.arg(2)), c.arg(1)))
		st.Close()
		io.Copy(io.Discard, r)
	case "open":
		open := func() (io.ReadWriteCloser, error) { return p.session.OpenStream() }
		reply(st, openStreams(open, int(c.arg(1)), c.arg(2)))
	case "ping":
		if _, err := p.session.Ping(); err != nil {
			reply(st, "error "+err.Error())
		} else {
			reply(st, "ok")
		}
	case "goaway":
		p.session.GoAway()
		reply(st, "ok")
		io.Copy(st, r)
	case "flood":
		reply(st, p.flood(int(c.arg(1))))
	case "pings":
		reply(st, strconv.FormatInt(p.tap.pings.Load(), 10))
	case "watch":
		reply(st, "watching")
		_, err := io.Copy(io.Discard, r)
		event("stream-end %v", err)
	case "close-session":
		p.session.Close()
	default:
		reply(st, "error unknown command "+c.name())
	}
}

// flood opens k streams at once, as a relay that opens more than the other side allows, and
// counts how they fare: answered with a byte, reset, or anything else (timeout, open failed).
func (p *peer) flood(k int) string {
	var answered, reset, other atomic.Int64
	var mu sync.Mutex
	var opened []*yamux.Stream
	runAll(k, func(int) error {
		st, err := p.session.OpenStream()
		if err != nil {
			other.Add(1)
			return nil
		}
		mu.Lock()
		opened = append(opened, st)
		mu.Unlock()
		st.SetReadDeadline(time.Now().Add(10 * time.Second))
		var b [1]byte
		switch _, err := io.ReadFull(st, b[:]); err {
		case nil:
			answered.Add(1)
		case yamux.ErrConnectionReset:
			reset.Add(1)
		default:
			other.Add(1)
		}
		return nil
	})
	for _, st := range opened {
		st.Close()
	}
	return fmt.Sprintf("answered=%d reset=%d other=%d", answered.Load(), reset.Load(), other.Load())
}

func reply(w io.Writer, text string) {
	io.WriteString(w, text+"\n")
}

// digestOf reads r to the end, chunk bytes at a time with a pause after each when chunk > 0.
func digestOf(r io.Reader, chunk int64, pause time.Duration) string {
	h := sha256.New()
	var total int64
	for {
		var n int64
		var err error
		if chunk > 0 {
			n, err = io.CopyN(h, r, chunk)
			time.Sleep(pause)
		} else {
			n, err = io.Copy(h, r)
			if err == nil {
				err = io.EOF
			}
		}
		total += n
		if err == io.EOF {
			return fmt.Sprintf("%d %s", total, hex.EncodeToString(h.Sum(nil)))
		}
		if err != nil {
			return "error " + err.Error()
		}
	}
}
