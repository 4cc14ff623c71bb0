// goagent is the end-to-end benchmark's reference agent: the agent's relay protocol written in Go
// with the libraries a Go developer would pick (quic-go, or gorilla/websocket + hashicorp/yamux;
// net/http towards the local service), so that the benchmark can put velto's agent beside it on the
// same relay, with the same load. It does only what the benchmark asks of an agent: it registers
// with an enrolled device's credentials, reports its services, heartbeats and serves
// "http_request" streams. No ssh, no batch commands, no reconnection.
//
//	goagent -home <dir> -service <name>=<port> [-wss <url>]
//
// -home is a velto home after `velto login` with VELTO_KEYSTORE=file: <dir>/.velto/config.json and
// <dir>/.velto/certs/bundle.json. Without -wss it connects over QUIC to the relay the config names.
// It prints "registered <transport>" once the relay has its service report, and runs until killed.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"net/url"
	"os"
	"path/filepath"
	"runtime"
	"strconv"
	"strings"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
	"github.com/lucas-clemente/quic-go"

	"velto/wsstream"
)

func main() {
	home := flag.String("home", os.Getenv("HOME"), "velto home holding .velto/config.json and .velto/certs/bundle.json")
	wssURL := flag.String("wss", "", "connect over WSS to this URL instead of QUIC")
	serviceFlag := flag.String("service", "", "the local service, as <name>=<port>")
	flag.Parse()
	log.SetFlags(log.Ltime | log.Lmicroseconds)
	if err := run(*home, *wssURL, *serviceFlag); err != nil {
		log.Fatalf("goagent: %v", err)
	}
}

func run(home, wssURL, serviceFlag string) error {
	svc, err := parseService(serviceFlag)
	if err != nil {
		return err
	}
	dev, err := loadDevice(filepath.Join(home, ".velto"))
	if err != nil {
		return err
	}
	var conn muxConn
	transport := "quic"
	if wssURL != "" {
		transport = "wss"
		conn, err = dialWSS(wssURL, dev)
	} else {
		conn, err = dialQUIC(dev.relay, dev)
	}
	if err != nil {
		return fmt.Errorf("connect: %w", err)
	}
	a := &agent{conn: conn, dev: dev, svc: svc, client: newLocalClient()}
	return a.run(transport)
}

type service struct {
	Name string `json:"name"`
	Port int    `json:"port"`
}

func parseService(s string) (service, error) {
	name, port, ok := strings.Cut(s, "=")
	n, err := strconv.Atoi(port)
	if !ok || name == "" || err != nil || n <= 0 || n > 65535 {
		return service{}, fmt.Errorf("-service %q: want <name>=<port>", s)
	}
	return service{name, n}, nil
}

// device is what enrollment left: the id, the relay's address and the mutual TLS settings.
type device struct {
	id    string
	relay string
	tls   *tls.Config
}

func loadDevice(dir string) (*device, error) {
	var config struct {
		DeviceID string `json:"deviceId"`
		RelayURL string `json:"relayUrl"`
	}
	if err := readJSON(filepath.Join(dir, "config.json"), &config); err != nil {
		return nil, err
	}
	// The PEM fields are base64 in the file, which encoding/json decodes into []byte by itself.
	var bundle struct {
		CertPEM  []byte `json:"certPem"`
		KeyPEM   []byte `json:"keyPem"`
		CAPEM    []byte `json:"caPem"`
		RelayPEM []byte `json:"relayPem"`
	}
	if err := readJSON(filepath.Join(dir, "certs", "bundle.json"), &bundle); err != nil {
		return nil, err
	}
	cert, err := tls.X509KeyPair(bundle.CertPEM, bundle.KeyPEM)
	if err != nil {
		return nil, fmt.Errorf("device certificate: %w", err)
	}
	trusted := bundle.CAPEM
	if len(bundle.RelayPEM) > 0 {
		trusted = bundle.RelayPEM
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(trusted) {
		return nil, errors.New("the bundle holds no relay certificate or CA")
	}
	relay := config.RelayURL
	if u, err := url.Parse(relay); err == nil && u.Host != "" {
		relay = u.Host
	}
	return &device{
		id:    config.DeviceID,
		relay: relay,
		tls:   &tls.Config{Certificates: []tls.Certificate{cert}, RootCAs: roots, MinVersion: tls.VersionTLS13},
	}, nil
}

func readJSON(path string, v any) error {
	b, err := os.ReadFile(path)
	if err != nil {
		return err
	}
	if err := json.Unmarshal(b, v); err != nil {
		return fmt.Errorf("%s: %w", path, err)
	}
	return nil
}

// muxConn is the relay connection, QUIC or yamux over WSS.
type muxConn interface {
	open(ctx context.Context) (stream, error)
	accept(ctx context.Context) (stream, error)
}

// stream is one relay stream. closeWrite ends our sending direction; finish ends the stream once
// its exchange is over, whether or not everything the other side sent was read.
type stream interface {
	io.ReadWriter
	closeWrite() error
	finish()
}

func serverName(addr string) string {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return addr
	}
	return host
}

func dialQUIC(addr string, dev *device) (muxConn, error) {
	conf := dev.tls.Clone()
	conf.ServerName = serverName(addr)
	conf.NextProtos = []string{"velto/1"}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, addr, conf, &quic.Config{
		MaxIdleTimeout:     30 * time.Second,
		KeepAlivePeriod:    10 * time.Second,
		MaxIncomingStreams: 1000,
	})
	if err != nil {
		return nil, err
	}
	return quicConn{conn}, nil
}

type quicConn struct{ conn quic.Connection }

func (q quicConn) open(ctx context.Context) (stream, error) {
	s, err := q.conn.OpenStreamSync(ctx)
	return quicStream{s}, err
}

func (q quicConn) accept(ctx context.Context) (stream, error) {
	s, err := q.conn.AcceptStream(ctx)
	return quicStream{s}, err
}

type quicStream struct{ quic.Stream }

func (s quicStream) closeWrite() error { return s.Close() }
func (s quicStream) finish() {
	s.Close()
	s.CancelRead(0)
}

func dialWSS(target string, dev *device) (muxConn, error) {
	u, err := url.Parse(target)
	if err != nil {
		return nil, err
	}
	conf := dev.tls.Clone()
	conf.ServerName = u.Hostname()
	dialer := websocket.Dialer{TLSClientConfig: conf, Subprotocols: []string{"velto/1"}, HandshakeTimeout: 10 * time.Second}
	ws, _, err := dialer.Dial(target, nil)
	if err != nil {
		return nil, err
	}
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = 256
	cfg.ConnectionWriteTimeout = 10 * time.Second
	cfg.MaxStreamWindowSize = 256 * 1024
	cfg.LogOutput = io.Discard
	session, err := yamux.Client(wsstream.New(ws), cfg)
	if err != nil {
		ws.Close()
		return nil, err
	}
	return yamuxConn{session}, nil
}

type yamuxConn struct{ session *yamux.Session }

func (y yamuxConn) open(context.Context) (stream, error) {
	s, err := y.session.OpenStream()
	return yamuxStream{s}, err
}

func (y yamuxConn) accept(context.Context) (stream, error) {
	s, err := y.session.AcceptStream()
	return yamuxStream{s}, err
}

type yamuxStream struct{ *yamux.Stream }

func (s yamuxStream) closeWrite() error { return s.Close() }
func (s yamuxStream) finish()           { s.Close() }

// Frames: a 4-byte big-endian length, then that much JSON.
const maxFrame = 1 << 20

func writeFrame(w io.Writer, v any) error {
	body, err := json.Marshal(v)
	if err != nil {
		return err
	}
	frame := make([]byte, 4, 4+len(body))
	binary.BigEndian.PutUint32(frame, uint32(len(body)))
	_, err = w.Write(append(frame, body...))
	return err
}

// readFrame reads one frame and nothing after it: a request body may follow on the same stream.
func readFrame(r io.Reader, v any) error {
	var header [4]byte
	if _, err := io.ReadFull(r, header[:]); err != nil {
		return err
	}
	n := binary.BigEndian.Uint32(header[:])
	if n > maxFrame {
		return fmt.Errorf("a frame of %d bytes, above the %d allowed", n, maxFrame)
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return err
	}
	return json.Unmarshal(body, v)
}

type envelope struct {
	Type    string          `json:"type"`
	Payload json.RawMessage `json:"payload,omitempty"`
}

type agent struct {
	conn   muxConn
	dev    *device
	svc    service
	client *http.Client
	token  string
}

// ask opens a stream, sends one message and reads the one answer.
func (a *agent) ask(kind string, payload, answer any) error {
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	st, err := a.conn.open(ctx)
	if err != nil {
		return err
	}
	defer st.finish()
	body, err := json.Marshal(payload)
	if err != nil {
		return err
	}
	if err := writeFrame(st, envelope{Type: kind, Payload: body}); err != nil {
		return err
	}
	st.closeWrite()
	return readFrame(st, answer)
}

func (a *agent) run(transport string) error {
	hostname, _ := os.Hostname()
	var registered struct {
		SessionToken       string `json:"sessionToken"`
		HeartbeatIntervalS int64  `json:"heartbeatIntervalS"`
	}
	err := a.ask("register", map[string]string{"agentVersion": "goagent", "arch": runtime.GOARCH, "deviceId": a.dev.id,
		"hostname": hostname, "os": runtime.GOOS, "relayRegion": "local"}, &registered)
	if err != nil {
		return fmt.Errorf("register: %w", err)
	}
	a.token = registered.SessionToken
	var ack struct{ OK bool }
	if err := a.ask("service_report", map[string][]service{"services": {a.svc}}, &ack); err != nil || !ack.OK {
		return fmt.Errorf("service report: ok=%v %v", ack.OK, err)
	}
	fmt.Println("registered", transport)
	period := time.Duration(registered.HeartbeatIntervalS) * time.Second
	if period <= 0 {
		period = 30 * time.Second
	}
	go a.heartbeat(period)
	for {
		st, err := a.conn.accept(context.Background())
		if err != nil {
			return fmt.Errorf("connection ended: %w", err)
		}
		go a.serve(st)
	}
}

func (a *agent) heartbeat(period time.Duration) {
	for range time.Tick(period) {
		var answer struct {
			OK            bool   `json:"ok"`
			ReconnectHint string `json:"reconnectHint"`
		}
		payload := map[string]any{"deviceId": a.dev.id, "sessionToken": a.token, "timestampMs": time.Now().UnixMilli()}
		if err := a.ask("heartbeat", payload, &answer); err != nil || !answer.OK {
			log.Fatalf("goagent: heartbeat: ok=%v %q %v", answer.OK, answer.ReconnectHint, err)
		}
	}
}

type requestHead struct {
	Service    string            `json:"service"`
	Method     string            `json:"method"`
	Path       string            `json:"path"`
	Headers    map[string]string `json:"headers"`
	BodyLength int64             `json:"bodyLength"`
}

type responseHead struct {
	StatusCode int               `json:"statusCode"`
	Headers    map[string]string `json:"headers,omitempty"`
}

type errorRecord struct {
	Error string `json:"error"`
}

// newLocalClient is one pooled client for every forwarded request: keep-alive connections to the
// local service, as many idle ones as the benchmark has streams, redirects handed back unfollowed.
func newLocalClient() *http.Client {
	transport := http.DefaultTransport.(*http.Transport).Clone()
	transport.Proxy = nil
	transport.MaxIdleConns = 512
	transport.MaxIdleConnsPerHost = 512
	return &http.Client{
		Transport:     transport,
		CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse },
	}
}

func (a *agent) serve(st stream) {
	defer st.finish()
	var env envelope
	if err := readFrame(st, &env); err != nil {
		return
	}
	if env.Type != "http_request" {
		writeFrame(st, errorRecord{"goagent serves http_request streams only, not " + env.Type})
		return
	}
	var head requestHead
	if err := json.Unmarshal(env.Payload, &head); err != nil {
		writeFrame(st, errorRecord{"bad http_request payload: " + err.Error()})
		return
	}
	if err := a.forward(st, &head); err != nil {
		writeFrame(st, errorRecord{err.Error()})
	}
}

// forward replays the request against the local service and streams the answer back; an error
// means nothing was written yet.
func (a *agent) forward(st stream, head *requestHead) error {
	if head.Service != a.svc.Name {
		return fmt.Errorf("unknown service %q", head.Service)
	}
	var body io.Reader = http.NoBody
	switch {
	case head.BodyLength > 0:
		body = io.LimitReader(st, head.BodyLength)
	case head.BodyLength < 0:
		body = st
	}
	target := fmt.Sprintf("http://127.0.0.1:%d%s", a.svc.Port, head.Path)
	req, err := http.NewRequest(head.Method, target, body)
	if err != nil {
		return err
	}
	req.ContentLength = head.BodyLength
	for name, value := range head.Headers {
		req.Header.Set(name, value)
	}
	resp, err := a.client.Do(req)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	answer := responseHead{StatusCode: resp.StatusCode, Headers: map[string]string{}}
	for _, name := range []string{"Content-Type", "Location"} {
		if v := resp.Header.Get(name); v != "" {
			answer.Headers[name] = v
		}
	}
	if writeFrame(st, answer) != nil {
		return nil
	}
	io.Copy(st, resp.Body)
	st.closeWrite()
	return nil
}
