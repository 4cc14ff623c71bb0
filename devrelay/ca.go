package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/pem"
	"errors"
	"fmt"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"time"
)

// devCA is the development certificate authority. It signs the device certificates handed
// out at enrollment and the relay's server certificate, and lives in the state directory so
// that devices enrolled before a restart still connect afterwards.
type devCA struct {
	cert    *x509.Certificate
	key     *ecdsa.PrivateKey
	certPEM []byte
}

const (
	caCertFile = "ca.pem"
	caKeyFile  = "ca-key.pem"
)

// loadOrCreateCA reads the CA from dir, creating a fresh one on first use.
func loadOrCreateCA(dir string) (*devCA, error) {
	certPEM, certErr := os.ReadFile(filepath.Join(dir, caCertFile))
	keyPEM, keyErr := os.ReadFile(filepath.Join(dir, caKeyFile))
	if errors.Is(certErr, os.ErrNotExist) && errors.Is(keyErr, os.ErrNotExist) {
		return createCA(dir)
	}
	if certErr != nil {
		return nil, fmt.Errorf("read CA: %w", certErr)
	}
	if keyErr != nil {
		return nil, fmt.Errorf("read CA key: %w", keyErr)
	}
	pair, err := tls.X509KeyPair(certPEM, keyPEM)
	if err != nil {
		return nil, fmt.Errorf("CA in %s is unusable (delete ca.pem and ca-key.pem to start over): %w", dir, err)
	}
	cert, err := x509.ParseCertificate(pair.Certificate[0])
	if err != nil {
		return nil, fmt.Errorf("parse CA: %w", err)
	}
	key, ok := pair.PrivateKey.(*ecdsa.PrivateKey)
	if !ok {
		return nil, fmt.Errorf("CA key in %s is not an ECDSA key", dir)
	}
	return &devCA{cert: cert, key: key, certPEM: certPEM}, nil
}

func createCA(dir string) (*devCA, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, err
	}
	template := &x509.Certificate{
		SerialNumber:          randomSerial(),
		Subject:               pkix.Name{CommonName: "velto dev CA", Organization: []string{"velto dev"}},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().AddDate(10, 0, 0),
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageCRLSign | x509.KeyUsageDigitalSignature,
		BasicConstraintsValid: true,
		IsCA:                  true,
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		return nil, err
	}
	cert, err := x509.ParseCertificate(der)
	if err != nil {
		return nil, err
	}
	certPEM := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})
	keyPEM, err := encodeKey(key)
	if err != nil {
		return nil, err
	}
	if err := os.WriteFile(filepath.Join(dir, caKeyFile), keyPEM, 0o600); err != nil {
		return nil, fmt.Errorf("write CA key: %w", err)
	}
	if err := os.WriteFile(filepath.Join(dir, caCertFile), certPEM, 0o644); err != nil {
		return nil, fmt.Errorf("write CA: %w", err)
	}
	return &devCA{cert: cert, key: key, certPEM: certPEM}, nil
}

// issued is a freshly signed leaf certificate with its private key.
type issued struct {
	certPEM  []byte
	keyPEM   []byte
	notAfter time.Time
}

// issueDevice signs a client certificate whose common name is the device id.
func (ca *devCA) issueDevice(deviceID, orgID string, validity time.Duration) (*issued, error) {
	return ca.issue(&x509.Certificate{
		Subject:     pkix.Name{CommonName: deviceID, Organization: []string{orgID}},
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth},
	}, validity)
}

// issueServer signs the relay's certificate for the loopback names plus any extra hosts.
func (ca *devCA) issueServer(hosts []string) (*issued, error) {
	template := &x509.Certificate{
		Subject:     pkix.Name{CommonName: "velto dev relay"},
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	for _, h := range append([]string{"localhost", "127.0.0.1", "::1"}, hosts...) {
		if ip := net.ParseIP(h); ip != nil {
			template.IPAddresses = append(template.IPAddresses, ip)
		} else if h != "" {
			template.DNSNames = append(template.DNSNames, h)
		}
	}
	return ca.issue(template, 365*24*time.Hour)
}

const (
	relayCertFile = "relay.pem"
	relayKeyFile  = "relay-key.pem"
)

// loadOrIssueServer keeps the relay's certificate in dir, so that devices that pinned it
// at enrollment still trust the relay after a restart. A stored certificate that lacks one
// of the wanted host names, or is not signed by the current CA, is replaced.
func (ca *devCA) loadOrIssueServer(dir string, hosts []string) (*issued, error) {
	certPEM, certErr := os.ReadFile(filepath.Join(dir, relayCertFile))
	keyPEM, keyErr := os.ReadFile(filepath.Join(dir, relayKeyFile))
	if certErr == nil && keyErr == nil {
		if stored, ok := ca.usableServerCert(certPEM, keyPEM, hosts); ok {
			return stored, nil
		}
	}
	fresh, err := ca.issueServer(hosts)
	if err != nil {
		return nil, err
	}
	if err := os.WriteFile(filepath.Join(dir, relayKeyFile), fresh.keyPEM, 0o600); err != nil {
		return nil, fmt.Errorf("write relay key: %w", err)
	}
	if err := os.WriteFile(filepath.Join(dir, relayCertFile), fresh.certPEM, 0o644); err != nil {
		return nil, fmt.Errorf("write relay certificate: %w", err)
	}
	return fresh, nil
}

func (ca *devCA) usableServerCert(certPEM, keyPEM []byte, hosts []string) (*issued, bool) {
	pair, err := tls.X509KeyPair(certPEM, keyPEM)
	if err != nil {
		return nil, false
	}
	leaf, err := x509.ParseCertificate(pair.Certificate[0])
	if err != nil || leaf.CheckSignatureFrom(ca.cert) != nil || time.Now().After(leaf.NotAfter) {
		return nil, false
	}
	for _, h := range append([]string{"localhost", "127.0.0.1"}, hosts...) {
		if h != "" && leaf.VerifyHostname(h) != nil {
			return nil, false
		}
	}
	return &issued{certPEM: certPEM, keyPEM: keyPEM, notAfter: leaf.NotAfter}, true
}

func (ca *devCA) issue(template *x509.Certificate, validity time.Duration) (*issued, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, err
	}
	template.SerialNumber = randomSerial()
	template.NotBefore = time.Now().Add(-time.Hour)
	template.NotAfter = time.Now().Add(validity).UTC().Truncate(time.Second)
	template.KeyUsage = x509.KeyUsageDigitalSignature
	der, err := x509.CreateCertificate(rand.Reader, template, ca.cert, &key.PublicKey, ca.key)
	if err != nil {
		return nil, err
	}
	keyPEM, err := encodeKey(key)
	if err != nil {
		return nil, err
	}
	return &issued{
		certPEM:  pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}),
		keyPEM:   keyPEM,
		notAfter: template.NotAfter,
	}, nil
}

func (ca *devCA) pool() *x509.CertPool {
	p := x509.NewCertPool()
	p.AddCert(ca.cert)
	return p
}

func encodeKey(key *ecdsa.PrivateKey) ([]byte, error) {
	der, err := x509.MarshalPKCS8PrivateKey(key)
	if err != nil {
		return nil, err
	}
	return pem.EncodeToMemory(&pem.Block{Type: "PRIVATE KEY", Bytes: der}), nil
}

func randomSerial() *big.Int {
	n, err := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 120))
	if err != nil {
		panic(err) // the system's random source failing leaves nothing sensible to do
	}
	return n
}

// serverTLS is the TLS 1.3 server side shared by the QUIC and WSS listeners: client
// certificates are required and must chain to the dev CA.
func serverTLS(ca *devCA, server *issued, nextProtos []string) (*tls.Config, error) {
	pair, err := tls.X509KeyPair(server.certPEM, server.keyPEM)
	if err != nil {
		return nil, err
	}
	return &tls.Config{
		Certificates: []tls.Certificate{pair},
		ClientAuth:   tls.RequireAndVerifyClientCert,
		ClientCAs:    ca.pool(),
		MinVersion:   tls.VersionTLS13,
		NextProtos:   nextProtos,
	}, nil
}
