package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"net"
	"os"
	"time"

	"github.com/lucas-clemente/quic-go"
)

// dialQUICBench connects like the agent does, with quic-go: mutual TLS 1.3, ALPN velto/1, the
// relay connection's idle time-out and keep-alive, every other setting at quic-go's defaults.
func dialQUICBench(addr, caFile, certFile, keyFile string) (quic.Connection, error) {
	caPEM, err := os.ReadFile(caFile)
	if err != nil {
		return nil, err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(caPEM) {
		return nil, fmt.Errorf("no certificate in %s", caFile)
	}
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return nil, err
	}
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return nil, err
	}
	tlsConf := &tls.Config{RootCAs: pool, Certificates: []tls.Certificate{cert}, ServerName: host,
		NextProtos: []string{"velto/1"}, MinVersion: tls.VersionTLS13}
	ctx, cancel := context.WithTimeout(context.Background(), 3*time.Second)
	defer cancel()
	return quic.DialAddrContext(ctx, addr, tlsConf, &quic.Config{MaxIdleTimeout: 15 * time.Second, KeepAlivePeriod: 5 * time.Second})
}
