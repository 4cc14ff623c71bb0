package main

import (
	"compress/gzip"
	"fmt"
	"io"
	"net"
	"net/http"
	"strconv"
	"strings"
	"time"
)

// knownServices are the local AI tools agents look for, on their usual ports.
var knownServices = []service{
	{"ollama", 11434}, {"lmstudio", 1234}, {"comfyui", 8188},
	{"jupyter", 8888}, {"open-webui", 3000}, {"workspace", 7000},
}

// identityAnswers are the probe answers that make a scanner recognise each tool: the
// path it asks and a body that holds the JSON key it looks for.
var identityAnswers = map[string]struct{ path, body string }{
	"ollama":     {"/api/version", `{"version":"0.1.48"}`},
	"lmstudio":   {"/v1/models", `{"data":[{"id":"fake-model","object":"model"}],"object":"list"}`},
	"comfyui":    {"/system_stats", `{"system":{"os":"posix","python_version":"3.11"},"devices":[]}`},
	"jupyter":    {"/api/status", `{"started":"2024-01-01T00:00:00Z","last_activity":"2024-01-01T00:00:00Z","connections":0,"kernels":0}`},
	"open-webui": {"/health", `{"status":true}`},
}

// Besides the known names a fake service can play one of these roles:
//
//	plain    only the test endpoints; probe paths are 404
//	impostor answers 200 without any identity key on every other path
//	locked   answers 403 to everything, like a notebook server that wants a token
var fakeRoles = []string{"plain", "impostor", "locked"}

// parseServiceList reads "name=port,name=port"; an empty text means every known service
// on its usual port.
func parseServiceList(text string) ([]service, error) {
	if strings.TrimSpace(text) == "" {
		return knownServices, nil
	}
	var out []service
	for _, piece := range strings.Split(text, ",") {
		name, portText, ok := strings.Cut(strings.TrimSpace(piece), "=")
		port, err := strconv.Atoi(portText)
		if !ok || err != nil || port < 0 || port > 65535 {
			return nil, fmt.Errorf("fake service %q: write name=port, e.g. ollama=11434 (port 0 picks a free one)", piece)
		}
		if _, known := identityAnswers[name]; !known && name != "workspace" && !contains(fakeRoles, name) {
			return nil, fmt.Errorf("fake service %q: unknown name; use a known service or one of %v", name, fakeRoles)
		}
		out = append(out, service{name, port})
	}
	return out, nil
}

// startFakeServices listens for each service on host and returns "name=address" items.
func startFakeServices(host string, list []service) ([]string, error) {
	var ready []string
	for _, svc := range list {
		ln, err := net.Listen("tcp", net.JoinHostPort(host, strconv.Itoa(svc.Port)))
		if err != nil {
			return nil, fmt.Errorf("fake %s: %w", svc.Name, err)
		}
		go http.Serve(ln, fakeHandler(svc.Name))
		ready = append(ready, fmt.Sprintf("%s=%s", svc.Name, ln.Addr()))
	}
	return ready, nil
}

func fakeHandler(name string) http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/echo", echo(name))
	mux.HandleFunc("/large", large)
	mux.HandleFunc("/chunked", trickle(0))
	mux.HandleFunc("/slow", trickle(200*time.Millisecond))
	mux.HandleFunc("/redirect", redirect)
	mux.HandleFunc("/status/", statusCode)
	mux.HandleFunc("/gzip", gzipped)
	mux.HandleFunc("/no-content-type", noContentType)
	if id, ok := identityAnswers[name]; ok {
		mux.HandleFunc(id.path, func(w http.ResponseWriter, r *http.Request) {
			w.Header().Set("Content-Type", "application/json")
			io.WriteString(w, id.body)
		})
	}
	switch name {
	case "locked":
		return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			http.Error(w, `{"message":"token required"}`, http.StatusForbidden)
		})
	case "impostor":
		mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
			io.WriteString(w, "an unrelated program answering every path\n")
		})
	}
	return mux
}

// echo answers with what it received, as JSON.
func echo(name string) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		body, err := io.ReadAll(r.Body)
		if err != nil {
			http.Error(w, "read body: "+err.Error(), http.StatusBadRequest)
			return
		}
		writeJSON(w, http.StatusOK, map[string]any{
			"service": name, "method": r.Method, "path": r.URL.Path, "query": r.URL.RawQuery,
			"uri": r.RequestURI, "host": r.Host, "headers": r.Header, "body": string(body),
			"bodyLength": len(body), "contentLength": r.ContentLength, "transferEncoding": r.TransferEncoding,
		})
	}
}

// largeBody is the deterministic content of /large: byte i is i mod 251, a period that
// never lines up with buffer sizes, so reordered or lost pieces show.
func largeBody(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i % 251)
	}
	return b
}

func large(w http.ResponseWriter, r *http.Request) {
	n, err := strconv.Atoi(r.URL.Query().Get("n"))
	if err != nil || n < 0 {
		http.Error(w, "give the size as ?n=<bytes>", http.StatusBadRequest)
		return
	}
	w.Header().Set("Content-Type", "application/octet-stream")
	w.Header().Set("Content-Length", strconv.Itoa(n))
	w.Write(largeBody(n))
}

// trickle sends ?parts= lines ("part 1\n" ...), flushing each, with a pause between them.
// Without a Content-Length the answer goes out chunked.
func trickle(defaultPause time.Duration) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		pause := defaultPause
		parts, err := strconv.Atoi(r.URL.Query().Get("parts"))
		if err != nil || parts <= 0 {
			parts = 5
		}
		if ms, err := strconv.Atoi(r.URL.Query().Get("delayMs")); err == nil {
			pause = time.Duration(ms) * time.Millisecond
		}
		w.Header().Set("Content-Type", "text/plain")
		flusher, _ := w.(http.Flusher)
		for i := 1; i <= parts; i++ {
			if i > 1 {
				time.Sleep(pause)
			}
			fmt.Fprintf(w, "part %d\n", i)
			if flusher != nil {
				flusher.Flush()
			}
		}
	}
}

// redirect sends ?n= redirects in a row (default 1) and ends at /echo; with ?to=URL it sends
// one redirect there instead (another port, another host).
func redirect(w http.ResponseWriter, r *http.Request) {
	if to := r.URL.Query().Get("to"); to != "" {
		http.Redirect(w, r, to, http.StatusFound)
		return
	}
	n, err := strconv.Atoi(r.URL.Query().Get("n"))
	if err != nil || n < 1 {
		n = 1
	}
	next := "/echo"
	if n > 1 {
		next = "/redirect?n=" + strconv.Itoa(n-1)
	}
	http.Redirect(w, r, next, http.StatusFound)
}

func statusCode(w http.ResponseWriter, r *http.Request) {
	code, err := strconv.Atoi(strings.TrimPrefix(r.URL.Path, "/status/"))
	if err != nil || code < 100 || code > 999 {
		http.Error(w, "give a status code as /status/<code>", http.StatusBadRequest)
		return
	}
	w.Header().Set("Content-Type", "text/plain")
	w.WriteHeader(code)
	fmt.Fprintf(w, "status %d\n", code)
}

// gzipText is the plain content of /gzip.
var gzipText = strings.Repeat("velto gzip test line\n", 200)

func gzipped(w http.ResponseWriter, r *http.Request) {
	w.Header().Set("Content-Type", "text/plain")
	if !strings.Contains(r.Header.Get("Accept-Encoding"), "gzip") {
		io.WriteString(w, gzipText)
		return
	}
	w.Header().Set("Content-Encoding", "gzip")
	zw := gzip.NewWriter(w)
	io.WriteString(zw, gzipText)
	zw.Close()
}

func noContentType(w http.ResponseWriter, r *http.Request) {
	w.Header()["Content-Type"] = nil // keeps the server from guessing one
	io.WriteString(w, "no content type\n")
}
