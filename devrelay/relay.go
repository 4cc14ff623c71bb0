package main

import (
	"context"
	"crypto/rand"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
	"github.com/lucas-clemente/quic-go"

	"velto/wsstream"
)

const (
	alpnAgent = "velto/1"
	alpnSSH   = "velto/ssh"
	roleAgent = "agent"
	roleSSH   = "ssh"
)

// relayConn is one authenticated connection of an agent or of an ssh client.
type relayConn struct {
	ID           string          `json:"id"`
	Transport    string          `json:"transport"` // "quic" or "wss"
	Role         string          `json:"role"`      // "agent" or "ssh"
	Protocol     string          `json:"protocol"`  // ALPN or WebSocket subprotocol
	Remote       string          `json:"remote"`
	CertDeviceID string          `json:"certDeviceId"`
	DeviceID     string          `json:"deviceId"`
	Registered   bool            `json:"registered"`
	Register     json.RawMessage `json:"register,omitempty"`
	SessionToken string          `json:"sessionToken"`
	Services     []service       `json:"services"`
	Heartbeats   int             `json:"heartbeats"`
	Open         bool            `json:"open"`
	OpenedAt     time.Time       `json:"openedAt"`
	ClosedAt     *time.Time      `json:"closedAt,omitempty"`

	mux  muxConn
	wire *wsstream.Stream // WSS only: the bytes under yamux, for frames yamux would never send
}

type service struct {
	Name string `json:"name"`
	Port int    `json:"port"`
}

// relayStream is a stream of one connection whose framed messages go to the frame log.
type relayStream struct {
	muxStream
	srv  *server
	conn *relayConn
	kind string
}

// recv reads one framed message into v and returns the frame's bytes as they arrived.
func (rs *relayStream) recv(v any) ([]byte, error) {
	raw, body, err := readFrame(rs)
	if err == nil && rs.kind == "" {
		var env envelope
		if json.Unmarshal(body, &env) == nil {
			rs.kind = env.Type
		}
	}
	rs.srv.frames.add(rs, "in", raw, err)
	if err != nil {
		return raw, err
	}
	return raw, json.Unmarshal(body, v)
}

func (rs *relayStream) send(v any) error {
	frame, err := encodeFrame(v)
	if err != nil {
		return err
	}
	return rs.sendRaw(frame)
}

func (rs *relayStream) sendRaw(b []byte) error {
	rs.srv.frames.add(rs, "out", b, nil)
	_, err := rs.Write(b)
	return err
}

// blockableConn is the relay's UDP socket. While blocked it stays bound but swallows every
// datagram in both directions, as a firewall that drops UDP would.
type blockableConn struct {
	net.PacketConn
	blocked atomic.Bool
}

func (c *blockableConn) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		n, addr, err := c.PacketConn.ReadFrom(p)
		if err != nil || !c.blocked.Load() {
			return n, addr, err
		}
	}
}

// SetReadBuffer and SyscallConn let the QUIC library enlarge the socket's receive buffer.
func (c *blockableConn) SetReadBuffer(bytes int) error {
	return c.PacketConn.(*net.UDPConn).SetReadBuffer(bytes)
}

func (c *blockableConn) SyscallConn() (syscall.RawConn, error) {
	return c.PacketConn.(*net.UDPConn).SyscallConn()
}

func (c *blockableConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	if c.blocked.Load() {
		return len(p), nil
	}
	return c.PacketConn.WriteTo(p, addr)
}

func (s *server) listenQUIC(addr string) (net.Addr, error) {
	udp, err := net.ListenPacket("udp", addr)
	if err != nil {
		return nil, fmt.Errorf("quic listen %s: %w", addr, err)
	}
	s.udp = &blockableConn{PacketConn: udp}
	tlsConf, err := serverTLS(s.ca, s.relayCert, []string{alpnAgent, alpnSSH})
	if err != nil {
		return nil, err
	}
	ln, err := quic.Listen(s.udp, tlsConf, &quic.Config{
		MaxIdleTimeout:        s.opts.quicIdle,
		KeepAlivePeriod:       s.opts.quicKeepAlive,
		MaxIncomingStreams:    1000,
		MaxIncomingUniStreams: -1,
	})
	if err != nil {
		return nil, fmt.Errorf("quic listen %s: %w", addr, err)
	}
	s.closers = append(s.closers, ln, udp)
	go func() {
		for {
			conn, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			go s.acceptQUIC(conn)
		}
	}()
	return udp.LocalAddr(), nil
}

func (s *server) acceptQUIC(conn quic.Connection) {
	state := conn.ConnectionState().TLS
	role := roleAgent
	if state.NegotiatedProtocol == alpnSSH {
		role = roleSSH
	}
	s.serveConn(&relayConn{
		Transport:    "quic",
		Role:         role,
		Protocol:     state.NegotiatedProtocol,
		Remote:       conn.RemoteAddr().String(),
		CertDeviceID: commonName(state.PeerCertificates),
		mux:          quicMux{conn},
	})
}

// setQUICBlocked kicks first when asked, so that the close reaches the peers before the
// socket starts swallowing packets.
func (s *server) setQUICBlocked(blocked, kick bool) {
	if kick {
		s.kick(func(c *relayConn) bool { return c.Transport == "quic" })
	}
	s.udp.blocked.Store(blocked)
}

// wssHandler serves the WebSocket endpoints: /ws/agent and /ws/ssh.
func (s *server) wssHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/ws/agent", s.acceptWSS(roleAgent, alpnAgent))
	mux.HandleFunc("/ws/ssh", s.acceptWSS(roleSSH, alpnSSH))
	return mux
}

func (s *server) acceptWSS(role, protocol string) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		offered := websocket.Subprotocols(r)
		if len(offered) > 0 && !contains(offered, protocol) {
			http.Error(w, fmt.Sprintf("this endpoint speaks subprotocol %q, not %q", protocol, offered), http.StatusBadRequest)
			return
		}
		answer := http.Header{}
		switch chosen := s.answers().WSSSubprotocol; chosen {
		case "":
			if len(offered) > 0 {
				answer.Set("Sec-WebSocket-Protocol", protocol)
			}
		case "none":
		default:
			answer.Set("Sec-WebSocket-Protocol", chosen)
		}
		upgrader := websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}
		ws, err := upgrader.Upgrade(w, r, answer)
		if err != nil {
			return // the upgrader has answered the client already
		}
		wire := wsstream.New(ws)
		session, err := yamux.Server(wire, yamuxServerConfig(s.opts.yamuxKeepAlive))
		if err != nil {
			ws.Close()
			return
		}
		s.serveConn(&relayConn{
			Transport:    "wss",
			Role:         role,
			Protocol:     ws.Subprotocol(),
			Remote:       r.RemoteAddr,
			CertDeviceID: commonName(r.TLS.PeerCertificates),
			mux:          yamuxMux{session},
			wire:         wire,
		})
	}
}

// serveConn registers the connection and serves the streams its peer opens until it ends.
func (s *server) serveConn(c *relayConn) {
	s.addConn(c)
	log.Printf("%s %s connection %s from %s (certificate %s)", c.Transport, c.Role, c.ID, c.Remote, c.CertDeviceID)
	defer func() {
		c.mux.Close()
		s.connClosed(c)
		log.Printf("connection %s closed", c.ID)
	}()
	for {
		st, err := c.mux.Accept(context.Background())
		if err != nil {
			return
		}
		go s.serveStream(c, st)
	}
}

func (s *server) serveStream(c *relayConn, st muxStream) {
	rs := &relayStream{muxStream: st, srv: s, conn: c}
	defer rs.Close()
	var env envelope
	if _, err := rs.recv(&env); err != nil {
		log.Printf("connection %s: stream %d: %v", c.ID, st.ID(), err)
		return
	}
	switch c.Role + ":" + env.Type {
	case roleAgent + ":register":
		s.handleRegister(rs, env.Payload)
	case roleAgent + ":heartbeat":
		s.handleHeartbeat(rs, env.Payload)
	case roleAgent + ":service_report":
		s.handleServiceReport(rs, env.Payload)
	case roleSSH + ":ssh_dial":
		s.handleSSHDial(rs, env.Payload)
	default:
		log.Printf("connection %s: %s stream of type %q ignored", c.ID, c.Role, env.Type)
	}
}

type registerPayload struct {
	AgentVersion string `json:"agentVersion"`
	Arch         string `json:"arch"`
	DeviceID     string `json:"deviceId"`
	Hostname     string `json:"hostname"`
	OS           string `json:"os"`
	RelayRegion  string `json:"relayRegion"`
}

func (s *server) handleRegister(rs *relayStream, payload json.RawMessage) {
	var p registerPayload
	if err := json.Unmarshal(payload, &p); err != nil {
		log.Printf("connection %s: register payload: %v", rs.conn.ID, err)
		return
	}
	deviceID := p.DeviceID
	if deviceID == "" {
		deviceID = rs.conn.CertDeviceID
	}
	if deviceID != rs.conn.CertDeviceID {
		log.Printf("connection %s: register as %q with the certificate of %q refused", rs.conn.ID, deviceID, rs.conn.CertDeviceID)
		rs.conn.mux.Close()
		return
	}
	a := s.answers().Register
	switch a.Reject {
	case "close":
		return
	case "drop":
		rs.conn.mux.Close()
		return
	}
	answer := []byte(a.Answer)
	if len(a.Answer) == 0 || string(a.Answer) == "null" {
		answer, _ = json.Marshal(map[string]any{"sessionToken": randomHex(16), "heartbeatIntervalS": a.HeartbeatIntervalS})
	}
	var token struct{ SessionToken string }
	json.Unmarshal(answer, &token)
	s.update(func() {
		rs.conn.DeviceID = deviceID
		rs.conn.Registered = true
		rs.conn.Register = payload
		rs.conn.SessionToken = token.SessionToken
	})
	log.Printf("connection %s: device %s registered (agent %s on %q)", rs.conn.ID, deviceID, p.AgentVersion, p.Hostname)
	frame, err := frameBytes(answer)
	if err == nil {
		rs.sendRaw(frame)
	}
}

type heartbeatAnswer struct {
	OK              bool   `json:"ok"`
	ReconnectHint   string `json:"reconnectHint"`
	UpdateAvailable bool   `json:"updateAvailable"`
	ForceUpgrade    bool   `json:"forceUpgrade"`
}

func (s *server) handleHeartbeat(rs *relayStream, payload json.RawMessage) {
	var p struct {
		DeviceID     string `json:"deviceId"`
		SessionToken string `json:"sessionToken"`
		TimestampMs  int64  `json:"timestampMs"`
	}
	if err := json.Unmarshal(payload, &p); err != nil {
		log.Printf("connection %s: heartbeat payload: %v", rs.conn.ID, err)
		return
	}
	answer := s.answers().Heartbeat
	s.update(func() {
		rs.conn.Heartbeats++
		if !answer.OK {
			return
		}
		switch {
		case !rs.conn.Registered:
			answer = heartbeatAnswer{ReconnectHint: "not registered on this connection"}
		case p.DeviceID != rs.conn.DeviceID || p.SessionToken != rs.conn.SessionToken:
			answer = heartbeatAnswer{ReconnectHint: "unknown session — register again"}
		}
	})
	rs.send(answer)
}

func (s *server) handleServiceReport(rs *relayStream, payload json.RawMessage) {
	var p struct {
		Services []service `json:"services"`
	}
	if err := json.Unmarshal(payload, &p); err != nil {
		log.Printf("connection %s: service report payload: %v", rs.conn.ID, err)
		return
	}
	s.update(func() { rs.conn.Services = p.Services })
	a := s.answers().ServiceReport
	if a.Silent {
		<-rs.conn.mux.Done()
		return
	}
	rs.send(map[string]bool{"ok": a.OK})
}

type dialAnswer struct {
	OK    bool   `json:"ok"`
	Error string `json:"error"`
}

func (s *server) handleSSHDial(rs *relayStream, payload json.RawMessage) {
	var p struct {
		DeviceID string `json:"deviceId"`
	}
	if err := json.Unmarshal(payload, &p); err != nil {
		rs.send(dialAnswer{Error: "bad ssh_dial payload: " + err.Error()})
		return
	}
	if text := s.answers().SSHDialError; text != "" {
		rs.send(dialAnswer{Error: text})
		return
	}
	target, problem := s.sshTarget(rs.conn, p.DeviceID)
	if target == nil {
		rs.send(dialAnswer{Error: problem})
		return
	}
	ts, err := s.openStream(target, "ssh_request", map[string]string{"clientDeviceId": rs.conn.CertDeviceID})
	if err != nil {
		rs.send(dialAnswer{Error: fmt.Sprintf("device %s is not online — run: velto up on that machine (%v)", target.DeviceID, err)})
		return
	}
	defer ts.Close()
	if rs.send(dialAnswer{OK: true}) != nil {
		return
	}
	log.Printf("ssh tunnel %s -> %s (%s) open", rs.conn.ID, target.ID, target.DeviceID)
	splice(rs, ts)
	log.Printf("ssh tunnel %s -> %s closed", rs.conn.ID, target.ID)
}

// sshTarget picks the agent connection a dial asks for, or says why there is none in the
// words that clients map to their messages ("not online", "access denied", "not found").
func (s *server) sshTarget(client *relayConn, ref string) (*relayConn, string) {
	target, dev := s.resolveAgent(ref)
	switch {
	case target == nil && dev == nil:
		return nil, fmt.Sprintf("device %s not found", ref)
	case target == nil:
		return nil, fmt.Sprintf("device %s is not online — run: velto up on that machine", ref)
	}
	from, to := s.devices.find(client.CertDeviceID), s.devices.find(target.DeviceID)
	if from != nil && to != nil && from.OrganizationID != to.OrganizationID {
		return nil, fmt.Sprintf("access denied: device %s is not in the same org", ref)
	}
	return target, ""
}

// resolveAgent finds the open agent connection of a device named by id, slug or name,
// and the device's enrollment record when there is one.
func (s *server) resolveAgent(ref string) (*relayConn, *device) {
	dev := s.devices.find(ref)
	c := s.agentFor(ref)
	if c == nil && dev != nil {
		c = s.agentFor(dev.ID)
	}
	return c, dev
}

// openStream opens a relay-initiated stream on an agent connection and sends its envelope.
func (s *server) openStream(c *relayConn, kind string, payload any) (*relayStream, error) {
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	st, err := c.mux.Open(ctx)
	if err != nil {
		return nil, err
	}
	rs := &relayStream{muxStream: st, srv: s, conn: c, kind: kind}
	body, err := json.Marshal(payload)
	if err == nil {
		err = rs.send(envelope{Type: kind, Payload: body})
	}
	if err != nil {
		rs.Abort()
		return nil, err
	}
	return rs, nil
}

// splice copies both ways and passes each end of data on as a half-close, so that a side
// that finishes sending can still read the answer. A broken direction tears down both.
func splice(a, b muxStream) {
	var wg sync.WaitGroup
	pump := func(dst, src muxStream) {
		defer wg.Done()
		if _, err := io.Copy(dst, src); err != nil {
			a.Abort()
			b.Abort()
			return
		}
		dst.CloseWrite()
	}
	wg.Add(2)
	go pump(a, b)
	go pump(b, a)
	wg.Wait()
}

func commonName(chain []*x509.Certificate) string {
	if len(chain) == 0 {
		return ""
	}
	return chain[0].Subject.CommonName
}

func randomHex(n int) string {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		panic(err) // the system's random source failing leaves nothing sensible to do
	}
	return hex.EncodeToString(b)
}

func contains(list []string, s string) bool {
	for _, v := range list {
		if v == s {
			return true
		}
	}
	return false
}
