package main

import (
	"context"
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

func (y yamuxMux) Open(context.Context) (muxStream, error) {
	s, err := y.session.OpenStream()
	if err != nil {
		return nil, err
	}
	return yamuxStream{s}, nil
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
// binary message, incoming messages are read back to back.
type wsByteStream struct {
	ws      *websocket.Conn
	reader  io.Reader
	writeMu sync.Mutex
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
	if err := w.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (w *wsByteStream) Close() error {
	msg := websocket.FormatCloseMessage(websocket.CloseNormalClosure, "")
	w.ws.WriteControl(websocket.CloseMessage, msg, time.Now().Add(time.Second))
	return w.ws.Close()
}
