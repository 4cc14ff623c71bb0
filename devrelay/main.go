// devrelay is a development relay, control plane and HTTP gateway for velto agents, plus
// stand-ins for the local AI services agents share. Everything listens on loopback by
// default; every address and every answer can be set by flag, and most answers can be
// changed at run time through the admin API.
package main

import (
	"crypto/tls"
	"errors"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

type options struct {
	stateDir       string
	host           string
	controlAddr    string
	quicAddr       string
	wssAddr        string
	gatewayAddr    string
	adminAddr      string
	releaseAddr    string // "" runs no release server
	proxyAddr      string // "" runs no CONNECT proxy
	proxy          proxyOptions
	releaseVersion string
	releaseFiles   []releaseFile
	tokens         map[string]string // enrollment token -> organization id
	pinRelayCert   bool
	relayHosts     []string
	certValidity   time.Duration
	quicKeepAlive  time.Duration
	quicIdle       time.Duration
	yamuxKeepAlive time.Duration
	quicBlocked    bool
	controlTLS     bool
	fake           string
	answers        answers
}

func main() {
	log.SetOutput(os.Stderr)
	log.SetPrefix("devrelay: ")
	var err error
	if len(os.Args) > 1 && os.Args[1] == "fake-services" {
		err = runFakeServices(os.Args[2:])
	} else {
		err = runRelay(os.Args[1:])
	}
	if errors.Is(err, flag.ErrHelp) {
		return
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "devrelay:", err)
		os.Exit(1)
	}
}

func parseRelayFlags(args []string) (options, error) {
	var o options
	fs := flag.NewFlagSet("devrelay", flag.ContinueOnError)
	fs.Usage = func() {
		fmt.Fprintln(fs.Output(), "usage: devrelay [flags]            run relay, control plane, gateway and admin API")
		fmt.Fprintln(fs.Output(), "       devrelay fake-services [-ports name=port,...] [-host addr]")
		fs.PrintDefaults()
	}
	fs.StringVar(&o.stateDir, "state", defaultStateDir(), "directory keeping the dev CA, the relay certificate and enrolled devices")
	fs.StringVar(&o.host, "host", "127.0.0.1", "host that listener flags given as a bare port bind to")
	fs.StringVar(&o.controlAddr, "control", "7440", "control-plane HTTP listener (port or host:port; 0 picks a free port)")
	fs.StringVar(&o.quicAddr, "quic", "7443", "relay QUIC (UDP) listener")
	fs.StringVar(&o.wssAddr, "wss", "7444", "relay WSS listener (/ws/agent, /ws/ssh)")
	fs.StringVar(&o.gatewayAddr, "gateway", "7445", "HTTP gateway listener (/d/<device>/<service>/<path>)")
	fs.StringVar(&o.adminAddr, "admin", "7446", "admin API listener for tests (/admin/...)")
	fs.StringVar(&o.releaseAddr, "release", "", "release server listener (HTTPS, trust ca.pem) for velto update; off unless given")
	fs.StringVar(&o.releaseVersion, "release-version", "0.4.0", "version the release server offers")
	releaseFiles := fs.String("release-files", "", "files the release archive holds, name=path,... in that order")
	fs.StringVar(&o.proxyAddr, "proxy", "", "HTTP CONNECT proxy listener, standing in for a corporate proxy; off unless given")
	fs.StringVar(&o.proxy.auth, "proxy-auth", "", "user:password the proxy requires (407 without them)")
	fs.BoolVar(&o.proxy.deny, "proxy-deny", false, "the proxy answers every CONNECT with 403")
	proxyHosts := fs.String("proxy-hosts", "", "host names only the proxy resolves, to the relay's host; added to the relay certificate")
	tokens := fs.String("tokens", "dev-token", "accepted enrollment tokens, token[=orgId],...")
	org := fs.String("org", "org-dev", "organization of tokens given without one")
	fs.BoolVar(&o.pinRelayCert, "pin-relay-cert", false, "enrollment also returns relayCertPem, the relay's own certificate, for pinning")
	hosts := fs.String("relay-hosts", "", "extra host names or addresses for the relay certificate, comma-separated")
	fs.DurationVar(&o.certValidity, "cert-validity", 365*24*time.Hour, "validity of issued device certificates")
	fs.DurationVar(&o.quicKeepAlive, "quic-keepalive", 5*time.Second, "QUIC keep-alive period of the relay; 0 turns it off")
	fs.DurationVar(&o.quicIdle, "quic-idle", 30*time.Second, "QUIC idle time-out the relay advertises")
	fs.DurationVar(&o.yamuxKeepAlive, "yamux-keepalive", 30*time.Second, "yamux ping period on WSS; 0 turns pings off")
	fs.BoolVar(&o.quicBlocked, "quic-blocked", false, "start with QUIC blocked (UDP swallowed), so agents fall back to WSS")
	fs.BoolVar(&o.controlTLS, "control-tls", false, "serve the control plane over HTTPS with the relay's certificate (trust ca.pem)")
	fs.StringVar(&o.fake, "fake", "", "also run fake local services, name=port,... (see fake-services)")
	a := &o.answers
	fs.IntVar(&a.Register.HeartbeatIntervalS, "heartbeat-interval", 30, "heartbeatIntervalS in register answers")
	fs.BoolVar(&a.Heartbeat.OK, "heartbeat-ok", true, `"ok" of heartbeat answers`)
	fs.StringVar(&a.Heartbeat.ReconnectHint, "reconnect-hint", "", `"reconnectHint" of heartbeat answers`)
	fs.BoolVar(&a.Heartbeat.UpdateAvailable, "update-available", false, `"updateAvailable" of heartbeat answers`)
	fs.BoolVar(&a.Heartbeat.ForceUpgrade, "force-upgrade", false, `"forceUpgrade" of heartbeat answers`)
	fs.BoolVar(&a.ServiceReport.OK, "service-report-ok", true, `"ok" of service report answers`)
	fs.StringVar(&a.SSHDialError, "ssh-dial-error", "", "refuse every ssh_dial with this error text")
	fs.StringVar(&a.Version.LatestVersion, "latest-version", "0.3.2", "latestVersion of /v1/agent/version")
	fs.StringVar(&a.Version.MinVersion, "min-version", "", "minVersion of /v1/agent/version")
	fs.IntVar(&a.Version.StatusCode, "version-status", 200, "HTTP status of /v1/agent/version")
	fs.BoolVar(&a.DeviceList.RequireAuth, "require-list-auth", false, "refuse /v1/devices without a valid bearer token")
	if err := fs.Parse(args); err != nil {
		return o, err
	}
	o.tokens = map[string]string{}
	for _, item := range splitList(*tokens) {
		token, tokenOrg, found := strings.Cut(item, "=")
		if !found {
			tokenOrg = *org
		}
		o.tokens[token] = tokenOrg
	}
	o.proxy.hosts = splitList(*proxyHosts)
	o.proxy.host = o.host
	o.relayHosts = append(splitList(*hosts), o.proxy.hosts...)
	if err := checkReleaseVersion(o.releaseVersion); err != nil {
		return o, err
	}
	var err error
	if o.releaseFiles, err = parseReleaseFiles(*releaseFiles); err != nil {
		return o, err
	}
	for _, addr := range []*string{&o.controlAddr, &o.quicAddr, &o.wssAddr, &o.gatewayAddr, &o.adminAddr, &o.releaseAddr, &o.proxyAddr} {
		if _, err := strconv.Atoi(*addr); err == nil {
			*addr = net.JoinHostPort(o.host, *addr)
		}
	}
	return o, nil
}

func runRelay(args []string) error {
	opts, err := parseRelayFlags(args)
	if err != nil {
		return err
	}
	if err := os.MkdirAll(opts.stateDir, 0o700); err != nil {
		return fmt.Errorf("state directory: %w", err)
	}
	s, err := newServer(opts)
	if err != nil {
		return err
	}
	addrs, err := s.start()
	if err != nil {
		return err
	}
	var fakes []string
	if opts.fake != "" {
		services, err := parseServiceList(opts.fake)
		if err != nil {
			return err
		}
		if fakes, err = startFakeServices(opts.host, services); err != nil {
			return err
		}
	}
	fmt.Println(readyLine(addrs, opts.stateDir, fakes))
	select {}
}

// readyLine is the one line a harness waits for; release= is there only with -release, proxy=
// only with -proxy.
func readyLine(addrs map[string]string, stateDir string, fakes []string) string {
	line := fmt.Sprintf("devrelay ready control=%s quic=%s wss=%s gateway=%s admin=%s",
		addrs["control"], addrs["quic"], addrs["wss"], addrs["gateway"], addrs["admin"])
	if release, ok := addrs["release"]; ok {
		line += " release=" + release
	}
	if proxy, ok := addrs["proxy"]; ok {
		line += " proxy=" + proxy
	}
	line += " state=" + stateDir
	for _, f := range fakes {
		line += " fake." + f
	}
	return line
}

// start opens every listener and returns their actual addresses.
func (s *server) start() (map[string]string, error) {
	addrs := map[string]string{}
	quicAddr, err := s.listenQUIC(s.opts.quicAddr)
	if err != nil {
		return nil, err
	}
	s.udp.blocked.Store(s.opts.quicBlocked)
	addrs["quic"] = quicAddr.String()
	wssTLS, err := serverTLS(s.ca, s.relayCert, []string{"http/1.1"})
	if err != nil {
		return nil, err
	}
	var controlTLS *tls.Config
	if s.opts.controlTLS {
		pair, err := tls.X509KeyPair(s.relayCert.certPEM, s.relayCert.keyPEM)
		if err != nil {
			return nil, err
		}
		controlTLS = &tls.Config{Certificates: []tls.Certificate{pair}, MinVersion: tls.VersionTLS12}
	}
	if s.release != nil {
		if err := s.startRelease(addrs); err != nil {
			return nil, err
		}
	}
	if s.opts.proxyAddr != "" {
		proxy, addr, err := startProxy(s.opts.proxyAddr, s.opts.proxy)
		if err != nil {
			return nil, fmt.Errorf("proxy listener on %s: %w", s.opts.proxyAddr, err)
		}
		addrs["proxy"] = addr
		s.closers = append(s.closers, proxy)
	}
	listeners := []struct {
		name, addr string
		handler    http.Handler
		tls        *tls.Config
	}{
		{"control", s.opts.controlAddr, s.controlHandler(), controlTLS},
		{"wss", s.opts.wssAddr, s.wssHandler(), wssTLS},
		{"gateway", s.opts.gatewayAddr, s.gatewayHandler(), nil},
		{"admin", s.opts.adminAddr, s.adminHandler(), nil},
	}
	for _, l := range listeners {
		ln, err := net.Listen("tcp", l.addr)
		if err != nil {
			return nil, fmt.Errorf("%s listener on %s: %w", l.name, l.addr, err)
		}
		if l.tls != nil {
			ln = tls.NewListener(ln, l.tls)
		}
		addrs[l.name] = ln.Addr().String()
		s.closers = append(s.closers, ln)
		go http.Serve(ln, l.handler)
	}
	s.mu.Lock()
	s.addrs = addrs
	s.mu.Unlock()
	return addrs, nil
}

func runFakeServices(args []string) error {
	fs := flag.NewFlagSet("devrelay fake-services", flag.ContinueOnError)
	ports := fs.String("ports", "", "services to run, name=port,... (default: every known service on its usual port);\n"+
		"names: ollama lmstudio comfyui jupyter open-webui workspace, or plain, impostor, locked")
	host := fs.String("host", "127.0.0.1", "address to listen on")
	if err := fs.Parse(args); err != nil {
		return err
	}
	services, err := parseServiceList(*ports)
	if err != nil {
		return err
	}
	ready, err := startFakeServices(*host, services)
	if err != nil {
		return err
	}
	fmt.Println("devrelay fake-services ready " + strings.Join(ready, " "))
	select {}
}

func splitList(text string) []string {
	var out []string
	for _, item := range strings.Split(text, ",") {
		if item = strings.TrimSpace(item); item != "" {
			out = append(out, item)
		}
	}
	return out
}

func defaultStateDir() string {
	if dir, err := os.UserCacheDir(); err == nil {
		return filepath.Join(dir, "velto-devrelay")
	}
	return "devrelay-state"
}
