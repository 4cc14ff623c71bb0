package main

import (
	"fmt"
	"html/template"
	"io"
	"net/http"
	"net/url"
	"sort"
	"strings"
)

// httpRequestHead is the payload of an "http_request" stream.
type httpRequestHead struct {
	Service    string            `json:"service"`
	Method     string            `json:"method"`
	Path       string            `json:"path"`
	Headers    map[string]string `json:"headers"`
	BodyLength int64             `json:"bodyLength"`
}

// httpResponseHead is the agent's framed answer: a status and headers, or an error.
type httpResponseHead struct {
	StatusCode int               `json:"statusCode"`
	Headers    map[string]string `json:"headers"`
	Error      *string           `json:"error"`
}

// notForwarded are request headers that belong to this hop. Accept-Encoding stays here
// too: the agent hands on compressed bodies without their Content-Encoding, so only
// letting its own HTTP client negotiate compression gives the browser readable bytes.
var notForwarded = map[string]bool{
	"Connection": true, "Keep-Alive": true, "Proxy-Authenticate": true, "Proxy-Authorization": true,
	"Te": true, "Trailer": true, "Transfer-Encoding": true, "Upgrade": true, "Content-Length": true,
	"Accept-Encoding": true,
}

func (s *server) gatewayHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/d/", s.handleGateway)
	mux.HandleFunc("/", s.handleIndex)
	return mux
}

// handleGateway forwards /d/<device>/<service>/<path...>?query to the device's agent.
func (s *server) handleGateway(w http.ResponseWriter, r *http.Request) {
	parts := strings.SplitN(strings.TrimPrefix(r.URL.EscapedPath(), "/d/"), "/", 3)
	if len(parts) < 2 || parts[0] == "" || parts[1] == "" {
		http.Error(w, "use /d/<device>/<service>/<path>, for example /d/my-pc/ollama/api/tags", http.StatusNotFound)
		return
	}
	ref, _ := url.PathUnescape(parts[0])
	serviceName, _ := url.PathUnescape(parts[1])
	path := "/"
	if len(parts) == 3 {
		path += parts[2]
	}
	if r.URL.RawQuery != "" {
		path += "?" + r.URL.RawQuery
	}
	c, dev := s.resolveAgent(ref)
	switch {
	case c == nil && dev == nil:
		http.Error(w, fmt.Sprintf("device %q not found", ref), http.StatusNotFound)
		return
	case c == nil:
		http.Error(w, fmt.Sprintf("device %q is not online — run: velto up on that machine", ref), http.StatusBadGateway)
		return
	}
	head := httpRequestHead{Service: serviceName, Method: r.Method, Path: path, Headers: map[string]string{}, BodyLength: r.ContentLength}
	for name, values := range r.Header {
		if !notForwarded[name] {
			head.Headers[name] = strings.Join(values, ", ")
		}
	}
	rs, err := s.openStream(c, "http_request", head)
	if err != nil {
		http.Error(w, "open stream to device: "+err.Error(), http.StatusBadGateway)
		return
	}
	defer rs.Close()
	// A client that goes away gives its request up: the stream is reset, so that the agent stops
	// waiting for its local service and frees the stream at once.
	answered := make(chan struct{})
	defer close(answered)
	go func() {
		select {
		case <-r.Context().Done():
			rs.Abort()
		case <-answered:
		}
	}()
	bodySent := make(chan struct{})
	go func() {
		defer close(bodySent)
		if head.BodyLength != 0 {
			io.Copy(rs, r.Body)
		}
		rs.CloseWrite()
	}()
	defer func() {
		select {
		case <-bodySent:
		default: // the agent answered without taking the whole body
			rs.Abort()
		}
	}()
	var answer httpResponseHead
	if _, err := rs.recv(&answer); err != nil {
		http.Error(w, fmt.Sprintf("device %q gave no answer: %v", ref, err), http.StatusBadGateway)
		return
	}
	if answer.Error != nil {
		http.Error(w, *answer.Error, http.StatusBadGateway)
		return
	}
	if answer.StatusCode < 100 || answer.StatusCode > 999 {
		http.Error(w, fmt.Sprintf("device %q answered with status %d", ref, answer.StatusCode), http.StatusBadGateway)
		return
	}
	for name, value := range answer.Headers {
		w.Header().Set(name, value)
	}
	w.WriteHeader(answer.StatusCode)
	streamBody(w, rs)
}

// streamBody passes the body on as it arrives, so trickling answers reach the client live.
func streamBody(w http.ResponseWriter, body io.Reader) {
	flusher, _ := w.(http.Flusher)
	buf := make([]byte, 32*1024)
	for {
		n, err := body.Read(buf)
		if n > 0 {
			if _, werr := w.Write(buf[:n]); werr != nil {
				return
			}
			if flusher != nil {
				flusher.Flush()
			}
		}
		if err != nil {
			return
		}
	}
}

type indexEntry struct {
	Name, Slug, ID, Transport, Hostname string
	Services                            []service
}

var indexPage = template.Must(template.New("index").Parse(`<!doctype html>
<html><head><meta charset="utf-8"><title>velto dev relay</title>
<style>body{font-family:sans-serif;margin:2em}td,th{padding:.3em 1em;text-align:left}</style></head>
<body><h1>Connected devices</h1>
{{if not .}}<p>No device is connected. Enroll one with <code>velto login</code> and start it with <code>velto up</code>.</p>
{{else}}<table><tr><th>Device</th><th>Id</th><th>Transport</th><th>Services</th></tr>
{{range .}}<tr><td>{{.Name}}</td><td><code>{{.ID}}</code></td><td>{{.Transport}}</td><td>
{{$slug := .Slug}}{{range .Services}}<a href="/d/{{$slug}}/{{.Name}}/">{{.Name}}</a> ({{.Port}}) {{else}}none reported{{end}}
</td></tr>{{end}}</table>{{end}}
<p>Reach a service at <code>/d/&lt;device&gt;/&lt;service&gt;/&lt;path&gt;</code>; the device may be given by id, slug or name.</p>
</body></html>
`))

func (s *server) handleIndex(w http.ResponseWriter, r *http.Request) {
	if r.URL.Path != "/" {
		http.NotFound(w, r)
		return
	}
	seen := map[string]bool{}
	var entries []indexEntry
	conns := s.snapshotConns(func(c *relayConn) bool { return c.Open && c.Registered && c.Role == roleAgent })
	for i := len(conns) - 1; i >= 0; i-- {
		c := conns[i]
		if seen[c.DeviceID] {
			continue
		}
		seen[c.DeviceID] = true
		e := indexEntry{Name: c.DeviceID, Slug: c.DeviceID, ID: c.DeviceID, Transport: c.Transport, Services: c.Services}
		if d := s.devices.find(c.DeviceID); d != nil {
			e.Name, e.Slug = d.Name, d.Slug
		}
		entries = append(entries, e)
	}
	sort.Slice(entries, func(i, j int) bool { return entries[i].Name < entries[j].Name })
	w.Header().Set("Content-Type", "text/html; charset=utf-8")
	indexPage.Execute(w, entries)
}
