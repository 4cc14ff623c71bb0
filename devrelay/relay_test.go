package main

import (
	"bytes"
	"context"
	"encoding/json"
	"io"
	"strings"
	"testing"
)

var transports = []string{"quic", "wss"}

func TestRegisterHeartbeatAndServiceReport(t *testing.T) {
	for _, transport := range transports {
		t.Run(transport, func(t *testing.T) {
			tr := startRelay(t, "", "-heartbeat-interval", "7")
			dev := tr.enroll("pc", "dev-token", "")
			agent := dev.connect(tr, transport)
			if agent.token() == "" || agent.register["heartbeatIntervalS"] != float64(7) {
				t.Fatalf("register answer %s", describe(agent.register))
			}

			if got := agent.heartbeat(agent.token()); got != (heartbeatAnswer{OK: true}) {
				t.Errorf("default heartbeat answer %+v", got)
			}
			if got := agent.heartbeat("stale-token"); got.OK || got.ReconnectHint == "" {
				t.Errorf("heartbeat with a foreign token accepted: %+v", got)
			}
			set := heartbeatAnswer{OK: true, UpdateAvailable: true, ForceUpgrade: true}
			tr.admin("/admin/answers", map[string]any{"heartbeat": set}, nil)
			if got := agent.heartbeat(agent.token()); got != set {
				t.Errorf("heartbeat answer %+v, want %+v", got, set)
			}
			set = heartbeatAnswer{ReconnectHint: "maintenance"}
			tr.admin("/admin/answers", map[string]any{"heartbeat": set}, nil)
			if got := agent.heartbeat(agent.token()); got != set {
				t.Errorf("heartbeat answer %+v, want %+v", got, set)
			}

			var ack map[string]any
			report := map[string]any{"services": []service{{"jupyter", 8888}, {"ollama", 11434}}}
			if err := exchange(agent.conn, "service_report", report, &ack); err != nil || ack["ok"] != true {
				t.Fatalf("service report: %v %s", err, describe(ack))
			}
			c := tr.waitConn("open=1&registered=1&deviceId=" + dev.id)
			if c.Transport != transport || c.Role != roleAgent || len(c.Services) != 2 || c.Services[1].Name != "ollama" || c.Heartbeats != 4 {
				t.Errorf("connection record %s", describe(c))
			}
		})
	}
}

func TestRegisterSettings(t *testing.T) {
	tr := startRelay(t, "")
	dev := tr.enroll("pc", "dev-token", "")
	register := func() (muxConn, []byte, error) {
		conn, err := dev.dial(tr, "quic", roleAgent)
		if err != nil {
			t.Fatal(err)
		}
		t.Cleanup(func() { conn.Close() })
		st, err := conn.Open(context.Background())
		if err != nil {
			t.Fatal(err)
		}
		writeEnvelope(st, "register", map[string]string{"deviceId": dev.id})
		_, body, err := readFrame(st)
		return conn, body, err
	}

	tr.admin("/admin/answers", map[string]any{"register": map[string]any{"answer": map[string]any{"sessionToken": "fixed"}}}, nil)
	if _, body, err := register(); err != nil || string(body) != `{"sessionToken":"fixed"}` {
		t.Errorf("verbatim answer: %v %s", err, body)
	}
	tr.admin("/admin/answers", map[string]any{"register": map[string]any{"reject": "close"}}, nil)
	if _, _, err := register(); err != io.EOF {
		t.Errorf("rejected register: %v, want end of stream", err)
	}
	tr.admin("/admin/answers", map[string]any{"register": map[string]any{"reject": "drop"}}, nil)
	conn, _, err := register()
	if err == nil {
		t.Errorf("dropped register answered")
	}
	<-conn.Done()
}

func TestRegisterWithAnotherDevicesIDDropsTheConnection(t *testing.T) {
	tr := startRelay(t, "")
	a, b := tr.enroll("a", "dev-token", ""), tr.enroll("b", "dev-token", "")
	conn, err := a.dial(tr, "wss", roleAgent)
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	var answer map[string]any
	if err := exchange(conn, "register", map[string]string{"deviceId": b.id}, &answer); err == nil {
		t.Fatalf("registered as another device: %s", describe(answer))
	}
	<-conn.Done()
}

// echoSSH answers an "ssh_request" like a server that reads the client's whole input
// before replying: it only works if half-closes pass through the relay both ways.
func echoSSH(st muxStream, _ json.RawMessage) {
	data, _ := io.ReadAll(st)
	st.Write(append([]byte("got:"), data...))
}

func TestSSHDialSplicesWithHalfClose(t *testing.T) {
	for _, transport := range transports {
		t.Run(transport, func(t *testing.T) {
			tr := startRelay(t, "")
			target := tr.enroll("target", "dev-token", "")
			client := tr.enroll("laptop", "dev-token", "")
			target.connect(tr, transport).serve(map[string]func(muxStream, json.RawMessage){"ssh_request": echoSSH})

			conn, err := client.dial(tr, transport, roleSSH)
			if err != nil {
				t.Fatal(err)
			}
			defer conn.Close()
			st, err := conn.Open(context.Background())
			if err != nil {
				t.Fatal(err)
			}
			writeEnvelope(st, "ssh_dial", map[string]string{"deviceId": "target"})
			_, body, err := readFrame(st)
			if err != nil || string(body) != `{"ok":true,"error":""}` {
				t.Fatalf("ack %v %s", err, body)
			}
			payload := bytes.Repeat([]byte("ssh bytes "), 50000)
			go func() {
				st.Write(payload)
				st.CloseWrite()
			}()
			got, err := io.ReadAll(st)
			if err != nil || !bytes.Equal(got, append([]byte("got:"), payload...)) {
				t.Fatalf("spliced answer: %v, %d bytes", err, len(got))
			}
		})
	}
}

func TestSSHDialRefusals(t *testing.T) {
	tr := startRelay(t, "", "-tokens", "tok-a=org-a,tok-b=org-b")
	client := tr.enroll("laptop", "tok-a", "")
	tr.enroll("sleeper", "tok-a", "")
	tr.enroll("foreign", "tok-b", "").connect(tr, "quic")
	conn, err := client.dial(tr, "wss", roleSSH)
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	cases := []struct{ device, setting, want string }{
		{"nobody", "", "device nobody not found"},
		{"sleeper", "", "device sleeper is not online — run: velto up on that machine"},
		{"foreign", "", "access denied: device foreign is not in the same org"},
		{"sleeper", "tunnel refused for a test", "tunnel refused for a test"},
	}
	for _, c := range cases {
		tr.admin("/admin/answers", map[string]any{"sshDialError": c.setting}, nil)
		var ack dialAnswer
		if err := exchange(conn, "ssh_dial", map[string]string{"deviceId": c.device}, &ack); err != nil {
			t.Fatal(err)
		}
		if ack.OK || ack.Error != c.want {
			t.Errorf("dial %s: %+v, want error %q", c.device, ack, c.want)
		}
	}
}

func TestUnknownStreamTypesAreClosedUnanswered(t *testing.T) {
	tr := startRelay(t, "")
	agent := tr.enroll("pc", "dev-token", "").connect(tr, "quic")
	for _, kind := range []string{"ssh_dial", "Register", ""} {
		var answer map[string]any
		if err := exchange(agent.conn, kind, map[string]string{}, &answer); err != io.EOF {
			t.Errorf("type %q on an agent connection: %v %s", kind, err, describe(answer))
		}
	}
}

func TestFrameLimits(t *testing.T) {
	big := `"` + strings.Repeat("x", maxFrame-2) + `"`
	if frame, err := encodeFrame(json.RawMessage(big)); err != nil || len(frame) != 4+maxFrame {
		t.Fatalf("1 MiB body refused: %v", err)
	}
	if _, err := encodeFrame(json.RawMessage(big + " ")); err != nil {
		// json.RawMessage is compacted on encoding, so the space is dropped: still fits.
		t.Fatalf("compact body refused: %v", err)
	}
	if _, err := frameBytes(make([]byte, maxFrame+1)); err != errTooLarge {
		t.Fatalf("oversized body: %v", err)
	}
	cases := []struct {
		name  string
		input []byte
		err   error
		raw   int
	}{
		{"empty stream", nil, io.EOF, 0},
		{"short header", []byte{0, 0}, io.ErrUnexpectedEOF, 2},
		{"announced too large", []byte{0, 0x10, 0, 1, '{'}, errTooLarge, 4},
		{"short body", []byte{0, 0, 0, 5, '{', '}'}, io.ErrUnexpectedEOF, 6},
		{"exact", []byte{0, 0, 0, 2, '{', '}', 'x'}, nil, 6},
	}
	for _, c := range cases {
		raw, _, err := readFrame(bytes.NewReader(c.input))
		if err != c.err || len(raw) != c.raw {
			t.Errorf("%s: err %v raw %d, want %v %d", c.name, err, len(raw), c.err, c.raw)
		}
	}
}
