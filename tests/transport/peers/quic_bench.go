package main

import (
	"context"
	"crypto/tls"
	"net"
	"time"

	"github.com/lucas-clemente/quic-go"
)

// dialQUICBench connects like the agent does, with quic-go: mutual TLS 1.3, ALPN velto/1, the
// relay connection's idle time-out and keep-alive, every other setting at quic-go's defaults.
func dialQUICBench(addr, caFile, certFile, keyFile string) (quic.Connection, error) {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return nil, err
	}
	tlsConf, err := clientTLS(caFile, certFile, keyFile, host)
	if err != nil {
		return nil, err
	}
	return dialQUICWith(addr, tlsConf)
}

// dialQUICWith is dialQUICBench with the TLS settings given.
func dialQUICWith(addr string, tlsConf *tls.Config) (quic.Connection, error) {
	tlsConf.NextProtos = []string{"velto/1"}
	ctx, cancel := context.WithTimeout(context.Background(), 3*time.Second)
	defer cancel()
	return quic.DialAddrContext(ctx, addr, tlsConf, &quic.Config{MaxIdleTimeout: 15 * time.Second, KeepAlivePeriod: 5 * time.Second})
}
