package main

import (
	"context"
	"errors"
	"fmt"
	"net"
	"sync"
	"sync/atomic"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

// tracer keeps, per connection, what the client put on the wire: its transport parameters, its
// version, its datagram sizes and the flow-control windows it granted.
type tracer struct {
	logging.NullTracer
	mu          sync.Mutex
	connections map[string]*connTrace // by the client's address
}

func (t *tracer) TracerForConnection(context.Context, logging.Perspective, logging.ConnectionID) logging.ConnectionTracer {
	return &connTrace{owner: t, sent: map[logging.StreamID]logging.ByteCount{}}
}

func (t *tracer) of(addr net.Addr) *connTrace {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.connections[addr.String()]
}

type connTrace struct {
	logging.NullConnectionTracer
	owner         *tracer
	version       atomic.Uint32
	firstPacket   atomic.Int64
	largestPacket atomic.Int64

	mu           sync.Mutex
	clientParams *logging.TransportParameters
	sent         map[logging.StreamID]logging.ByteCount // end of the data sent per stream
	sentTotal    logging.ByteCount
	streamWindow logging.ByteCount // largest MAX_STREAM_DATA beyond what was sent on that stream
	connWindow   logging.ByteCount // largest MAX_DATA beyond what was sent on all streams
}

func (c *connTrace) StartedConnection(_, remote net.Addr, _, _ logging.ConnectionID) {
	c.owner.mu.Lock()
	defer c.owner.mu.Unlock()
	c.owner.connections[remote.String()] = c
}

func (c *connTrace) ReceivedTransportParameters(p *logging.TransportParameters) {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.clientParams = p
}

func (c *connTrace) SentPacket(_ *logging.ExtendedHeader, _ logging.ByteCount, _ *logging.AckFrame, frames []logging.Frame) {
	c.mu.Lock()
	defer c.mu.Unlock()
	for _, f := range frames {
		if s, ok := f.(*logging.StreamFrame); ok && s.Offset+s.Length > c.sent[s.StreamID] {
			c.sentTotal += s.Offset + s.Length - c.sent[s.StreamID]
			c.sent[s.StreamID] = s.Offset + s.Length
		}
	}
}

func (c *connTrace) ReceivedPacket(hdr *logging.ExtendedHeader, size logging.ByteCount, frames []logging.Frame) {
	if c.firstPacket.CompareAndSwap(0, int64(size)) {
		c.version.Store(uint32(hdr.Version))
	}
	for largest := c.largestPacket.Load(); int64(size) > largest; largest = c.largestPacket.Load() {
		if c.largestPacket.CompareAndSwap(largest, int64(size)) {
			break
		}
	}
	c.mu.Lock()
	defer c.mu.Unlock()
	for _, f := range frames {
		switch f := f.(type) {
		case *logging.MaxStreamDataFrame:
			if w := f.MaximumStreamData - c.sent[f.StreamID]; w > c.streamWindow {
				c.streamWindow = w
			}
		case *logging.MaxDataFrame:
			if w := f.MaximumData - c.sentTotal; w > c.connWindow {
				c.connWindow = w
			}
		}
	}
}

func (c *connTrace) ClosedConnection(err error) {
	var appErr *quic.ApplicationError
	var idle *quic.IdleTimeoutError
	switch {
	case errors.As(err, &appErr):
		event("closed application remote=%t code=%#x reason=%q", appErr.Remote, uint64(appErr.ErrorCode), appErr.ErrorMessage)
	case errors.As(err, &idle):
		event("closed idle")
	default:
		event("closed other %v", err)
	}
}

func (c *connTrace) params() string {
	c.mu.Lock()
	defer c.mu.Unlock()
	p := c.clientParams
	if p == nil {
		return "error no transport parameters"
	}
	return fmt.Sprintf("idle=%s bidi-local=%d bidi-remote=%d uni=%d data=%d bidi-streams=%d uni-streams=%d datagram-frame=%d",
		p.MaxIdleTimeout, p.InitialMaxStreamDataBidiLocal, p.InitialMaxStreamDataBidiRemote, p.InitialMaxStreamDataUni,
		p.InitialMaxData, p.MaxBidiStreamNum, p.MaxUniStreamNum, p.MaxDatagramFrameSize)
}

func (c *connTrace) windows() string {
	c.mu.Lock()
	defer c.mu.Unlock()
	return fmt.Sprintf("stream=%d connection=%d", c.streamWindow, c.connWindow)
}
