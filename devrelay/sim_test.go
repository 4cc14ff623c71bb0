package main

// A small agent simulator: enrolls through the control plane, dials the relay over QUIC or
// WSS with the issued certificate, speaks the framed exchanges and serves relay streams.

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"strconv"
	"strings"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
	"github.com/lucas-clemente/quic-go"

	"velto/wsstream"
)

type testRelay struct {
	t     *testing.T
	s     *server
	addrs map[string]string
}

// startRelay runs an instance on free loopback ports with a fresh state directory
// (or the given one) and extra flags.
func startRelay(t *testing.T, stateDir string, flags ...string) *testRelay {
	t.Helper()
	if stateDir == "" {
		stateDir = t.TempDir()
	}
	args := []string{"-state", stateDir, "-control", "0", "-quic", "0", "-wss", "0", "-gateway", "0", "-admin", "0"}
	opts, err := parseRelayFlags(append(args, flags...))
	if err != nil {
		t.Fatal(err)
	}
	s, err := newServer(opts)
	if err != nil {
		t.Fatal(err)
	}
	addrs, err := s.start()
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(s.stop)
	return &testRelay{t: t, s: s, addrs: addrs}
}

func (tr *testRelay) url(listener, path string) string {
	return "http://" + tr.addrs[listener] + path
}

// admin sends a JSON body (or none for GET) to the admin API and decodes the answer.
func (tr *testRelay) admin(path string, body, answer any) {
	tr.t.Helper()
	var resp *http.Response
	var err error
	if body == nil {
		resp, err = http.Get(tr.url("admin", path))
	} else {
		data, _ := json.Marshal(body)
		resp, err = http.Post(tr.url("admin", path), "application/json", bytes.NewReader(data))
	}
	if err != nil {
		tr.t.Fatal(err)
	}
	defer resp.Body.Close()
	data, _ := io.ReadAll(resp.Body)
	if resp.StatusCode != http.StatusOK {
		tr.t.Fatalf("admin %s: %d %s", path, resp.StatusCode, data)
	}
	if answer != nil {
		if err := json.Unmarshal(data, answer); err != nil {
			tr.t.Fatalf("admin %s: %v in %s", path, err, data)
		}
	}
}

type simDevice struct {
	id, org string
	cert    tls.Certificate
	roots   *x509.CertPool
	resp    enrollResponse
}

func (tr *testRelay) enroll(name, token, org string) *simDevice {
	tr.t.Helper()
	body, _ := json.Marshal(enrollRequest{Name: name, Hostname: name, OS: "windows", Arch: "amd64", AgentVersion: "0.3.2", OrganizationID: org})
	req, _ := http.NewRequest(http.MethodPost, tr.url("control", "/v1/devices/enroll"), bytes.NewReader(body))
	req.Header.Set("Content-Type", "application/json")
	req.Header.Set("Authorization", "Bearer "+token)
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		tr.t.Fatal(err)
	}
	defer resp.Body.Close()
	if resp.StatusCode != http.StatusCreated {
		data, _ := io.ReadAll(resp.Body)
		tr.t.Fatalf("enroll: %d %s", resp.StatusCode, data)
	}
	d := &simDevice{}
	if err := json.NewDecoder(resp.Body).Decode(&d.resp); err != nil {
		tr.t.Fatal(err)
	}
	d.id, d.org = d.resp.DeviceID, d.resp.OrganizationID
	if d.cert, err = tls.X509KeyPair([]byte(d.resp.CertPEM), []byte(d.resp.KeyPEM)); err != nil {
		tr.t.Fatal(err)
	}
	d.roots = x509.NewCertPool()
	trust := d.resp.CAPEM
	if d.resp.RelayCertPEM != "" {
		trust = d.resp.RelayCertPEM
	}
	d.roots.AppendCertsFromPEM([]byte(trust))
	return d
}

// dial connects as an agent (role "agent") or ssh client (role "ssh") over "quic" or "wss".
func (d *simDevice) dial(tr *testRelay, transport, role string) (muxConn, error) {
	protocol := map[string]string{roleAgent: alpnAgent, roleSSH: alpnSSH}[role]
	conf := &tls.Config{Certificates: []tls.Certificate{d.cert}, RootCAs: d.roots, MinVersion: tls.VersionTLS13, ServerName: "localhost"}
	if transport == "quic" {
		conf.NextProtos = []string{protocol}
		ctx, cancel := context.WithTimeout(context.Background(), 3*time.Second)
		defer cancel()
		conn, err := quic.DialAddrContext(ctx, tr.addrs["quic"], conf, &quic.Config{KeepAlivePeriod: 5 * time.Second, MaxIdleTimeout: 15 * time.Second})
		if err != nil {
			return nil, err
		}
		return quicMux{conn}, nil
	}
	dialer := websocket.Dialer{TLSClientConfig: conf, Subprotocols: []string{protocol}}
	ws, _, err := dialer.Dial("wss://"+tr.addrs["wss"]+"/ws/"+role, nil)
	if err != nil {
		return nil, err
	}
	session, err := yamux.Client(wsstream.New(ws), yamuxServerConfig(30*time.Second))
	if err != nil {
		return nil, err
	}
	return yamuxMux{session}, nil
}

// exchange opens a stream, sends one envelope, reads one framed answer and closes.
func exchange(conn muxConn, kind string, payload, answer any) error {
	st, err := conn.Open(context.Background())
	if err != nil {
		return err
	}
	defer st.Close()
	if err := writeEnvelope(st, kind, payload); err != nil {
		return err
	}
	_, body, err := readFrame(st)
	if err != nil {
		return err
	}
	return json.Unmarshal(body, answer)
}

func writeEnvelope(w io.Writer, kind string, payload any) error {
	body, err := json.Marshal(payload)
	if err != nil {
		return err
	}
	frame, err := encodeFrame(envelope{Type: kind, Payload: body})
	if err != nil {
		return err
	}
	_, err = w.Write(frame)
	return err
}

type simAgent struct {
	t        *testing.T
	dev      *simDevice
	conn     muxConn
	register map[string]any
}

// connect dials and registers, failing the test on any error.
func (d *simDevice) connect(tr *testRelay, transport string) *simAgent {
	tr.t.Helper()
	conn, err := d.dial(tr, transport, roleAgent)
	if err != nil {
		tr.t.Fatalf("dial %s: %v", transport, err)
	}
	tr.t.Cleanup(func() { conn.Close() })
	a := &simAgent{t: tr.t, dev: d, conn: conn}
	payload := map[string]string{"agentVersion": "0.3.2", "arch": "amd64", "deviceId": d.id, "hostname": "sim", "os": "windows", "relayRegion": "local"}
	if err := exchange(conn, "register", payload, &a.register); err != nil {
		tr.t.Fatalf("register: %v", err)
	}
	return a
}

func (a *simAgent) heartbeat(token string) heartbeatAnswer {
	a.t.Helper()
	var answer heartbeatAnswer
	payload := map[string]any{"deviceId": a.dev.id, "sessionToken": token, "timestampMs": time.Now().UnixMilli()}
	if err := exchange(a.conn, "heartbeat", payload, &answer); err != nil {
		a.t.Fatalf("heartbeat: %v", err)
	}
	return answer
}

func (a *simAgent) token() string { s, _ := a.register["sessionToken"].(string); return s }

// eachStream accepts relay streams until the connection ends and hands each to handle on a
// goroutine of its own, closing the stream after.
func (a *simAgent) eachStream(handle func(st muxStream)) {
	go func() {
		for {
			st, err := a.conn.Accept(context.Background())
			if err != nil {
				return
			}
			go func() {
				defer st.Close()
				handle(st)
			}()
		}
	}()
}

// serve accepts relay streams and hands each to the handler for its envelope type.
func (a *simAgent) serve(handlers map[string]func(st muxStream, payload json.RawMessage)) {
	a.eachStream(func(st muxStream) {
		_, body, err := readFrame(st)
		var env envelope
		if err != nil || json.Unmarshal(body, &env) != nil {
			return
		}
		if h := handlers[env.Type]; h != nil {
			h(st, env.Payload)
		}
	})
}

// forwardHTTP answers "http_request" streams the way an agent does: it replays the
// request against a local port and streams the answer back.
func forwardHTTP(ports map[string]int) func(muxStream, json.RawMessage) {
	return func(st muxStream, payload json.RawMessage) {
		var head httpRequestHead
		if err := json.Unmarshal(payload, &head); err != nil {
			writeRecord(st, map[string]string{"error": "bad request envelope: " + err.Error()})
			return
		}
		port, ok := ports[head.Service]
		if !ok {
			writeRecord(st, map[string]string{"error": "unknown service: " + head.Service})
			return
		}
		var body io.Reader = st
		if head.BodyLength >= 0 {
			body = io.LimitReader(st, head.BodyLength)
		}
		data, _ := io.ReadAll(body)
		req, err := http.NewRequest(head.Method, "http://localhost:"+strconv.Itoa(port)+head.Path, bytes.NewReader(data))
		if err != nil {
			writeRecord(st, map[string]string{"error": "build request: " + err.Error()})
			return
		}
		for k, v := range head.Headers {
			req.Header.Set(k, v)
		}
		resp, err := http.DefaultClient.Do(req)
		if err != nil {
			writeRecord(st, map[string]string{"error": "local request: " + err.Error()})
			return
		}
		defer resp.Body.Close()
		answer := map[string]any{"statusCode": resp.StatusCode}
		if ct := resp.Header.Get("Content-Type"); ct != "" {
			answer["headers"] = map[string]string{"Content-Type": ct}
		}
		writeRecord(st, answer)
		io.Copy(st, resp.Body)
	}
}

func writeRecord(w io.Writer, v any) {
	frame, _ := encodeFrame(v)
	w.Write(frame)
}

// waitConn waits until the admin API lists a connection matching query.
func (tr *testRelay) waitConn(query string) relayConn {
	tr.t.Helper()
	var list struct{ Connections []relayConn }
	tr.admin("/admin/connections?wait=10&"+query, nil, &list)
	if len(list.Connections) == 0 {
		tr.t.Fatalf("no connection matches %s", query)
	}
	return list.Connections[len(list.Connections)-1]
}

func mustContain(t *testing.T, got, want string) {
	t.Helper()
	if !strings.Contains(got, want) {
		t.Fatalf("%q does not contain %q", got, want)
	}
}

func describe(v any) string { data, _ := json.Marshal(v); return fmt.Sprintf("%s", data) }
