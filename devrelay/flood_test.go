package main

import (
	"context"
	"encoding/binary"
	"encoding/json"
	"io"
	"net/http"
	"strings"
	"sync/atomic"
	"testing"
	"time"
)

// holdUnlessTold serves every relay stream like an agent that ends a stream at once when its
// first four bytes are "end!" and otherwise waits for the relay to end it; ended counts the
// streams the relay ended.
func holdUnlessTold(a *simAgent, ended *atomic.Int32) {
	a.eachStream(func(st muxStream) {
		var first [4]byte
		if _, err := io.ReadFull(st, first[:]); err != nil || string(first[:]) == "end!" {
			return
		}
		io.Copy(io.Discard, st)
		ended.Add(1)
	})
}

func TestFloodHoldsStreamsUntilEitherSideEndsThem(t *testing.T) {
	for _, transport := range []string{"quic", "wss"} {
		t.Run(transport, func(t *testing.T) {
			tr := startRelay(t, "")
			dev := tr.enroll("pc", "dev-token", "")
			var endedByRelay atomic.Int32
			holdUnlessTold(dev.connect(tr, transport), &endedByRelay)

			var ended floodState
			tr.admin("/admin/flood", map[string]any{"deviceId": dev.id, "streams": 5, "data": []byte("end!")}, &ended)
			tr.admin("/admin/flood?wait=10&id="+ended.ID, nil, &ended)
			if ended.Opened != 5 || ended.Ended != 5 || ended.OpenError != "" {
				t.Errorf("streams the agent ends: %s", describe(ended))
			}

			var held floodState
			tr.admin("/admin/flood", map[string]any{"deviceId": dev.id, "streams": 7, "data": []byte("hold")}, &held)
			tr.admin("/admin/flood?wait=0.3&id="+held.ID, nil, &held)
			if held.Opened != 7 || held.Ended != 0 || held.Stopped {
				t.Errorf("streams the agent holds: %s", describe(held))
			}
			tr.admin("/admin/flood/stop", map[string]string{"id": held.ID}, &held)
			deadline := time.Now().Add(10 * time.Second)
			for endedByRelay.Load() < 7 && time.Now().Before(deadline) {
				time.Sleep(10 * time.Millisecond)
			}
			if !held.Stopped || held.Ended != 0 || endedByRelay.Load() != 7 {
				t.Errorf("stopped flood: %s, %d streams ended at the agent", describe(held), endedByRelay.Load())
			}
		})
	}
}

// A QUIC peer lets the relay open only as many streams as it allows (quic-go's default: 100);
// the flood says how many it got and why it stopped.
func TestFloodStopsOpeningAtTheTimeLimit(t *testing.T) {
	tr := startRelay(t, "")
	dev := tr.enroll("pc", "dev-token", "")
	var unused atomic.Int32
	holdUnlessTold(dev.connect(tr, "quic"), &unused)
	var state floodState
	tr.admin("/admin/flood", map[string]any{"deviceId": dev.id, "streams": 150, "data": []byte("hold"), "openS": 0.5}, &state)
	if state.Opened != 100 || !strings.Contains(state.OpenError, "deadline exceeded") {
		t.Errorf("flood beyond the peer's stream limit: %s", describe(state))
	}
}

func TestWireBytesReachTheAgentBetweenYamuxFrames(t *testing.T) {
	tr := startRelay(t, "")
	dev := tr.enroll("pc", "dev-token", "")
	agent := dev.connect(tr, "wss")
	// A window update with SYN for stream 1001: an odd id, which only the agent's side may
	// use. The packaged yamux takes it as a new stream all the same.
	frame := make([]byte, 12)
	frame[1], frame[3] = 1, 1
	binary.BigEndian.PutUint32(frame[4:], 1001)
	var written struct{ Written int }
	tr.admin("/admin/wire", map[string]any{"deviceId": dev.id, "data": frame}, &written)
	ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()
	st, err := agent.conn.Accept(ctx)
	if err != nil || st.ID() != 1001 || written.Written != 12 {
		t.Fatalf("accepted %v (%v) after %d bytes", st, err, written.Written)
	}

	quicDev := tr.enroll("other", "dev-token", "")
	quicDev.connect(tr, "quic")
	resp, err := http.Post(tr.url("admin", "/admin/wire"), "application/json", strings.NewReader(`{"deviceId":"`+quicDev.id+`","data":"AAAA"}`))
	if err != nil {
		t.Fatal(err)
	}
	resp.Body.Close()
	if resp.StatusCode != http.StatusBadRequest {
		t.Errorf("raw bytes into a QUIC connection answered %d", resp.StatusCode)
	}
}

func TestRawControlPlaneAnswers(t *testing.T) {
	tr := startRelay(t, "")
	cases := []struct {
		name, method, path string
		answers            string
		status             int
	}{
		{"enrollment", "POST", "/v1/devices/enroll", `{"enroll":{"rawBody":"{\"deviceId\":1e400}"}}`, 201},
		{"enrollment with status", "POST", "/v1/devices/enroll", `{"enroll":{"statusCode":200,"rawBody":"[[["}}`, 200},
		{"device list", "GET", "/v1/devices", `{"deviceList":{"rawBody":"{\"devices\":1e400}"}}`, 200},
		{"version", "GET", "/v1/agent/version", `{"version":{"statusCode":0,"rawBody":"{\"minVersion\":1e400}"}}`, 200},
	}
	for _, c := range cases {
		var set map[string]map[string]any
		if err := json.Unmarshal([]byte(c.answers), &set); err != nil {
			t.Fatal(err)
		}
		tr.admin("/admin/answers", set, nil)
		var want string
		for _, part := range set {
			want = part["rawBody"].(string)
		}
		req, _ := http.NewRequest(c.method, tr.url("control", c.path), strings.NewReader(`{"name":"pc"}`))
		req.Header.Set("Authorization", "Bearer dev-token")
		resp, err := http.DefaultClient.Do(req)
		if err != nil {
			t.Fatal(err)
		}
		body, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		if resp.StatusCode != c.status || string(body) != want || resp.Header.Get("Content-Type") != "application/json" {
			t.Errorf("%s: %d %q", c.name, resp.StatusCode, body)
		}
	}
}
