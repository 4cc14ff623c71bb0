package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"flag"
	"fmt"
	"io"
	"log"
	mathbig "math/big"
	"net"
	"net/http"
	"time"

	"github.com/gorilla/websocket"
	"github.com/lucas-clemente/quic-go"

	"velto/wsstream"
)

// runSelfBench measures the Go stack talking to itself in this one process on loopback: the bench
// client's workloads against an in-process server of the same kind (-transport wss: yamux over
// gorilla/websocket over crypto/tls; quic: quic-go), with mutual TLS 1.3 from a throwaway
// certificate. It prints what "bench" prints; its CPU figures cover both ends.
func runSelfBench(args []string) error {
	fs := flag.NewFlagSet("selfbench", flag.ContinueOnError)
	transport := fs.String("transport", "wss", "wss or quic")
	bytes := fs.Int64("bytes", 64<<20, "bytes per throughput run, split over the streams")
	streams := fs.Int("streams", 16, "streams of the multi-stream runs")
	rounds := fs.Int("rounds", 2000, "round trips of the latency run")
	if err := fs.Parse(args); err != nil {
		return err
	}
	server, client, err := selfTLS()
	if err != nil {
		return err
	}
	var open opener
	switch *transport {
	case "wss":
		url, err := serveSelfWSS(server)
		if err != nil {
			return err
		}
		session, err := dialYamux(url, client)
		if err != nil {
			return err
		}
		defer session.Close()
		open = yamuxOpener(session)
	case "quic":
		addr, err := serveSelfQUIC(server)
		if err != nil {
			return err
		}
		conn, err := dialQUICWith(addr, client)
		if err != nil {
			return err
		}
		defer conn.CloseWithError(0, "")
		open = quicOpener(conn)
	default:
		return fmt.Errorf("-transport %q: want wss or quic", *transport)
	}
	return measure(open, *bytes, *streams, *rounds)
}

// serveSelfWSS serves /ws/agent as the wss command does and returns its URL.
func serveSelfWSS(config *tls.Config) (string, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return "", err
	}
	upgrader := &websocket.Upgrader{Subprotocols: []string{"velto/1"}}
	options := &yamuxOptions{backlog: 256, writeTimeout: 10 * time.Second, accept: true}
	mux := http.NewServeMux()
	mux.HandleFunc("/ws/agent", func(w http.ResponseWriter, r *http.Request) {
		if ws, err := upgrader.Upgrade(w, r, nil); err == nil {
			serveSession(wsstream.New(ws), options)
		}
	})
	server := &http.Server{Handler: mux, TLSConfig: config, ErrorLog: log.New(io.Discard, "", 0)}
	go server.ServeTLS(ln, "", "")
	return "wss://" + ln.Addr().String() + "/ws/agent", nil
}

// serveSelfQUIC serves the stream commands over quic-go as the quic command does, on a plain UDP
// socket, and returns its address.
func serveSelfQUIC(config *tls.Config) (string, error) {
	config.NextProtos = []string{"velto/1"}
	ln, err := quic.ListenAddr("127.0.0.1:0", config, &quic.Config{MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		return "", err
	}
	go func() {
		for {
			c, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			go (&quicPeer{conn: c}).serveStreams()
		}
	}()
	return ln.Addr().String(), nil
}

// selfTLS makes one self-signed certificate for 127.0.0.1 that serves as the server's, the
// client's and the CA of both.
func selfTLS() (server, client *tls.Config, err error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, nil, err
	}
	template := &x509.Certificate{
		SerialNumber:          mathbig.NewInt(1),
		Subject:               pkix.Name{CommonName: "selfbench"},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour),
		IPAddresses:           []net.IP{net.IPv4(127, 0, 0, 1)},
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth, x509.ExtKeyUsageClientAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		return nil, nil, err
	}
	leaf, err := x509.ParseCertificate(der)
	if err != nil {
		return nil, nil, err
	}
	pool := x509.NewCertPool()
	pool.AddCert(leaf)
	cert := tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key, Leaf: leaf}
	server = &tls.Config{Certificates: []tls.Certificate{cert}, ClientCAs: pool,
		ClientAuth: tls.RequireAndVerifyClientCert, MinVersion: tls.VersionTLS13}
	client = &tls.Config{Certificates: []tls.Certificate{cert}, RootCAs: pool, ServerName: "127.0.0.1",
		MinVersion: tls.VersionTLS13}
	return server, client, nil
}
