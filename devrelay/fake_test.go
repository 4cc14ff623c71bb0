package main

import (
	"compress/gzip"
	"io"
	"net/http"
	"strings"
	"testing"
)

func startFakes(t *testing.T, list string) map[string]string {
	t.Helper()
	services, err := parseServiceList(list)
	if err != nil {
		t.Fatal(err)
	}
	ready, err := startFakeServices("127.0.0.1", services)
	if err != nil {
		t.Fatal(err)
	}
	base := map[string]string{}
	for _, item := range ready {
		name, addr, _ := strings.Cut(item, "=")
		base[name] = "http://" + addr
	}
	return base
}

// fetch asks like a plain client that negotiates no compression on its own.
func fetch(t *testing.T, url string, header ...string) (*http.Response, string) {
	t.Helper()
	req, _ := http.NewRequest("GET", url, nil)
	req.Header.Set("Accept-Encoding", "identity")
	for i := 0; i+1 < len(header); i += 2 {
		req.Header.Set(header[i], header[i+1])
	}
	resp, err := http.DefaultTransport.RoundTrip(req)
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	body, _ := io.ReadAll(resp.Body)
	return resp, string(body)
}

func TestFakeServicesAnswerIdentityProbes(t *testing.T) {
	base := startFakes(t, "ollama=0,lmstudio=0,comfyui=0,jupyter=0,open-webui=0,workspace=0,plain=0,impostor=0,locked=0")
	probes := []struct{ path, marker string }{
		{"/api/version", `"version"`}, {"/v1/models", `"data"`}, {"/system_stats", `"system"`},
		{"/api/status", `"started"`}, {"/health", `"status"`},
	}
	names := []string{"ollama", "lmstudio", "comfyui", "jupyter", "open-webui"}
	for _, name := range append(names, "workspace", "plain", "impostor", "locked") {
		for i, probe := range probes {
			resp, body := fetch(t, base[name]+probe.path)
			confirmed := resp.StatusCode/100 == 2 && strings.Contains(body, probe.marker)
			if want := names[i] == name; confirmed != want {
				t.Errorf("%s answers probe %s: %v (status %d, %q)", name, probe.path, confirmed, resp.StatusCode, body)
			}
		}
	}
	if resp, _ := fetch(t, base["impostor"]+"/api/version"); resp.StatusCode != 200 {
		t.Errorf("impostor answered %d", resp.StatusCode)
	}
	if resp, _ := fetch(t, base["locked"]+"/echo"); resp.StatusCode != 403 {
		t.Errorf("locked answered %d", resp.StatusCode)
	}
}

func TestFakeServiceEndpoints(t *testing.T) {
	url := startFakes(t, "workspace=0")["workspace"]
	cases := []struct {
		path, acceptEncoding string
		status               int
		check                func(resp *http.Response, body string) bool
	}{
		{"/large?n=1000", "", 200, func(r *http.Response, b string) bool { return b == string(largeBody(1000)) && r.ContentLength == 1000 }},
		{"/chunked?parts=3", "", 200, func(r *http.Response, b string) bool {
			return b == "part 1\npart 2\npart 3\n" && len(r.TransferEncoding) == 1 && r.TransferEncoding[0] == "chunked"
		}},
		{"/slow?parts=2&delayMs=1", "", 200, func(_ *http.Response, b string) bool { return b == "part 1\npart 2\n" }},
		{"/redirect?n=3", "", 302, func(r *http.Response, _ string) bool { return r.Header.Get("Location") == "/redirect?n=2" }},
		{"/redirect", "", 302, func(r *http.Response, _ string) bool { return r.Header.Get("Location") == "/echo" }},
		{"/redirect?to=http://127.0.0.1:9/echo", "", 302, func(r *http.Response, _ string) bool {
			return r.Header.Get("Location") == "http://127.0.0.1:9/echo"
		}},
		{"/status/503", "", 503, func(_ *http.Response, b string) bool { return b == "status 503\n" }},
		{"/gzip", "", 200, func(r *http.Response, b string) bool { return b == gzipText && r.Header.Get("Content-Encoding") == "" }},
		{"/gzip", "gzip, deflate", 200, func(r *http.Response, b string) bool {
			zr, err := gzip.NewReader(strings.NewReader(b))
			if err != nil {
				return false
			}
			plain, _ := io.ReadAll(zr)
			return string(plain) == gzipText && r.Header.Get("Content-Encoding") == "gzip"
		}},
		{"/no-content-type", "", 200, func(r *http.Response, _ string) bool { _, set := r.Header["Content-Type"]; return !set }},
		{"/missing", "", 404, func(*http.Response, string) bool { return true }},
	}
	for _, c := range cases {
		encoding := c.acceptEncoding
		if encoding == "" {
			encoding = "identity"
		}
		resp, body := fetch(t, url+c.path, "Accept-Encoding", encoding)
		if resp.StatusCode != c.status || !c.check(resp, body) {
			t.Errorf("%s (%s): status %d, headers %v, body %.80q", c.path, encoding, resp.StatusCode, resp.Header, body)
		}
	}
}

func TestServiceListParsing(t *testing.T) {
	if list, err := parseServiceList(""); err != nil || len(list) != len(knownServices) {
		t.Errorf("default list %v %v", list, err)
	}
	if list, err := parseServiceList(" ollama=11500 , locked=0"); err != nil || describe(list) != `[{"name":"ollama","port":11500},{"name":"locked","port":0}]` {
		t.Errorf("list %v %v", list, err)
	}
	for _, bad := range []string{"ollama", "ollama=x", "ollama=70000", "unknown=80"} {
		if _, err := parseServiceList(bad); err == nil {
			t.Errorf("%q accepted", bad)
		}
	}
}
