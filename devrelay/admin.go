package main

import (
	"context"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"sync"
	"time"
)

// answers are what the relay and the control plane answer; tests change them at run time.
type answers struct {
	Register struct {
		Reject             string          `json:"reject"` // "" answers, "close" closes the stream unanswered, "drop" drops the connection
		HeartbeatIntervalS int             `json:"heartbeatIntervalS"`
		Answer             json.RawMessage `json:"answer,omitempty"` // sent verbatim instead of the generated answer
	} `json:"register"`
	Heartbeat     heartbeatAnswer `json:"heartbeat"`
	ServiceReport struct {
		OK     bool `json:"ok"`
		Silent bool `json:"silent"` // never answer; the stream stays open until the connection ends
	} `json:"serviceReport"`
	SSHDialError string `json:"sshDialError"`
	Enroll       struct {
		StatusCode int    `json:"statusCode"` // of a raw answer; 0 is 201
		RawBody    string `json:"rawBody"`    // answered verbatim instead of enrolling
	} `json:"enroll"`
	Version struct {
		StatusCode    int    `json:"statusCode"`
		LatestVersion string `json:"latestVersion"`
		MinVersion    string `json:"minVersion"`
		RawBody       string `json:"rawBody"`
	} `json:"version"`
	DeviceList struct {
		StatusCode  int               `json:"statusCode"`
		RequireAuth bool              `json:"requireAuth"`
		Status      map[string]string `json:"status"`  // device id -> status text shown instead of online/offline
		RawBody     string            `json:"rawBody"` // answered verbatim instead of the list
	} `json:"deviceList"`
	WSSSubprotocol string `json:"wssSubprotocol"` // "" echoes the endpoint's, "none" answers none, else this text
}

func (a answers) clone() answers {
	c := a
	c.Register.Answer = append(json.RawMessage(nil), a.Register.Answer...)
	c.DeviceList.Status = map[string]string{}
	for k, v := range a.DeviceList.Status {
		c.DeviceList.Status[k] = v
	}
	return c
}

// frameEvent is one framed message as it crossed the wire; raw keeps the exact bytes.
type frameEvent struct {
	Seq        int64           `json:"seq"`
	Time       time.Time       `json:"time"`
	Conn       string          `json:"conn"`
	Transport  string          `json:"transport"`
	DeviceID   string          `json:"deviceId"`
	Stream     uint64          `json:"stream"`
	StreamType string          `json:"streamType"`
	Direction  string          `json:"direction"` // "in" (to the relay) or "out"
	Raw        []byte          `json:"raw"`
	JSON       json.RawMessage `json:"json,omitempty"` // the body, when it is valid JSON
	Error      string          `json:"error,omitempty"`
}

type frameLog struct {
	mu     sync.Mutex
	events []frameEvent
	notify func()
}

func (l *frameLog) add(rs *relayStream, direction string, raw []byte, readErr error) {
	ev := frameEvent{
		Time: time.Now(), Conn: rs.conn.ID, Transport: rs.conn.Transport, DeviceID: rs.conn.CertDeviceID,
		Stream: rs.ID(), StreamType: rs.kind, Direction: direction, Raw: append([]byte(nil), raw...),
	}
	if len(raw) > 4 && json.Valid(raw[4:]) {
		ev.JSON = ev.Raw[4:]
	}
	if readErr != nil {
		ev.Error = readErr.Error()
	}
	if readErr == io.EOF && len(raw) == 0 {
		return // a stream that ended cleanly before a frame carried nothing worth logging
	}
	l.mu.Lock()
	ev.Seq = int64(len(l.events)) + 1
	l.events = append(l.events, ev)
	l.mu.Unlock()
	l.notify()
}

func (l *frameLog) since(seq int64, keep func(*frameEvent) bool) []frameEvent {
	l.mu.Lock()
	defer l.mu.Unlock()
	out := []frameEvent{}
	for i := int(seq); i >= 0 && i < len(l.events); i++ {
		if keep(&l.events[i]) {
			out = append(out, l.events[i])
		}
	}
	return out
}

func (s *server) adminHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/admin/info", func(w http.ResponseWriter, r *http.Request) { writeJSON(w, http.StatusOK, s.info()) })
	mux.HandleFunc("/admin/connections", s.adminConnections)
	mux.HandleFunc("/admin/frames", s.adminFrames)
	mux.HandleFunc("/admin/answers", s.adminAnswers)
	mux.HandleFunc("/admin/kick", s.adminKick)
	mux.HandleFunc("/admin/batch", s.adminBatch)
	mux.HandleFunc("/admin/raw", s.adminRaw)
	mux.HandleFunc("/admin/quic", s.adminQUIC)
	mux.HandleFunc("/admin/flood", s.adminFlood)
	mux.HandleFunc("/admin/flood/stop", s.adminFloodStop)
	mux.HandleFunc("/admin/wire", s.adminWire)
	mux.HandleFunc("/admin/release", s.adminRelease)
	return mux
}

type instanceInfo struct {
	Control      string `json:"control"`
	QUIC         string `json:"quic"`
	WSS          string `json:"wss"`
	Gateway      string `json:"gateway"`
	Admin        string `json:"admin"`
	Release      string `json:"release,omitempty"`
	StateDir     string `json:"stateDir"`
	CAPEM        string `json:"caPem"`
	RelayCertPEM string `json:"relayCertPem"`
	PinRelayCert bool   `json:"pinRelayCert"`
	QUICBlocked  bool   `json:"quicBlocked"`
	PID          int    `json:"pid"`
}

func (s *server) info() instanceInfo {
	s.mu.Lock()
	addrs := s.addrs
	s.mu.Unlock()
	return instanceInfo{
		Control: addrs["control"], QUIC: addrs["quic"], WSS: addrs["wss"], Gateway: addrs["gateway"],
		Admin: addrs["admin"], Release: addrs["release"], StateDir: s.opts.stateDir, CAPEM: string(s.ca.certPEM),
		RelayCertPEM: string(s.relayCert.certPEM), PinRelayCert: s.opts.pinRelayCert,
		QUICBlocked: s.udp.blocked.Load(), PID: os.Getpid(),
	}
}

// waitParam reads "wait" (seconds to wait for a first match), at most a minute.
func waitParam(r *http.Request) time.Duration {
	secs, _ := strconv.ParseFloat(r.URL.Query().Get("wait"), 64)
	return time.Duration(min(secs, 60) * float64(time.Second))
}

func min(a, b float64) float64 {
	if a < b {
		return a
	}
	return b
}

// GET /admin/connections?open=1&deviceId=&role=&transport=&registered=1&wait=S
func (s *server) adminConnections(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	keep := func(c *relayConn) bool {
		return (q.Get("open") == "" || c.Open == (q.Get("open") == "1")) &&
			(q.Get("registered") == "" || c.Registered == (q.Get("registered") == "1")) &&
			(q.Get("deviceId") == "" || c.DeviceID == q.Get("deviceId") || c.CertDeviceID == q.Get("deviceId")) &&
			(q.Get("role") == "" || c.Role == q.Get("role")) &&
			(q.Get("transport") == "" || c.Transport == q.Get("transport"))
	}
	var list []relayConn
	s.waitUntil(r.Context(), waitParam(r), func() bool {
		list = s.snapshotConns(keep)
		return len(list) > 0
	})
	if list == nil {
		list = []relayConn{}
	}
	writeJSON(w, http.StatusOK, map[string]any{"connections": list})
}

// GET /admin/frames?since=N&conn=&deviceId=&type=&direction=&wait=S
func (s *server) adminFrames(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	since, _ := strconv.ParseInt(q.Get("since"), 10, 64)
	keep := func(e *frameEvent) bool {
		return (q.Get("conn") == "" || e.Conn == q.Get("conn")) &&
			(q.Get("deviceId") == "" || e.DeviceID == q.Get("deviceId")) &&
			(q.Get("type") == "" || e.StreamType == q.Get("type")) &&
			(q.Get("direction") == "" || e.Direction == q.Get("direction"))
	}
	var events []frameEvent
	s.waitUntil(r.Context(), waitParam(r), func() bool {
		events = s.frames.since(since, keep)
		return len(events) > 0
	})
	writeJSON(w, http.StatusOK, map[string]any{"frames": events})
}

// GET /admin/answers shows the answers; POST merges the given JSON into them.
func (s *server) adminAnswers(w http.ResponseWriter, r *http.Request) {
	if r.Method == http.MethodPost {
		body, err := io.ReadAll(r.Body)
		if err == nil {
			s.mu.Lock()
			merged := s.answer.clone()
			if err = json.Unmarshal(body, &merged); err == nil {
				s.answer = merged
			}
			s.mu.Unlock()
		}
		if err != nil {
			http.Error(w, "bad answers: "+err.Error(), http.StatusBadRequest)
			return
		}
	}
	writeJSON(w, http.StatusOK, s.answers())
}

// target names a connection by id, or a device whose newest agent connection is meant.
type target struct {
	Conn     string `json:"conn"`
	DeviceID string `json:"deviceId"`
}

func decodeBody(w http.ResponseWriter, r *http.Request, v any) bool {
	if r.Method != http.MethodPost {
		http.Error(w, "use POST with a JSON body", http.StatusMethodNotAllowed)
		return false
	}
	if err := json.NewDecoder(r.Body).Decode(v); err != nil {
		http.Error(w, "bad request body: "+err.Error(), http.StatusBadRequest)
		return false
	}
	return true
}

// POST /admin/kick {"conn"} | {"deviceId"} | {"transport"} → {"kicked": n}
func (s *server) adminKick(w http.ResponseWriter, r *http.Request) {
	var req struct {
		target
		Transport string `json:"transport"`
	}
	if !decodeBody(w, r, &req) {
		return
	}
	n := s.kick(func(c *relayConn) bool {
		return (req.Conn == "" || c.ID == req.Conn) &&
			(req.DeviceID == "" || c.DeviceID == req.DeviceID || c.CertDeviceID == req.DeviceID) &&
			(req.Transport == "" || c.Transport == req.Transport)
	})
	writeJSON(w, http.StatusOK, map[string]int{"kicked": n})
}

// agentRequest decodes a POST body that names an agent connection and finds that
// connection; when there is none it has answered the request already.
func (s *server) agentRequest(w http.ResponseWriter, r *http.Request, req any, t *target) *relayConn {
	if !decodeBody(w, r, req) {
		return nil
	}
	c := s.connByRef(t.Conn, t.DeviceID)
	if c == nil {
		http.Error(w, fmt.Sprintf("no open agent connection for conn %q / device %q", t.Conn, t.DeviceID), http.StatusNotFound)
	}
	return c
}

// POST /admin/batch {"deviceId"|"conn", "operation", "timeoutS", "payload"?, "waitS"?}
// → {"answer": <the answer JSON or null>, "raw": base64 of the answer frame, "error": text}
func (s *server) adminBatch(w http.ResponseWriter, r *http.Request) {
	var req struct {
		target
		Operation string          `json:"operation"`
		TimeoutS  int             `json:"timeoutS"`
		Payload   json.RawMessage `json:"payload"`
		WaitS     float64         `json:"waitS"`
	}
	c := s.agentRequest(w, r, &req, &req.target)
	if c == nil {
		return
	}
	payload := any(req.Payload)
	if len(req.Payload) == 0 {
		payload = map[string]any{"operation": req.Operation, "timeoutS": req.TimeoutS}
	}
	rs, err := s.openStream(c, "batch_command", payload)
	if err != nil {
		writeJSON(w, http.StatusBadGateway, map[string]string{"error": "open stream: " + err.Error()})
		return
	}
	defer rs.Close()
	rs.SetReadDeadline(time.Now().Add(waitLimit(req.WaitS, 30)))
	var answer json.RawMessage
	raw, err := rs.recv(&answer)
	result := map[string]any{"answer": answer, "raw": raw, "error": ""}
	if err != nil {
		result["error"] = err.Error()
	}
	writeJSON(w, http.StatusOK, result)
}

func waitLimit(seconds, fallback float64) time.Duration {
	if seconds <= 0 {
		seconds = fallback
	}
	return time.Duration(seconds * float64(time.Second))
}

// POST /admin/raw {"deviceId"|"conn", "data": base64 | "chunks": [base64...], "closeWrite": bool
// (default true), "waitS": seconds to collect the answer (default 10)}
// → {"data": base64 of everything read, "eof": bool, "error": text}
func (s *server) adminRaw(w http.ResponseWriter, r *http.Request) {
	var req struct {
		target
		Data       []byte   `json:"data"`
		Chunks     [][]byte `json:"chunks"`
		CloseWrite *bool    `json:"closeWrite"`
		WaitS      float64  `json:"waitS"`
	}
	c := s.agentRequest(w, r, &req, &req.target)
	if c == nil {
		return
	}
	ctx, cancel := context.WithTimeout(r.Context(), 10*time.Second)
	defer cancel()
	st, err := c.mux.Open(ctx)
	if err != nil {
		writeJSON(w, http.StatusBadGateway, map[string]string{"error": "open stream: " + err.Error()})
		return
	}
	rs := &relayStream{muxStream: st, srv: s, conn: c, kind: "raw"}
	defer rs.Close()
	for _, chunk := range append([][]byte{req.Data}, req.Chunks...) {
		if len(chunk) > 0 {
			if err := rs.sendRaw(chunk); err != nil {
				break
			}
		}
	}
	if req.CloseWrite == nil || *req.CloseWrite {
		rs.CloseWrite()
	}
	rs.SetReadDeadline(time.Now().Add(waitLimit(req.WaitS, 10)))
	got, err := io.ReadAll(rs)
	result := map[string]any{"data": got, "eof": err == nil, "error": ""}
	if err != nil {
		result["error"] = err.Error()
	}
	s.frames.add(rs, "in", got, err)
	writeJSON(w, http.StatusOK, result)
}

// POST /admin/quic {"blocked": bool, "kick": bool} → {"blocked": bool}
func (s *server) adminQUIC(w http.ResponseWriter, r *http.Request) {
	var req struct {
		Blocked bool `json:"blocked"`
		Kick    bool `json:"kick"`
	}
	if r.Method == http.MethodPost {
		if !decodeBody(w, r, &req) {
			return
		}
		s.setQUICBlocked(req.Blocked, req.Kick)
	}
	writeJSON(w, http.StatusOK, map[string]bool{"blocked": s.udp.blocked.Load()})
}
