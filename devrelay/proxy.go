package main

import (
	"bufio"
	"crypto/subtle"
	"encoding/base64"
	"io"
	"log"
	"net"
	"net/http"
	"strings"
	"time"
)

// proxyOptions configure the HTTP CONNECT proxy that stands in for a corporate one.
type proxyOptions struct {
	auth  string   // "user:password" required in Proxy-Authorization; "" accepts anyone
	deny  bool     // answer every CONNECT with 403
	hosts []string // names only the proxy resolves: they lead to the relay's own host
	host  string   // where those names lead
}

// connectProxy tunnels CONNECT requests to their target, as an HTTP proxy does for TLS.
type connectProxy struct {
	opts proxyOptions
	ln   net.Listener
}

// proxyDialLimit bounds the dial to a tunnel's target.
const proxyDialLimit = 10 * time.Second

func startProxy(addr string, opts proxyOptions) (*connectProxy, string, error) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return nil, "", err
	}
	p := &connectProxy{opts: opts, ln: ln}
	go p.serve()
	return p, ln.Addr().String(), nil
}

func (p *connectProxy) Close() error { return p.ln.Close() }

func (p *connectProxy) serve() {
	for {
		conn, err := p.ln.Accept()
		if err != nil {
			return
		}
		go p.handle(conn)
	}
}

// target is where a CONNECT to host:port goes: the names only the proxy knows lead to the relay.
func (p *connectProxy) target(hostport string) string {
	host, port, err := net.SplitHostPort(hostport)
	if err != nil {
		return hostport
	}
	for _, name := range p.opts.hosts {
		if strings.EqualFold(host, name) {
			return net.JoinHostPort(p.opts.host, port)
		}
	}
	return hostport
}

func (p *connectProxy) authorized(req *http.Request) bool {
	if p.opts.auth == "" {
		return true
	}
	want := "Basic " + base64.StdEncoding.EncodeToString([]byte(p.opts.auth))
	return subtle.ConstantTimeCompare([]byte(req.Header.Get("Proxy-Authorization")), []byte(want)) == 1
}

func (p *connectProxy) handle(client net.Conn) {
	defer client.Close()
	_ = client.SetReadDeadline(time.Now().Add(proxyDialLimit))
	reader := bufio.NewReader(client)
	req, err := http.ReadRequest(reader)
	if err != nil {
		return
	}
	answer := func(status string) { io.WriteString(client, "HTTP/1.1 "+status+"\r\n\r\n") }
	switch {
	case req.Method != http.MethodConnect:
		answer("405 Method Not Allowed")
	case p.opts.deny:
		log.Printf("proxy: CONNECT %s denied", req.Host)
		answer("403 Forbidden")
	case !p.authorized(req):
		log.Printf("proxy: CONNECT %s without valid credentials", req.Host)
		io.WriteString(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"devrelay\"\r\n\r\n")
	default:
		p.tunnel(client, reader, req.Host)
	}
}

func (p *connectProxy) tunnel(client net.Conn, reader *bufio.Reader, hostport string) {
	target := p.target(hostport)
	upstream, err := net.DialTimeout("tcp", target, proxyDialLimit)
	if err != nil {
		log.Printf("proxy: CONNECT %s: %v", hostport, err)
		io.WriteString(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n")
		return
	}
	defer upstream.Close()
	log.Printf("proxy: CONNECT %s -> %s", hostport, target)
	_ = client.SetReadDeadline(time.Time{})
	io.WriteString(client, "HTTP/1.1 200 Connection established\r\n\r\n")
	done := make(chan struct{}, 2)
	go func() { io.Copy(upstream, reader); done <- struct{}{} }()
	go func() { io.Copy(client, upstream); done <- struct{}{} }()
	<-done
}
