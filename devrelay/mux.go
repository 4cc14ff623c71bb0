package main

import (
	"context"
	"encoding/binary"
	"errors"
	"io"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
	"github.com/lucas-clemente/quic-go"
)

// muxConn is one multiplexed connection, QUIC or yamux over WSS, seen from the relay.
type muxConn interface {
	Accept(ctx context.Context) (muxStream, error)
	Open(ctx context.Context) (muxStream, error)
	Close() error
	Done() <-chan struct{}
}

// muxStream is a bidirectional stream. CloseWrite ends only our sending direction;
// Close ends the stream gracefully in both directions; Abort tears it down at once
// (unblocking a pending Write).
type muxStream interface {
	io.Reader
	io.Writer
	ID() uint64
	CloseWrite() error
	Close() error
	Abort()
	SetReadDeadline(t time.Time) error
}

type quicMux struct{ conn quic.Connection }

func (q quicMux) Accept(ctx context.Context) (muxStream, error) {
	s, err := q.conn.AcceptStream(ctx)
	if err != nil {
		return nil, err
	}
	return quicStream{s}, nil
}

func (q quicMux) Open(ctx context.Context) (muxStream, error) {
	s, err := q.conn.OpenStreamSync(ctx)
	if err != nil {
		return nil, err
	}
	return quicStream{s}, nil
}

func (q quicMux) Close() error          { return q.conn.CloseWithError(0, "") }
func (q quicMux) Done() <-chan struct{} { return q.conn.Context().Done() }

type quicStream struct{ quic.Stream }

func (s quicStream) ID() uint64        { return uint64(s.StreamID()) }
func (s quicStream) CloseWrite() error { return s.Stream.Close() }
func (s quicStream) Close() error {
	err := s.Stream.Close()
	s.CancelRead(0)
	return err
}
func (s quicStream) Abort() {
	s.CancelRead(0)
	s.CancelWrite(0)
}

type yamuxMux struct{ session *yamux.Session }

func (y yamuxMux) Accept(context.Context) (muxStream, error) {
	s, err := y.session.AcceptStream()
	if err != nil {
		return nil, err
	}
	return yamuxStream{s}, nil
}

// Open gives up when ctx ends: the packaged yamux blocks without a limit while the peer has
// not acknowledged AcceptBacklog streams. A stream that opens after that is closed at once.
func (y yamuxMux) Open(ctx context.Context) (muxStream, error) {
	type opened struct {
		s   *yamux.Stream
		err error
	}
	done := make(chan opened, 1)
	go func() {
		s, err := y.session.OpenStream()
		done <- opened{s, err}
	}()
	select {
	case o := <-done:
		if o.err != nil {
			return nil, o.err
		}
		return yamuxStream{o.s}, nil
	case <-ctx.Done():
		go func() {
			if o := <-done; o.err == nil {
				o.s.Close()
			}
		}()
		return nil, ctx.Err()
	}
}

func (y yamuxMux) Close() error          { return y.session.Close() }
func (y yamuxMux) Done() <-chan struct{} { return y.session.CloseChan() }

// yamuxStream relies on the build's fixed yamux, whose Read goes on after a local close.
type yamuxStream struct{ *yamux.Stream }

func (s yamuxStream) ID() uint64        { return uint64(s.StreamID()) }
func (s yamuxStream) CloseWrite() error { return s.Stream.Close() }
func (s yamuxStream) Abort()            { s.Stream.Close() }

// yamuxServerConfig mirrors the agents' client settings: a big accept backlog, pings,
// a 10 s write limit and 256 KiB stream windows.
func yamuxServerConfig(keepAlive time.Duration) *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = 256
	cfg.EnableKeepAlive = keepAlive > 0
	if keepAlive > 0 {
		cfg.KeepAliveInterval = keepAlive
	}
	cfg.ConnectionWriteTimeout = 10 * time.Second
	cfg.MaxStreamWindowSize = 256 * 1024
	cfg.LogOutput = io.Discard
	return cfg
}

// wsByteStream presents a WebSocket as one continuous byte stream: every write is one
// binary message, incoming messages are read back to back. It follows the yamux frames
// written through it, so that writeBetweenFrames can slip bytes in between two of them.
type wsByteStream struct {
	ws     *websocket.Conn
	reader io.Reader

	writeMu  sync.Mutex
	boundary *sync.Cond // signalled after every write, for writeBetweenFrames
	header   []byte     // the part of a yamux header written so far
	bodyLeft uint32     // bytes of a data frame's body still to be written
	broken   bool       // a write failed or the stream was closed: no frame will be finished
}

func newWSByteStream(ws *websocket.Conn) *wsByteStream {
	w := &wsByteStream{ws: ws}
	w.boundary = sync.NewCond(&w.writeMu)
	return w
}

func (w *wsByteStream) Read(p []byte) (int, error) {
	for {
		if w.reader == nil {
			_, r, err := w.ws.NextReader()
			if err != nil {
				return 0, err
			}
			w.reader = r
		}
		n, err := w.reader.Read(p)
		if err == io.EOF {
			w.reader = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (w *wsByteStream) Write(p []byte) (int, error) {
	w.writeMu.Lock()
	defer w.writeMu.Unlock()
	defer w.boundary.Broadcast()
	if err := w.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		w.broken = true
		return 0, err
	}
	w.follow(p)
	return len(p), nil
}

// follow keeps track of where the yamux frames in p begin and end. yamux writes a header
// and its body in separate writes; only data frames have a body (the length field of the
// other types is a window delta, a ping id or an error code).
func (w *wsByteStream) follow(p []byte) {
	const headerSize, typeData = 12, 0
	for len(p) > 0 {
		if w.bodyLeft > 0 {
			n := uint32(len(p))
			if n > w.bodyLeft {
				n = w.bodyLeft
			}
			w.bodyLeft -= n
			p = p[n:]
			continue
		}
		n := headerSize - len(w.header)
		if n > len(p) {
			n = len(p)
		}
		w.header = append(w.header, p[:n]...)
		p = p[n:]
		if len(w.header) == headerSize {
			if w.header[1] == typeData {
				w.bodyLeft = binary.BigEndian.Uint32(w.header[8:])
			}
			w.header = w.header[:0]
		}
	}
}

// writeBetweenFrames writes raw bytes as one message once yamux has finished the frame it
// is writing, for bytes no yamux session would send.
func (w *wsByteStream) writeBetweenFrames(p []byte) error {
	w.writeMu.Lock()
	defer w.writeMu.Unlock()
	for !w.broken && (len(w.header) > 0 || w.bodyLeft > 0) {
		w.boundary.Wait()
	}
	if w.broken {
		return errors.New("the WebSocket is closed")
	}
	return w.ws.WriteMessage(websocket.BinaryMessage, p)
}

// Close closes the WebSocket first: that ends a write blocked on a stalled peer, which holds
// writeMu.
func (w *wsByteStream) Close() error {
	msg := websocket.FormatCloseMessage(websocket.CloseNormalClosure, "")
	w.ws.WriteControl(websocket.CloseMessage, msg, time.Now().Add(time.Second))
	err := w.ws.Close()
	w.writeMu.Lock()
	w.broken = true
	w.boundary.Broadcast()
	w.writeMu.Unlock()
	return err
}
