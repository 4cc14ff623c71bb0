package main

import (
	"context"
	"io"
	"time"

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

// yamuxStream relies on the build's fixed yamux, whose Read goes on after a local close and
// whose streams can be reset.
type yamuxStream struct{ *yamux.Stream }

func (s yamuxStream) ID() uint64        { return uint64(s.StreamID()) }
func (s yamuxStream) CloseWrite() error { return s.Stream.Close() }
func (s yamuxStream) Abort()            { s.Stream.Reset() }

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
