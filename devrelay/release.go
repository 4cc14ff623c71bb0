package main

import (
	"crypto/sha256"
	"crypto/tls"
	"fmt"
	"io"
	"net"
	"net/http"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"time"
)

// The release server stands in for the download site `velto update` reads: latest.txt names
// the newest version, and v<version>/ holds the release archive and its checksum list. The
// archive is packed at start from files of our own build; a mode set through the admin API
// makes the server answer in one of the ways the updater must refuse.

const (
	// The updater asks for this name on every platform; -release-files decides what it holds.
	releasePlatform = "windows_amd64"
	// A stalled archive body sends this much, less than the whole archive, before it stops.
	stallPrefix = 4 << 10
	// An endless archive body announces this size and sends zeros.
	hugeSize = 8 << 30
	// The longest a stalled or endless body keeps its connection: far beyond any client's
	// own limit, yet a client that never goes away does not hold a connection for ever.
	releaseHold = 10 * time.Minute
	// Request counts keep this many distinct paths; the rest count under otherPaths.
	maxCountedPaths = 256
	otherPaths      = "(other)"
)

var releaseModes = []string{
	"ok", "wrong-checksum", "uppercase-checksum", "missing-line", "starred-name", "no-checksums",
	"stall", "huge", "hostile", "no-velto", "redirect-http", "latest-404", "latest-500", "archive-500",
}

var releaseVersionText = regexp.MustCompile(`^[0-9A-Za-z.+-]+$`)

// releaseFile is one file packed into the release archive, under name.
type releaseFile struct{ name, path string }

func parseReleaseFiles(text string) ([]releaseFile, error) {
	var files []releaseFile
	seen := map[string]bool{}
	for _, item := range splitList(text) {
		name, path, found := strings.Cut(item, "=")
		if !found || name == "" || path == "" {
			return nil, fmt.Errorf("-release-files: %q is not name=path", item)
		}
		if seen[name] {
			return nil, fmt.Errorf("-release-files: %q is named twice", name)
		}
		seen[name] = true
		files = append(files, releaseFile{name, path})
	}
	return files, nil
}

func checkReleaseVersion(version string) error {
	if !releaseVersionText.MatchString(version) {
		return fmt.Errorf("-release-version %q: use only letters, digits, '.', '+' and '-'", version)
	}
	return nil
}

type releaseServer struct {
	version     string
	archiveName string
	proper      *archive // the files as told
	hostile     *archive
	noVelto     *archive
	url         string // https://host:port of the release listener, set before it serves
	plainURL    string // http://host:port of the plain listener the redirect points to

	mu            sync.Mutex
	mode          string
	latest        string
	requests      map[string]int
	plainRequests map[string]int
	active        int // stalled or endless bodies being sent
}

// newReleaseServer packs the three archives the modes serve.
func newReleaseServer(dir, version string, files []releaseFile) (*releaseServer, error) {
	rs := &releaseServer{
		version:       version,
		archiveName:   fmt.Sprintf("velto_%s_%s.zip", version, releasePlatform),
		mode:          "ok",
		latest:        version + "\n",
		requests:      map[string]int{},
		plainRequests: map[string]int{},
	}
	var err error
	if rs.proper, err = writeArchive(dir, packFiles(files)); err != nil {
		return nil, err
	}
	if rs.hostile, err = writeArchive(dir, hostileArchive(rs.proper, rs.archiveName)); err == nil {
		rs.noVelto, err = writeArchive(dir, copyEntries(rs.proper, func(name string) bool { return !isVeltoProgram(name) }))
	}
	if err != nil {
		rs.Close()
		return nil, err
	}
	return rs, nil
}

// Close releases the archives; an answer still under way then ends with a read error.
func (rs *releaseServer) Close() {
	for _, a := range []*archive{rs.proper, rs.hostile, rs.noVelto} {
		if a != nil {
			a.Close()
		}
	}
}

// archiveFor is the archive served, and named by checksums.txt, in a mode.
func (rs *releaseServer) archiveFor(mode string) *archive {
	switch mode {
	case "hostile":
		return rs.hostile
	case "no-velto":
		return rs.noVelto
	}
	return rs.proper
}

// checksums is checksums.txt in a mode. Another archive's line comes first, as in a real
// list that names every platform's archive.
func (rs *releaseServer) checksums(mode string) string {
	text := fmt.Sprintf("%x  velto_%s_linux_amd64.tar.gz\n", sha256.Sum256([]byte(rs.archiveName)), rs.version)
	digest, name := rs.archiveFor(mode).sha256, rs.archiveName
	switch mode {
	case "missing-line":
		return text
	case "wrong-checksum":
		digest = fmt.Sprintf("%x", sha256.Sum256([]byte(digest)))
	case "uppercase-checksum":
		digest = strings.ToUpper(digest)
	case "starred-name":
		name = "*" + name
	}
	return text + digest + "  " + name + "\n"
}

// count notes a request and tells the mode and latest.txt to answer it with. The plain
// listener exists for the redirect only and always answers as in mode "ok".
func (rs *releaseServer) count(secure bool, path string) (mode, latest string) {
	rs.mu.Lock()
	defer rs.mu.Unlock()
	counts, mode := rs.plainRequests, "ok"
	if secure {
		counts, mode = rs.requests, rs.mode
	}
	if _, known := counts[path]; !known && len(counts) >= maxCountedPaths {
		path = otherPaths
	}
	counts[path]++
	return mode, rs.latest
}

func (rs *releaseServer) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	mode, latest := rs.count(r.TLS != nil, r.URL.Path)
	if r.Method != http.MethodGet {
		http.Error(w, "the release server answers GET only", http.StatusMethodNotAllowed)
		return
	}
	dir := "/v" + rs.version + "/"
	switch {
	case r.URL.Path == "/latest.txt" && mode == "latest-500":
		writeFailure(w, "text/plain; charset=utf-8", strings.NewReader(latest))
	case r.URL.Path == "/latest.txt" && mode != "latest-404":
		writeText(w, latest)
	case r.URL.Path == dir+"checksums.txt" && mode != "no-checksums":
		writeText(w, rs.checksums(mode))
	case r.URL.Path == dir+rs.archiveName:
		rs.serveArchive(w, r, mode)
	default:
		http.NotFound(w, r)
	}
}

func writeText(w http.ResponseWriter, text string) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.Header().Set("Content-Length", strconv.Itoa(len(text)))
	io.WriteString(w, text)
}

// writeFailure answers 500 with a body that reads like the file asked for: only the status
// tells that it is not.
func writeFailure(w http.ResponseWriter, contentType string, body io.Reader) {
	w.Header().Set("Content-Type", contentType)
	w.WriteHeader(http.StatusInternalServerError)
	io.Copy(w, body)
}

func (rs *releaseServer) serveArchive(w http.ResponseWriter, r *http.Request, mode string) {
	if mode == "redirect-http" {
		http.Redirect(w, r, rs.plainURL+r.URL.Path, http.StatusFound)
		return
	}
	w.Header().Set("Content-Type", "application/zip")
	switch mode {
	case "archive-500":
		writeFailure(w, "application/zip", rs.proper.reader())
	case "stall":
		defer rs.streaming()()
		rs.stall(w, r)
	case "huge":
		defer rs.streaming()()
		sendZeros(w)
	default:
		http.ServeContent(w, r, "", time.Time{}, rs.archiveFor(mode).reader())
	}
}

// streaming counts a stalled or endless body while it is being sent.
func (rs *releaseServer) streaming() (done func()) {
	rs.mu.Lock()
	rs.active++
	rs.mu.Unlock()
	return func() {
		rs.mu.Lock()
		rs.active--
		rs.mu.Unlock()
	}
}

// stall announces the whole archive, sends its first bytes and then nothing until the
// client goes away.
func (rs *releaseServer) stall(w http.ResponseWriter, r *http.Request) {
	w.Header().Set("Content-Length", strconv.FormatInt(rs.proper.size, 10))
	w.WriteHeader(http.StatusOK)
	if _, err := io.Copy(w, io.NewSectionReader(rs.proper.file, 0, stallLength(rs.proper.size))); err != nil {
		return
	}
	w.(http.Flusher).Flush()
	hold := time.NewTimer(releaseHold)
	defer hold.Stop()
	select {
	case <-r.Context().Done():
	case <-hold.C:
	}
}

// stallLength is how much of an archive of size bytes a stalled body sends: never all of it.
func stallLength(size int64) int64 {
	if size > stallPrefix {
		return stallPrefix
	}
	return size - 1
}

// sendZeros announces hugeSize bytes and sends zeros until the client goes away (or the
// connection's write limit ends it), without ever holding more than one block.
func sendZeros(w http.ResponseWriter) {
	w.Header().Set("Content-Length", strconv.FormatInt(hugeSize, 10))
	block := make([]byte, 64<<10)
	for sent := int64(0); sent < hugeSize; sent += int64(len(block)) {
		if _, err := w.Write(block); err != nil {
			return
		}
	}
}

// releaseState is what the admin API tells about the release server.
type releaseState struct {
	Mode          string         `json:"mode"`
	Latest        string         `json:"latest"`
	Version       string         `json:"version"`
	URL           string         `json:"url"`
	PlainURL      string         `json:"plainUrl"`
	Archive       string         `json:"archive"`
	SHA256        string         `json:"sha256"` // of the archive the mode serves
	Size          int64          `json:"size"`
	Requests      map[string]int `json:"requests"`
	PlainRequests map[string]int `json:"plainRequests"`
	Active        int            `json:"active"`
}

func (rs *releaseServer) state() releaseState {
	rs.mu.Lock()
	defer rs.mu.Unlock()
	served := rs.archiveFor(rs.mode)
	return releaseState{
		Mode: rs.mode, Latest: rs.latest, Version: rs.version, URL: rs.url, PlainURL: rs.plainURL,
		Archive: rs.archiveName, SHA256: served.sha256, Size: served.size,
		Requests: copyCounts(rs.requests), PlainRequests: copyCounts(rs.plainRequests), Active: rs.active,
	}
}

func copyCounts(counts map[string]int) map[string]int {
	out := make(map[string]int, len(counts))
	for k, v := range counts {
		out[k] = v
	}
	return out
}

// set changes what is given; an unknown mode changes nothing.
func (rs *releaseServer) set(mode, latest *string) error {
	if mode != nil && !knownReleaseMode(*mode) {
		return fmt.Errorf("unknown release mode %q; modes: %s", *mode, strings.Join(releaseModes, ", "))
	}
	rs.mu.Lock()
	defer rs.mu.Unlock()
	if mode != nil {
		rs.mode = *mode
	}
	if latest != nil {
		rs.latest = *latest
	}
	return nil
}

func knownReleaseMode(mode string) bool {
	for _, m := range releaseModes {
		if m == mode {
			return true
		}
	}
	return false
}

// GET /admin/release; POST {"mode"?, "latest"?} changes them first. → releaseState
func (s *server) adminRelease(w http.ResponseWriter, r *http.Request) {
	if s.release == nil {
		http.Error(w, "the release server is off: start devrelay with -release 0", http.StatusNotFound)
		return
	}
	if r.Method == http.MethodPost {
		var req struct {
			Mode   *string `json:"mode"`
			Latest *string `json:"latest"`
		}
		if !decodeBody(w, r, &req) {
			return
		}
		if err := s.release.set(req.Mode, req.Latest); err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
	}
	writeJSON(w, http.StatusOK, s.release.state())
}

// startRelease opens the release listener (HTTPS with the relay's certificate, which the
// dev CA signed for the loopback names) and, on the same host, the plain HTTP listener
// that mode "redirect-http" points to.
func (s *server) startRelease(addrs map[string]string) error {
	pair, err := tls.X509KeyPair(s.relayCert.certPEM, s.relayCert.keyPEM)
	if err != nil {
		return err
	}
	conf := &tls.Config{Certificates: []tls.Certificate{pair}, MinVersion: tls.VersionTLS12, NextProtos: []string{"http/1.1"}}
	secure, err := net.Listen("tcp", s.opts.releaseAddr)
	if err != nil {
		return fmt.Errorf("release listener on %s: %w", s.opts.releaseAddr, err)
	}
	host, _, _ := net.SplitHostPort(secure.Addr().String())
	plain, err := net.Listen("tcp", net.JoinHostPort(host, "0"))
	if err != nil {
		secure.Close()
		return fmt.Errorf("plain release listener on %s: %w", host, err)
	}
	s.release.url = "https://" + secure.Addr().String()
	s.release.plainURL = "http://" + plain.Addr().String()
	addrs["release"] = secure.Addr().String()
	for _, ln := range []net.Listener{tls.NewListener(secure, conf), plain} {
		srv := &http.Server{Handler: s.release, ReadHeaderTimeout: 10 * time.Second, WriteTimeout: releaseHold}
		s.closers = append(s.closers, srv)
		go srv.Serve(ln)
	}
	return nil
}
