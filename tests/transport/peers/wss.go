package main

import (
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"

	"github.com/gorilla/websocket"

	"velto/wsstream"
)

// runWSS serves /ws/agent (subprotocol velto/1) and /ws/ssh (velto/ssh) over TLS, each WebSocket
// carrying a yamux server session that serves the stream commands, as the relay's WSS endpoint
// does. With -tls12 it speaks nothing newer than TLS 1.2, which our client must refuse. With
// -stall-upgrade it completes TLS and reads the upgrade request but never answers it: it reports
// "event upgrade-stalled", then "event client-gone" once the client has closed the connection.
func runWSS(args []string) error {
	fs := flag.NewFlagSet("wss", flag.ContinueOnError)
	listen := fs.String("listen", "127.0.0.1:0", "address to listen on")
	certFile := fs.String("cert", "", "server certificate chain (PEM)")
	keyFile := fs.String("key", "", "server private key (PEM)")
	clientCA := fs.String("client-ca", "", "CA that client certificates must come from (PEM)")
	tls12 := fs.Bool("tls12", false, "speak TLS 1.2 at most")
	stallUpgrade := fs.Bool("stall-upgrade", false, "never answer the upgrade request")
	var o yamuxOptions
	o.register(fs)
	if err := fs.Parse(args); err != nil {
		return err
	}
	config, err := serverTLS(*certFile, *keyFile, *clientCA)
	if err != nil {
		return err
	}
	if *tls12 {
		config.MinVersion, config.MaxVersion = tls.VersionTLS12, tls.VersionTLS12
	}
	mux := http.NewServeMux()
	for path, protocol := range map[string]string{"/ws/agent": "velto/1", "/ws/ssh": "velto/ssh"} {
		upgrader := &websocket.Upgrader{Subprotocols: []string{protocol}}
		mux.HandleFunc(path, func(w http.ResponseWriter, r *http.Request) {
			if *stallUpgrade {
				event("upgrade-stalled %s", r.URL.Path)
				<-r.Context().Done() // the server cancels it when the client's connection ends
				event("client-gone")
				return
			}
			ws, err := upgrader.Upgrade(w, r, nil)
			if err != nil {
				return
			}
			state := r.TLS
			event("connected %s subprotocol=%s client=%s sni=%s alpn=%s version=%s", r.URL.Path, ws.Subprotocol(),
				state.PeerCertificates[0].Subject.CommonName, state.ServerName, state.NegotiatedProtocol,
				tlsVersionName(state.Version))
			serveSession(wsstream.New(ws), &o)
		})
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		return err
	}
	ready(ln.Addr().String())
	// Refused handshakes are what some tests are about; they need no log lines.
	server := &http.Server{Handler: mux, TLSConfig: config, ErrorLog: log.New(io.Discard, "", 0)}
	return server.ServeTLS(ln, "", "")
}

func tlsVersionName(v uint16) string {
	switch v {
	case tls.VersionTLS13:
		return "TLS1.3"
	case tls.VersionTLS12:
		return "TLS1.2"
	}
	return fmt.Sprintf("0x%04x", v)
}
