package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"strconv"
	"strings"
	"sync/atomic"
	"time"

	"github.com/lucas-clemente/quic-go"
)

// runQUIC serves the stream commands over QUIC with mutual TLS, as the relay's QUIC endpoint
// does: quic-go with its default windows and stream limits, the given idle time-out and
// keep-alive. It reports "event connected ..." per connection and "event closed ..." when one
// ends, with the peer's close code and reason.
func runQUIC(args []string) error {
	fs := flag.NewFlagSet("quic", flag.ContinueOnError)
	listen := fs.String("listen", "127.0.0.1:0", "UDP address to listen on")
	certFile := fs.String("cert", "", "server certificate chain (PEM)")
	keyFile := fs.String("key", "", "server private key (PEM)")
	clientCA := fs.String("client-ca", "", "CA that client certificates must come from (PEM)")
	alpn := fs.String("alpn", "velto/1", "application protocol")
	idle := fs.Duration("idle", 30*time.Second, "maximum idle time advertised")
	keepAlive := fs.Duration("keepalive", 0, "keep-alive period; 0 turns keep-alive off")
	delay := fs.Duration("delay", 0, "hold every packet sent this long, for a round-trip time like a real network's")
	if err := fs.Parse(args); err != nil {
		return err
	}
	tlsConf, err := serverTLS(*certFile, *keyFile, *clientCA)
	if err != nil {
		return err
	}
	tlsConf.NextProtos = []string{*alpn}
	udp, err := net.ListenPacket("udp", *listen)
	if err != nil {
		return err
	}
	conn := &silenceableConn{UDPConn: udp.(*net.UDPConn)}
	if *delay > 0 {
		conn.startDelay(*delay)
	}
	traces := &tracer{connections: map[string]*connTrace{}}
	ln, err := quic.Listen(conn, tlsConf, &quic.Config{MaxIdleTimeout: *idle, KeepAlivePeriod: *keepAlive, Tracer: traces})
	if err != nil {
		return err
	}
	ready(udp.LocalAddr().String())
	for {
		c, err := ln.Accept(context.Background())
		if err != nil {
			return err
		}
		q := &quicPeer{conn: c, trace: traces.of(c.RemoteAddr()), silence: conn}
		state := c.ConnectionState().TLS
		event("connected client=%s alpn=%s tls=%#x version=%#x", state.PeerCertificates[0].Subject.CommonName,
			state.NegotiatedProtocol, state.Version, uint32(q.trace.version.Load()))
		go q.serveStreams()
	}
}

// silenceableConn drops every packet in both directions once silenced: the peer goes quiet
// without closing anything, as a dead network path would. It can also hold outgoing packets for a
// while. It hides the UDP socket's message calls, so quic-go reads and writes it datagram by
// datagram through these methods.
type silenceableConn struct {
	*net.UDPConn
	silent atomic.Bool
	held   chan heldPacket // with a delay: packets in the order sent
}

type heldPacket struct {
	due  time.Time
	data []byte
	to   net.Addr
}

// startDelay makes every packet leave delay after it was sent, in order.
func (c *silenceableConn) startDelay(delay time.Duration) {
	c.held = make(chan heldPacket, 1<<16)
	go func() {
		for p := range c.held {
			time.Sleep(time.Until(p.due.Add(delay)))
			c.UDPConn.WriteTo(p.data, p.to)
		}
	}()
}

func (c *silenceableConn) ReadMsgUDP() {}

func (c *silenceableConn) ReadFrom(b []byte) (int, net.Addr, error) {
	for {
		n, addr, err := c.UDPConn.ReadFrom(b)
		if err != nil || !c.silent.Load() {
			return n, addr, err
		}
	}
}

func (c *silenceableConn) WriteTo(b []byte, addr net.Addr) (int, error) {
	if c.silent.Load() {
		return len(b), nil
	}
	if c.held != nil {
		c.held <- heldPacket{time.Now(), append([]byte(nil), b...), addr}
		return len(b), nil
	}
	return c.UDPConn.WriteTo(b, addr)
}

type quicPeer struct {
	conn     quic.Connection
	trace    *connTrace
	silence  *silenceableConn
	produced atomic.Int64 // bytes the source commands of this connection have handed to quic-go
}

func (q *quicPeer) serveStreams() {
	for {
		st, err := q.conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go q.serve(st)
	}
}

// serve runs the command named by the stream's first line, which is read byte by byte so that
// nothing after it is consumed (flow-control tests count on that):
//
//	echo, sink, slowsink    as every peer (serveData)
//	source <n> <seed>   send n pattern bytes and end, then read to the end
//	open <k> <n>        open k streams to the client, each round-tripping n pattern bytes
//	watch               report "event watching", read until the stream ends or fails, then report
//	                    "event stream-end <how>"
//	hold                read nothing until the connection ends
//	stop                stop reading at once (STOP_SENDING 9); then wait for the end
//	reset <n>           send n pattern bytes, then reset the stream (RESET_STREAM 7)
//	close <code> <why>  close the connection with that application error
//	silence             drop every packet from now on, in both directions
//	produced [n]        wait until the source commands have handed at least n bytes to quic-go, then
//	                    report "event produced <bytes>" and answer the number (the answer may be
//	                    stuck behind a full connection window; the event is not)
//	params              answer the client's transport parameters
//	windows             answer the largest receive windows the client has granted
//	datagrams           answer the sizes of the client's first and largest datagram
func (q *quicPeer) serve(st quic.Stream) {
	defer st.Close()
	c := command(strings.Fields(readLine(st)))
	if serveData(c, st, st) {
		return
	}
	switch c.name() {
	case "source":
		_, err := io.Copy(&countingWriter{w: st, n: &q.produced}, newPattern(uint64(c.arg(2)), c.arg(1)))
		if err != nil {
			event("source-end %s", streamErrorText(err))
			return
		}
		st.Close()
		io.Copy(io.Discard, st)
	case "open":
		open := func() (io.ReadWriteCloser, error) { return q.conn.OpenStreamSync(context.Background()) }
		reply(st, openStreams(open, int(c.arg(1)), c.arg(2)))
	case "watch":
		event("watching")
		_, err := io.Copy(io.Discard, st)
		event("stream-end %s", streamErrorText(err))
	case "hold":
		<-q.conn.Context().Done()
	case "stop":
		st.CancelRead(9)
		<-q.conn.Context().Done()
	case "reset":
		io.Copy(st, newPattern(1, c.arg(1)))
		st.CancelWrite(7)
	case "close":
		q.conn.CloseWithError(quic.ApplicationErrorCode(c.arg(1)), strings.Join(c[2:], " "))
	case "silence":
		q.silence.silent.Store(true)
	case "produced":
		for q.produced.Load() < c.arg(1) {
			time.Sleep(10 * time.Millisecond)
		}
		n := q.produced.Load()
		event("produced %d", n)
		reply(st, strconv.FormatInt(n, 10))
	case "params":
		reply(st, q.trace.params())
	case "windows":
		reply(st, q.trace.windows())
	case "datagrams":
		reply(st, fmt.Sprintf("first=%d largest=%d", q.trace.firstPacket.Load(), q.trace.largestPacket.Load()))
	default:
		reply(st, "error unknown command "+c.name())
	}
}

func readLine(r io.Reader) string {
	var line []byte
	b := make([]byte, 1)
	for {
		if _, err := io.ReadFull(r, b); err != nil || b[0] == '\n' {
			return string(line)
		}
		line = append(line, b[0])
	}
}

func streamErrorText(err error) string {
	var streamErr *quic.StreamError
	switch {
	case err == nil:
		return "eof"
	case errors.As(err, &streamErr):
		return fmt.Sprintf("canceled code=%d", streamErr.ErrorCode)
	default:
		return "error " + err.Error()
	}
}

type countingWriter struct {
	w io.Writer
	n *atomic.Int64
}

func (c *countingWriter) Write(b []byte) (int, error) {
	n, err := c.w.Write(b)
	c.n.Add(int64(n))
	return n, err
}
