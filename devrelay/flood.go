package main

import (
	"context"
	"fmt"
	"io"
	"log"
	"net/http"
	"time"
)

// A flood is a set of streams the relay opens on one agent connection, each starting with
// the same bytes (often fewer than a whole frame) and then left open, to see how an agent
// copes with more streams than it should take on and with peers that never finish.

const maxFloodStreams = 10000

type flood struct {
	id   string
	conn *relayConn
	// Guarded by server.mu, changed through server.update so that waiters see it.
	streams []*relayStream
	ended   int // streams whose other side ended (FIN, reset, or the connection gone) before stop
	stopped bool
}

// floodState is what the admin API tells about a flood.
type floodState struct {
	ID        string `json:"id"`
	Conn      string `json:"conn"`
	Opened    int    `json:"opened"`
	Ended     int    `json:"ended"`
	OpenError string `json:"openError"` // why fewer than the asked-for streams opened, else ""
	Stopped   bool   `json:"stopped"`
}

func (s *server) floodState(f *flood, openError string) floodState {
	s.mu.Lock()
	defer s.mu.Unlock()
	return floodState{ID: f.id, Conn: f.conn.ID, Opened: len(f.streams), Ended: f.ended, OpenError: openError, Stopped: f.stopped}
}

// startFlood opens up to n streams one after the other until the time limit for opening,
// writes data on each and keeps reading each until the agent ends it.
func (s *server) startFlood(c *relayConn, n int, data []byte, openLimit time.Duration) (*flood, string) {
	f := &flood{conn: c}
	s.update(func() {
		s.floods = append(s.floods, f)
		f.id = fmt.Sprintf("f%d", len(s.floods))
	})
	ctx, cancel := context.WithTimeout(context.Background(), openLimit)
	defer cancel()
	for i := 0; i < n; i++ {
		st, err := c.mux.Open(ctx)
		if err != nil {
			return f, err.Error()
		}
		rs := &relayStream{muxStream: st, srv: s, conn: c, kind: "flood"}
		stopped := false
		s.update(func() {
			f.streams = append(f.streams, rs)
			stopped = f.stopped
		})
		if stopped {
			rs.Close()
			return f, "stopped while opening"
		}
		if len(data) > 0 {
			rs.sendRaw(data) // a stream the agent has reset already shows up as ended
		}
		go s.watchFloodStream(f, rs)
	}
	return f, ""
}

func (s *server) watchFloodStream(f *flood, rs *relayStream) {
	io.Copy(io.Discard, rs)
	s.update(func() {
		if !f.stopped {
			f.ended++
		}
	})
}

func (s *server) stopFlood(f *flood) {
	var streams []*relayStream
	s.update(func() {
		f.stopped = true
		streams = f.streams
	})
	for _, rs := range streams {
		rs.Close()
	}
}

func (s *server) floodByID(id string) *flood {
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, f := range s.floods {
		if f.id == id {
			return f
		}
	}
	return nil
}

// POST /admin/flood {"deviceId"|"conn", "streams": n, "data": base64, "openS": seconds (default 10)}
// → floodState, once every stream is open or opening ran out of time.
// GET /admin/flood?id=&wait=S → floodState, waiting up to S seconds until the agent has ended
// every stream of the flood.
func (s *server) adminFlood(w http.ResponseWriter, r *http.Request) {
	if r.Method == http.MethodGet {
		f := s.floodByID(r.URL.Query().Get("id"))
		if f == nil {
			http.Error(w, fmt.Sprintf("no flood %q", r.URL.Query().Get("id")), http.StatusNotFound)
			return
		}
		s.waitUntil(r.Context(), waitParam(r), func() bool {
			st := s.floodState(f, "")
			return st.Ended == st.Opened
		})
		writeJSON(w, http.StatusOK, s.floodState(f, ""))
		return
	}
	var req struct {
		target
		Streams int     `json:"streams"`
		Data    []byte  `json:"data"`
		OpenS   float64 `json:"openS"`
	}
	c := s.agentRequest(w, r, &req, &req.target)
	if c == nil {
		return
	}
	if req.Streams < 1 || req.Streams > maxFloodStreams {
		http.Error(w, fmt.Sprintf("streams must be between 1 and %d", maxFloodStreams), http.StatusBadRequest)
		return
	}
	f, openError := s.startFlood(c, req.Streams, req.Data, waitLimit(req.OpenS, 10))
	writeJSON(w, http.StatusOK, s.floodState(f, openError))
}

// POST /admin/flood/stop {"id"} → floodState; the relay closes every stream of the flood.
func (s *server) adminFloodStop(w http.ResponseWriter, r *http.Request) {
	var req struct {
		ID string `json:"id"`
	}
	if !decodeBody(w, r, &req) {
		return
	}
	f := s.floodByID(req.ID)
	if f == nil {
		http.Error(w, fmt.Sprintf("no flood %q", req.ID), http.StatusNotFound)
		return
	}
	s.stopFlood(f)
	writeJSON(w, http.StatusOK, s.floodState(f, ""))
}

// POST /admin/wire {"deviceId"|"conn", "data": base64} → {"written": n}: the bytes go into a WSS
// connection's byte stream as they are, between two of the relay's yamux frames.
func (s *server) adminWire(w http.ResponseWriter, r *http.Request) {
	var req struct {
		target
		Data []byte `json:"data"`
	}
	c := s.agentRequest(w, r, &req, &req.target)
	if c == nil {
		return
	}
	if c.wire == nil {
		http.Error(w, fmt.Sprintf("connection %s is %s; raw bytes go only under yamux on WSS", c.ID, c.Transport), http.StatusBadRequest)
		return
	}
	if err := c.wire.WriteBetweenFrames(req.Data); err != nil {
		writeJSON(w, http.StatusBadGateway, map[string]string{"error": err.Error()})
		return
	}
	log.Printf("connection %s: %d raw bytes written under yamux", c.ID, len(req.Data))
	writeJSON(w, http.StatusOK, map[string]int{"written": len(req.Data)})
}
