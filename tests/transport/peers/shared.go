package main

import (
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"io"
	"os"
	"strconv"
	"sync"
	"time"
)

// command is a stream's first line: a word and its arguments.
type command []string

func (c command) name() string {
	if len(c) == 0 {
		return ""
	}
	return c[0]
}

// arg is the i-th word as a number; 0 when missing or not a number.
func (c command) arg(i int) int64 {
	if i >= len(c) {
		return 0
	}
	v, _ := strconv.ParseInt(c[i], 10, 64)
	return v
}

// serveData runs the commands that every peer serves alike, reading from r and answering on w:
//
//	echo                     send back everything until the end
//	sink                     read to the end, answer "<bytes> <sha256>"
//	slowsink <chunk> <ms>    the same, reading chunk bytes every ms milliseconds
//	discard                  read to the end, answer "<bytes>" (a sink that costs no more than the read)
//	emit <n>                 send n bytes of one fixed block over and over and end, then read to the
//	                         end (a source that costs no more than a copy per byte)
//
// It reports whether c was one of them.
func serveData(c command, r io.Reader, w io.Writer) bool {
	switch c.name() {
	case "echo":
		io.Copy(w, r)
	case "sink":
		reply(w, digestOf(r, 0, 0))
	case "slowsink":
		reply(w, digestOf(r, c.arg(1), time.Duration(c.arg(2))*time.Millisecond))
	case "discard":
		reply(w, countOf(r))
	case "emit":
		if emit(w, c.arg(1)) == nil {
			if closer, ok := w.(io.Closer); ok {
				closer.Close()
			}
			io.Copy(io.Discard, r)
		}
	default:
		return false
	}
	return true
}

// bulkBlock is what the cheap source sends and the benchmark clients upload: pattern bytes made
// once, so that moving them costs a copy and no generator.
var bulkBlock = func() []byte {
	b := make([]byte, 64<<10)
	io.ReadFull(newPattern(0, int64(len(b))), b)
	return b
}()

// emit writes n bytes of bulkBlock, repeated, to w.
func emit(w io.Writer, n int64) error {
	for n > 0 {
		chunk := bulkBlock
		if int64(len(chunk)) > n {
			chunk = chunk[:n]
		}
		if _, err := w.Write(chunk); err != nil {
			return err
		}
		n -= int64(len(chunk))
	}
	return nil
}

// countOf reads r to the end and answers the number of bytes, or "error <why>".
// It reads 64 KiB at a time, as the benchmark clients do, rather than io.Discard's 8 KiB.
func countOf(r io.Reader) string {
	buf := make([]byte, 64<<10)
	var total int64
	for {
		n, err := r.Read(buf)
		total += int64(n)
		if err == io.EOF {
			return strconv.FormatInt(total, 10)
		}
		if err != nil {
			return "error " + err.Error()
		}
	}
}

// opener opens a stream of the connection under test; closing it ends our sending direction.
type opener func() (io.ReadWriteCloser, error)

// runAll runs f(0) ... f(k-1) at once and returns the first error.
func runAll(k int, f func(i int) error) error {
	var wg sync.WaitGroup
	errs := make(chan error, k)
	for i := 0; i < k; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			errs <- f(i)
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		if err != nil {
			return err
		}
	}
	return nil
}

// openStreams opens k streams to the other side, each sending n pattern bytes (seed = index) and
// expecting them back, and answers "ok" or "error <why>".
func openStreams(open opener, k int, n int64) string {
	err := runAll(k, func(i int) error {
		st, err := open()
		if err != nil {
			return err
		}
		return exchangePattern(st, uint64(i), n)
	})
	if err != nil {
		return "error " + err.Error()
	}
	return "ok"
}

// exchangePattern sends n pattern bytes on st and ends it, while reading back what the other side
// returns and checking it.
func exchangePattern(st io.ReadWriteCloser, seed uint64, n int64) error {
	sent := make(chan error, 1)
	go func() {
		_, err := io.Copy(st, newPattern(seed, n))
		st.Close()
		sent <- err
	}()
	got := digestOf(st, 0, 0)
	if err := <-sent; err != nil {
		return err
	}
	if want := fmt.Sprintf("%d %s", n, patternDigest(seed, n)); got != want {
		return fmt.Errorf("stream with seed %d came back as %q, want %q", seed, got, want)
	}
	return nil
}

func certPool(file string) (*x509.CertPool, error) {
	pem, err := os.ReadFile(file)
	if err != nil {
		return nil, err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		return nil, fmt.Errorf("no certificate in %s", file)
	}
	return pool, nil
}

// serverTLS is the relay's side: TLS 1.3, its certificate, client certificates from clientCA only.
func serverTLS(certFile, keyFile, clientCA string) (*tls.Config, error) {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return nil, err
	}
	pool, err := certPool(clientCA)
	if err != nil {
		return nil, err
	}
	return &tls.Config{
		Certificates: []tls.Certificate{cert},
		ClientCAs:    pool,
		ClientAuth:   tls.RequireAndVerifyClientCert,
		MinVersion:   tls.VersionTLS13,
	}, nil
}

// clientTLS is the device's side, for the reference clients: TLS 1.3, its certificate, the relay
// checked against caFile for serverName.
func clientTLS(caFile, certFile, keyFile, serverName string) (*tls.Config, error) {
	pool, err := certPool(caFile)
	if err != nil {
		return nil, err
	}
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return nil, err
	}
	return &tls.Config{RootCAs: pool, Certificates: []tls.Certificate{cert}, ServerName: serverName,
		MinVersion: tls.VersionTLS13}, nil
}
