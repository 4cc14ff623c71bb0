package main

import (
	"context"
	"fmt"
	"io"
	"sync"
	"time"
)

// server is one devrelay instance: control plane, relay, gateway and admin API share it.
type server struct {
	opts      options
	ca        *devCA
	relayCert *issued
	devices   *deviceStore
	frames    *frameLog
	udp       *blockableConn
	release   *releaseServer    // nil without -release
	addrs     map[string]string // actual listener addresses, by name
	closers   []io.Closer       // listeners and servers, closed by stop

	mu      sync.Mutex
	conns   []*relayConn // every connection since start, in order of arrival
	nextID  int
	floods  []*flood
	answer  answers
	changed chan struct{} // closed and replaced at every change, for waiting readers
}

func newServer(opts options) (*server, error) {
	ca, err := loadOrCreateCA(opts.stateDir)
	if err != nil {
		return nil, err
	}
	relayCert, err := ca.loadOrIssueServer(opts.stateDir, opts.relayHosts)
	if err != nil {
		return nil, fmt.Errorf("relay certificate: %w", err)
	}
	devices, err := openDeviceStore(opts.stateDir)
	if err != nil {
		return nil, err
	}
	s := &server{
		opts:      opts,
		ca:        ca,
		relayCert: relayCert,
		devices:   devices,
		answer:    opts.answers,
		changed:   make(chan struct{}),
	}
	s.frames = &frameLog{notify: s.notify}
	if opts.releaseAddr != "" {
		if s.release, err = newReleaseServer(opts.stateDir, opts.releaseVersion, opts.releaseFiles); err != nil {
			return nil, err
		}
	}
	return s, nil
}

// notify wakes everyone waiting for a change of connections or of the frame log.
func (s *server) notify() {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.notifyLocked()
}

func (s *server) notifyLocked() {
	close(s.changed)
	s.changed = make(chan struct{})
}

// update changes connection state under the lock and wakes waiters.
func (s *server) update(change func()) {
	s.mu.Lock()
	defer s.mu.Unlock()
	change()
	s.notifyLocked()
}

// waitUntil re-evaluates ready after every change until it holds or the time is up.
func (s *server) waitUntil(ctx context.Context, limit time.Duration, ready func() bool) bool {
	deadline := time.NewTimer(limit)
	defer deadline.Stop()
	for {
		s.mu.Lock()
		changed := s.changed
		s.mu.Unlock()
		if ready() {
			return true
		}
		select {
		case <-changed:
		case <-deadline.C:
			return ready()
		case <-ctx.Done():
			return false
		}
	}
}

func (s *server) addConn(c *relayConn) {
	s.update(func() {
		s.nextID++
		c.ID = fmt.Sprintf("c%d", s.nextID)
		c.Open = true
		c.OpenedAt = time.Now()
		s.conns = append(s.conns, c)
	})
}

func (s *server) connClosed(c *relayConn) {
	s.update(func() {
		now := time.Now()
		c.Open = false
		c.ClosedAt = &now
	})
}

// snapshotConns copies the connections that match keep, for reading without the lock.
func (s *server) snapshotConns(keep func(*relayConn) bool) []relayConn {
	s.mu.Lock()
	defer s.mu.Unlock()
	var out []relayConn
	for _, c := range s.conns {
		if keep(c) {
			out = append(out, *c)
		}
	}
	return out
}

// agentFor is the newest open, registered agent connection of a device.
func (s *server) agentFor(deviceID string) *relayConn {
	s.mu.Lock()
	defer s.mu.Unlock()
	for i := len(s.conns) - 1; i >= 0; i-- {
		c := s.conns[i]
		if c.Open && c.Registered && c.Role == roleAgent && c.DeviceID == deviceID {
			return c
		}
	}
	return nil
}

// connByRef finds an open agent connection by connection id or device id.
func (s *server) connByRef(connID, deviceID string) *relayConn {
	if connID == "" {
		return s.agentFor(deviceID)
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, c := range s.conns {
		if c.ID == connID && c.Open {
			return c
		}
	}
	return nil
}

func (s *server) online(deviceID string) bool { return s.agentFor(deviceID) != nil }

// kick closes every open connection that match selects and returns how many.
func (s *server) kick(match func(*relayConn) bool) int {
	var victims []*relayConn
	s.mu.Lock()
	for _, c := range s.conns {
		if c.Open && match(c) {
			victims = append(victims, c)
		}
	}
	s.mu.Unlock()
	for _, c := range victims {
		c.mux.Close()
	}
	return len(victims)
}

func (s *server) answers() answers {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.answer.clone()
}

// stop closes the listeners and every connection; tests run many instances in one process.
func (s *server) stop() {
	for _, c := range s.closers {
		c.Close()
	}
	if s.release != nil {
		s.release.Close() // after its servers have dropped their connections
	}
	s.kick(func(*relayConn) bool { return true })
}
