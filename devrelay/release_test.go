package main

import (
	"archive/zip"
	"bytes"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"io"
	"io/fs"
	"net/http"
	"os"
	"path/filepath"
	"regexp"
	"strings"
	"testing"
	"time"
)

const testArchive = "/v0.4.0/velto_0.4.0_windows_amd64.zip"

type releaseFixture struct {
	*testRelay
	client   *http.Client // trusts only ca.pem of the state directory, follows no redirect
	base     string
	programs map[string][]byte
}

// startRelease runs an instance whose release archive packs a program of random bytes
// (bigger than what a stalled body sends) under first and a small script under second.
func startRelease(t *testing.T, first, second string, flags ...string) *releaseFixture {
	t.Helper()
	dir := t.TempDir()
	programs := map[string][]byte{first: make([]byte, 64<<10), second: []byte("#!/bin/sh\necho daemon\n")}
	rand.Read(programs[first])
	var list []string
	for _, name := range []string{first, second} {
		path := filepath.Join(dir, name)
		if err := os.WriteFile(path, programs[name], 0o755); err != nil {
			t.Fatal(err)
		}
		list = append(list, name+"="+path)
	}
	args := append([]string{"-release", "0", "-release-files", strings.Join(list, ",")}, flags...)
	tr := startRelay(t, "", args...)
	caPEM, err := os.ReadFile(filepath.Join(tr.s.opts.stateDir, "ca.pem"))
	if err != nil {
		t.Fatal(err)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(caPEM)
	client := &http.Client{
		Transport:     &http.Transport{TLSClientConfig: &tls.Config{RootCAs: roots}},
		CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse },
	}
	t.Cleanup(client.CloseIdleConnections)
	return &releaseFixture{testRelay: tr, client: client, base: "https://" + tr.addrs["release"], programs: programs}
}

func (f *releaseFixture) get(url string) (*http.Response, []byte) {
	f.t.Helper()
	resp, err := f.client.Get(url)
	if err != nil {
		f.t.Fatal(err)
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(resp.Body)
	if err != nil {
		f.t.Fatal(err)
	}
	return resp, body
}

func (f *releaseFixture) state() releaseState {
	var st releaseState
	f.admin("/admin/release", nil, &st)
	return st
}

func (f *releaseFixture) setMode(mode string) {
	f.admin("/admin/release", map[string]string{"mode": mode}, nil)
}

func sha256Hex(data []byte) string { return fmt.Sprintf("%x", sha256.Sum256(data)) }

// zipEntry is what a test needs to know of one entry.
type zipEntry struct {
	name string
	mode fs.FileMode
	body string
}

func readZip(t *testing.T, data []byte) []zipEntry {
	t.Helper()
	zr, err := zip.NewReader(bytes.NewReader(data), int64(len(data)))
	if err != nil {
		t.Fatalf("not a zip archive: %v", err)
	}
	var entries []zipEntry
	for _, file := range zr.File {
		r, err := file.Open()
		if err != nil {
			t.Fatalf("%s: %v", file.Name, err)
		}
		body, err := io.ReadAll(r)
		r.Close()
		if err != nil {
			t.Fatalf("%s: %v", file.Name, err)
		}
		if file.Method != zip.Deflate && !file.Mode().IsDir() {
			t.Errorf("%s is not deflated", file.Name)
		}
		entries = append(entries, zipEntry{file.Name, file.Mode(), string(body)})
	}
	return entries
}

func (f *releaseFixture) programEntry(name string) zipEntry {
	return zipEntry{name, 0o755, string(f.programs[name])}
}

func sameEntries(t *testing.T, got, want []zipEntry) {
	t.Helper()
	if len(got) != len(want) {
		t.Fatalf("%d entries, want %d: %+v", len(got), len(want), got)
	}
	for i := range want {
		if got[i] != want[i] {
			t.Errorf("entry %d is %q %v (%d bytes), want %q %v (%d bytes)", i,
				got[i].name, got[i].mode, len(got[i].body), want[i].name, want[i].mode, len(want[i].body))
		}
	}
}

var checksumLine = regexp.MustCompile(`^([0-9a-fA-F]{64})  (\S+)$`)

// checksumFor parses checksums.txt and returns the digest of the line naming name (as is,
// or with the binary-mode star when starred) and whether there was one.
func checksumFor(t *testing.T, text, name string, starred bool) (string, bool) {
	t.Helper()
	if starred {
		name = "*" + name
	}
	if !strings.HasSuffix(text, "\n") {
		t.Fatalf("checksums.txt does not end its last line: %q", text)
	}
	digest, found := "", false
	for _, line := range strings.Split(strings.TrimSuffix(text, "\n"), "\n") {
		m := checksumLine.FindStringSubmatch(line)
		if m == nil {
			t.Fatalf("checksums.txt line %q is not \"<sha256>  <name>\"", line)
		}
		if m[2] == name {
			digest, found = m[1], true
		}
	}
	return digest, found
}

func TestReleaseModes(t *testing.T) {
	f := startRelease(t, "velto", "veltod")
	_, proper := f.get(f.base + testArchive)
	sameEntries(t, readZip(t, proper), []zipEntry{f.programEntry("velto"), f.programEntry("veltod")})

	hostile := []zipEntry{
		{"../../evil", 0o644, "written above the unpack folder\n"},
		{`C:\evil`, 0o644, "written to a drive root\n"},
		{"dir/../../x", 0o644, "climbed out through a subfolder\n"},
		{"CON", 0o644, "written to the console device\n"},
		{"sub/velto/", fs.ModeDir | 0o755, ""},
		{"evil-link", fs.ModeSymlink | 0o777, "../../evil-link-target"},
		{"velto_0.4.0_windows_amd64.zip", 0o644, "not the archive\n"},
		f.programEntry("velto"), f.programEntry("veltod"),
	}
	// line: how checksums.txt names the archive: "right", "wrong", "upper", "starred", "none"
	// or "absent" (a 404); body: the entries served, or "stall", "huge", "redirect", or "500"
	// (the archive itself, with that status). latest: latest.txt's status; its body is the
	// version unless the status is 404.
	cases := []struct {
		mode, line, body string
		entries          []zipEntry
		latest           int
	}{
		{"ok", "right", "", []zipEntry{f.programEntry("velto"), f.programEntry("veltod")}, 200},
		{"wrong-checksum", "wrong", "", nil, 200},
		{"uppercase-checksum", "upper", "", nil, 200},
		{"missing-line", "none", "", nil, 200},
		{"starred-name", "starred", "", nil, 200},
		{"no-checksums", "absent", "", nil, 200},
		{"latest-404", "right", "", nil, 404},
		{"latest-500", "right", "", nil, 500},
		{"archive-500", "right", "500", nil, 200},
		{"hostile", "right", "", hostile, 200},
		{"no-velto", "right", "", []zipEntry{f.programEntry("veltod")}, 200},
		{"stall", "right", "stall", nil, 200},
		{"huge", "right", "huge", nil, 200},
		{"redirect-http", "right", "redirect", nil, 200},
	}
	for _, c := range cases {
		t.Run(c.mode, func(t *testing.T) {
			f.t = t
			f.setMode(c.mode)
			resp, latest := f.get(f.base + "/latest.txt")
			if resp.StatusCode != c.latest || (c.latest != 404 && string(latest) != "0.4.0\n") {
				t.Errorf("latest.txt: %d %q", resp.StatusCode, latest)
			}
			served := proper
			switch c.body {
			case "stall":
				f.checkStall(proper)
			case "huge":
				f.checkHuge()
			case "redirect":
				f.checkRedirect(proper)
			case "500":
				var resp *http.Response
				if resp, served = f.get(f.base + testArchive); resp.StatusCode != http.StatusInternalServerError {
					t.Errorf("archive: %d, want 500", resp.StatusCode)
				}
			default:
				_, served = f.get(f.base + testArchive)
			}
			if c.entries != nil {
				sameEntries(t, readZip(t, served), c.entries)
			} else if (c.body == "" || c.body == "500") && !bytes.Equal(served, proper) {
				t.Errorf("mode %s serves another archive", c.mode)
			}
			f.checkChecksums(c.line, sha256Hex(served))
			if st := f.state(); st.Mode != c.mode || st.SHA256 != sha256Hex(served) || st.Size != int64(len(served)) {
				t.Errorf("admin state %s", describe(st))
			}
		})
	}
}

func (f *releaseFixture) checkChecksums(line, digest string) {
	f.t.Helper()
	resp, body := f.get(f.base + "/v0.4.0/checksums.txt")
	if line == "absent" {
		if resp.StatusCode != http.StatusNotFound {
			f.t.Errorf("checksums.txt: %d %q", resp.StatusCode, body)
		}
		return
	}
	got, found := checksumFor(f.t, string(body), "velto_0.4.0_windows_amd64.zip", line == "starred")
	if !strings.Contains(string(body), "_linux_amd64.tar.gz\n") {
		f.t.Errorf("checksums.txt names no other archive: %q", body)
	}
	want := map[string]func() bool{
		"right":   func() bool { return found && got == digest },
		"starred": func() bool { return found && got == digest },
		"upper":   func() bool { return found && got == strings.ToUpper(digest) && got != digest },
		"wrong":   func() bool { return found && got != digest && got == strings.ToLower(got) },
		"none":    func() bool { return !found },
	}[line]
	if !want() {
		f.t.Errorf("checksums.txt for a %s line, archive %s: %q", line, digest, body)
	}
}

// checkStall reads the announced archive's first bytes, sees nothing more come, goes away
// and sees the server let go of the answer.
func (f *releaseFixture) checkStall(proper []byte) {
	f.t.Helper()
	resp, err := f.client.Get(f.base + testArchive)
	if err != nil {
		f.t.Fatal(err)
	}
	defer resp.Body.Close()
	if resp.ContentLength != int64(len(proper)) {
		f.t.Errorf("stalled body announces %d bytes, archive has %d", resp.ContentLength, len(proper))
	}
	head := make([]byte, stallPrefix)
	if _, err := io.ReadFull(resp.Body, head); err != nil || !bytes.Equal(head, proper[:stallPrefix]) {
		f.t.Fatalf("stalled body's first bytes: %v", err)
	}
	more := make(chan int, 1)
	go func() {
		n, _ := resp.Body.Read(make([]byte, 1))
		more <- n
	}()
	select {
	case n := <-more:
		f.t.Fatalf("the stalled body sent %d more bytes", n)
	case <-time.After(300 * time.Millisecond):
	}
	if f.state().Active != 1 {
		f.t.Errorf("a stalled body is not counted as active")
	}
	resp.Body.Close()
	if n := <-more; n != 0 {
		f.t.Errorf("the stalled body sent %d more bytes", n)
	}
	f.waitIdle()
}

func (f *releaseFixture) waitIdle() {
	f.t.Helper()
	for deadline := time.Now().Add(10 * time.Second); f.state().Active != 0; time.Sleep(20 * time.Millisecond) {
		if time.Now().After(deadline) {
			f.t.Fatalf("the server still sends a body after the client went away")
		}
	}
}

func (f *releaseFixture) checkHuge() {
	f.t.Helper()
	resp, err := f.client.Get(f.base + testArchive)
	if err != nil {
		f.t.Fatal(err)
	}
	defer resp.Body.Close()
	if resp.ContentLength != hugeSize {
		f.t.Errorf("huge body announces %d bytes", resp.ContentLength)
	}
	start := make([]byte, 1<<20)
	if _, err := io.ReadFull(resp.Body, start); err != nil || !bytes.Equal(start, make([]byte, len(start))) {
		f.t.Errorf("huge body does not start with zeros: %v", err)
	}
	resp.Body.Close()
	f.waitIdle()
}

// checkRedirect sees the archive sent to plain HTTP on the same host, where it is served.
func (f *releaseFixture) checkRedirect(proper []byte) {
	f.t.Helper()
	resp, _ := f.get(f.base + testArchive)
	location := resp.Header.Get("Location")
	st := f.state()
	if resp.StatusCode != http.StatusFound || location != st.PlainURL+testArchive ||
		!strings.HasPrefix(location, "http://127.0.0.1:") {
		f.t.Fatalf("redirect: %d to %q", resp.StatusCode, location)
	}
	if st.PlainRequests[testArchive] != 0 {
		f.t.Errorf("plain listener asked before the redirect was followed")
	}
	plain, body := f.get(location)
	if plain.StatusCode != http.StatusOK || !bytes.Equal(body, proper) {
		f.t.Errorf("redirect target: %d, %d bytes", plain.StatusCode, len(body))
	}
	if f.state().PlainRequests[testArchive] != 1 {
		f.t.Errorf("plain request not counted: %s", describe(f.state()))
	}
}

func TestReleaseLatestIsVerbatimAndRequestsCounted(t *testing.T) {
	f := startRelease(t, "velto", "veltod")
	texts := []string{"v0.5.0\n", `9.9.9\..\..\x`, "", "0.4.0\r\n\x00 tail", strings.Repeat("9", 100000)}
	for _, text := range texts {
		f.admin("/admin/release", map[string]string{"latest": text}, nil)
		if resp, body := f.get(f.base + "/latest.txt"); resp.StatusCode != 200 || string(body) != text {
			t.Errorf("latest.txt %q, set %q", body, text)
		}
	}
	f.get(f.base + "/v0.5.0/velto_0.5.0_windows_amd64.zip")
	st := f.state()
	if st.Mode != "ok" || st.Requests["/latest.txt"] != len(texts) || st.Requests["/v0.5.0/velto_0.5.0_windows_amd64.zip"] != 1 {
		t.Errorf("admin state %s", describe(st))
	}
}

func TestReleaseAdminRefusals(t *testing.T) {
	f := startRelease(t, "velto", "veltod")
	off := startRelay(t, "")
	cases := []struct {
		admin  string
		body   string
		status int
		text   string
	}{
		{f.addrs["admin"], `{"mode":"broken"}`, 400, `unknown release mode "broken"; modes: ok, wrong-checksum`},
		{f.addrs["admin"], `{"mode":`, 400, "bad request body"},
		{off.addrs["admin"], `{"mode":"ok"}`, 404, "the release server is off: start devrelay with -release 0"},
	}
	for _, c := range cases {
		resp, err := http.Post("http://"+c.admin+"/admin/release", "application/json", strings.NewReader(c.body))
		if err != nil {
			t.Fatal(err)
		}
		text, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		if resp.StatusCode != c.status || !strings.Contains(string(text), c.text) {
			t.Errorf("%s: %d %q", c.body, resp.StatusCode, text)
		}
	}
	if st := f.state(); st.Mode != "ok" {
		t.Errorf("a refused change changed the mode to %q", st.Mode)
	}
}

func TestReleaseNoVeltoKnowsTheWindowsName(t *testing.T) {
	f := startRelease(t, "velto.exe", "veltod.exe", "-release-version", "1.2.3-rc.1")
	f.setMode("no-velto")
	_, body := f.get(f.base + "/v1.2.3-rc.1/velto_1.2.3-rc.1_windows_amd64.zip")
	sameEntries(t, readZip(t, body), []zipEntry{f.programEntry("veltod.exe")})
}

func TestReleaseTLS(t *testing.T) {
	f := startRelease(t, "velto", "veltod")
	port := f.addrs["release"][strings.LastIndex(f.addrs["release"], ":"):]
	if resp, _ := f.get("https://localhost" + port + "/latest.txt"); resp.StatusCode != 200 {
		t.Errorf("by name localhost: %d", resp.StatusCode)
	}
	if resp, err := http.Get(f.base + "/latest.txt"); err == nil {
		resp.Body.Close()
		t.Errorf("a client trusting only the system roots got through")
	}
	var info instanceInfo
	f.admin("/admin/info", nil, &info)
	if info.Release != f.addrs["release"] {
		t.Errorf("admin info %s", describe(info))
	}
}

func TestReleaseFlagsRefused(t *testing.T) {
	dir := t.TempDir()
	program := filepath.Join(dir, "velto")
	os.WriteFile(program, []byte("program"), 0o755)
	cases := []struct {
		flags []string
		text  string
	}{
		{[]string{"-release-files", "velto"}, `-release-files: "velto" is not name=path`},
		{[]string{"-release-files", "=" + program}, "is not name=path"},
		{[]string{"-release-files", "velto=" + program + ",velto=" + program}, `"velto" is named twice`},
		{[]string{"-release-version", "0.4/../0"}, `-release-version "0.4/../0": use only letters`},
		{[]string{"-release-version", ""}, `-release-version ""`},
		{[]string{"-release-files", "velto=" + filepath.Join(dir, "missing")}, "release file velto: open " + dir},
		{[]string{"-release-files", "velto=" + dir}, "release file velto: " + dir + " is not a regular file"},
	}
	for _, c := range cases {
		args := append([]string{"-state", t.TempDir(), "-release", "0"}, c.flags...)
		opts, err := parseRelayFlags(args)
		if err == nil {
			var s *server
			if s, err = newServer(opts); err == nil {
				s.stop()
			}
		}
		if err == nil || !strings.Contains(err.Error(), c.text) {
			t.Errorf("%q: %v", c.flags, err)
		}
	}
}

func TestReadyLine(t *testing.T) {
	addrs := map[string]string{"control": "c:1", "quic": "q:2", "wss": "w:3", "gateway": "g:4", "admin": "a:5"}
	const without = "devrelay ready control=c:1 quic=q:2 wss=w:3 gateway=g:4 admin=a:5 state=/s fake.ollama=o:6"
	if got := readyLine(addrs, "/s", []string{"ollama=o:6"}); got != without {
		t.Errorf("%q", got)
	}
	addrs["release"] = "127.0.0.1:7"
	if got := readyLine(addrs, "/s", nil); got != "devrelay ready control=c:1 quic=q:2 wss=w:3 gateway=g:4 admin=a:5 release=127.0.0.1:7 state=/s" {
		t.Errorf("%q", got)
	}
}
