package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"io"
	"net"
	"net/http"
	"strconv"
	"strings"
	"testing"
)

// gatewaySetup connects one simulated agent that forwards to a fake ollama.
func gatewaySetup(t *testing.T, transport string, extra map[string]func(muxStream, json.RawMessage)) (*testRelay, *simDevice) {
	t.Helper()
	tr := startRelay(t, "")
	ready, err := startFakeServices("127.0.0.1", []service{{"ollama", 0}})
	if err != nil {
		t.Fatal(err)
	}
	_, portText, _ := net.SplitHostPort(strings.TrimPrefix(ready[0], "ollama="))
	port, _ := strconv.Atoi(portText)
	handlers := map[string]func(muxStream, json.RawMessage){"http_request": forwardHTTP(map[string]int{"ollama": port})}
	for k, v := range extra {
		handlers[k] = v
	}
	dev := tr.enroll("Gaming PC", "dev-token", "")
	dev.connect(tr, transport).serve(handlers)
	return tr, dev
}

type echoed struct {
	Method, Path, Query, Body string
	Headers                   http.Header
	ContentLength             int64
}

func TestGatewayForwardsRequests(t *testing.T) {
	for _, transport := range transports {
		t.Run(transport, func(t *testing.T) {
			tr, dev := gatewaySetup(t, transport, nil)
			cases := []struct {
				name, method, path string
				body               io.Reader
				status             int
				check              func(t *testing.T, resp *http.Response, body []byte)
			}{
				{"get with query by slug", "GET", "/d/gaming-pc/ollama/echo?a=1&b=two", nil, 200, func(t *testing.T, resp *http.Response, body []byte) {
					var e echoed
					json.Unmarshal(body, &e)
					if e.Method != "GET" || e.Path != "/echo" || e.Query != "a=1&b=two" || e.Headers.Get("X-Test") != "yes" {
						t.Errorf("echo %s", body)
					}
					if resp.Header.Get("Content-Type") != "application/json" {
						t.Errorf("content type %q", resp.Header.Get("Content-Type"))
					}
				}},
				{"post with length by id", "POST", "/d/" + dev.id + "/ollama/echo", strings.NewReader("hello body"), 200, func(t *testing.T, _ *http.Response, body []byte) {
					var e echoed
					json.Unmarshal(body, &e)
					if e.Method != "POST" || e.Body != "hello body" || e.ContentLength != 10 {
						t.Errorf("echo %s", body)
					}
				}},
				{"chunked upload by name", "PUT", "/d/Gaming%20PC/ollama/echo", io.MultiReader(strings.NewReader("part one, "), strings.NewReader("part two")), 200, func(t *testing.T, _ *http.Response, body []byte) {
					var e echoed
					json.Unmarshal(body, &e)
					if e.Method != "PUT" || e.Body != "part one, part two" {
						t.Errorf("echo %s", body)
					}
				}},
				{"large body", "GET", "/d/gaming-pc/ollama/large?n=3000001", nil, 200, func(t *testing.T, _ *http.Response, body []byte) {
					if !bytes.Equal(body, largeBody(3000001)) {
						t.Errorf("large body differs (%d bytes)", len(body))
					}
				}},
				{"status passes through", "GET", "/d/gaming-pc/ollama/status/418", nil, 418, func(t *testing.T, _ *http.Response, body []byte) {
					if string(body) != "status 418\n" {
						t.Errorf("body %q", body)
					}
				}},
				{"error record is 502", "GET", "/d/gaming-pc/nosuch/x", nil, 502, func(t *testing.T, _ *http.Response, body []byte) {
					mustContain(t, string(body), "unknown service: nosuch")
				}},
				{"unknown device", "GET", "/d/nobody/ollama/echo", nil, 404, func(t *testing.T, _ *http.Response, body []byte) {
					mustContain(t, string(body), `device "nobody" not found`)
				}},
				{"no service", "GET", "/d/gaming-pc", nil, 404, func(t *testing.T, _ *http.Response, body []byte) {
					mustContain(t, string(body), "/d/<device>/<service>/<path>")
				}},
			}
			for _, c := range cases {
				t.Run(c.name, func(t *testing.T) {
					req, _ := http.NewRequest(c.method, tr.url("gateway", c.path), c.body)
					req.Header.Set("X-Test", "yes")
					resp, err := http.DefaultClient.Do(req)
					if err != nil {
						t.Fatal(err)
					}
					defer resp.Body.Close()
					body, _ := io.ReadAll(resp.Body)
					if resp.StatusCode != c.status {
						t.Fatalf("status %d (%s), want %d", resp.StatusCode, body, c.status)
					}
					c.check(t, resp, body)
				})
			}
		})
	}
}

func TestGatewaySendsTheRequestHeadAgentsExpect(t *testing.T) {
	tr, _ := gatewaySetup(t, "quic", nil)
	req, _ := http.NewRequest("POST", tr.url("gateway", "/d/gaming-pc/ollama/api/generate?stream=true"), strings.NewReader("{}"))
	req.Header.Set("Accept-Encoding", "gzip")
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		t.Fatal(err)
	}
	resp.Body.Close()
	var frames struct{ Frames []frameEvent }
	tr.admin("/admin/frames?type=http_request&direction=out", nil, &frames)
	var env struct {
		Type    string
		Payload httpRequestHead
	}
	json.Unmarshal(frames.Frames[0].JSON, &env)
	head := env.Payload
	if head.Service != "ollama" || head.Method != "POST" || head.Path != "/api/generate?stream=true" || head.BodyLength != 2 {
		t.Errorf("request head %s", frames.Frames[0].JSON)
	}
	if _, ok := head.Headers["Accept-Encoding"]; ok {
		t.Errorf("Accept-Encoding forwarded: %v", head.Headers)
	}
}

// The gateway must pass each piece of an answer on as soon as it comes, not at the end.
func TestGatewayStreamsAnswers(t *testing.T) {
	release := make(chan struct{})
	trickling := func(st muxStream, _ json.RawMessage) {
		writeRecord(st, map[string]any{"statusCode": 200, "headers": map[string]string{"Content-Type": "text/plain"}})
		st.Write([]byte("first\n"))
		<-release
		st.Write([]byte("second\n"))
	}
	tr, _ := gatewaySetup(t, "wss", map[string]func(muxStream, json.RawMessage){})
	dev := tr.enroll("streamer", "dev-token", "")
	dev.connect(tr, "wss").serve(map[string]func(muxStream, json.RawMessage){"http_request": trickling})
	resp, err := http.Get(tr.url("gateway", "/d/streamer/ollama/api/generate"))
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	reader := bufio.NewReader(resp.Body)
	if line, err := reader.ReadString('\n'); err != nil || line != "first\n" {
		t.Fatalf("first piece: %q %v", line, err)
	}
	close(release)
	if rest, err := io.ReadAll(reader); err != nil || string(rest) != "second\n" {
		t.Fatalf("rest: %q %v", rest, err)
	}
}

func TestGatewayIndexAndOfflineDevice(t *testing.T) {
	tr, _ := gatewaySetup(t, "quic", nil)
	agent := tr.enroll("Laptop", "dev-token", "").connect(tr, "wss")
	var ack map[string]any
	exchange(agent.conn, "service_report", map[string]any{"services": []service{{"jupyter", 8888}}}, &ack)
	resp, err := http.Get(tr.url("gateway", "/"))
	if err != nil {
		t.Fatal(err)
	}
	page, _ := io.ReadAll(resp.Body)
	resp.Body.Close()
	for _, want := range []string{"Gaming PC", "Laptop", `href="/d/laptop/jupyter/"`} {
		mustContain(t, string(page), want)
	}
	agent.conn.Close()
	tr.waitConn("open=0&deviceId=" + agent.dev.id)
	resp, err = http.Get(tr.url("gateway", "/d/laptop/jupyter/"))
	if err != nil {
		t.Fatal(err)
	}
	body, _ := io.ReadAll(resp.Body)
	resp.Body.Close()
	if resp.StatusCode != http.StatusBadGateway {
		t.Fatalf("offline device: %d", resp.StatusCode)
	}
	mustContain(t, string(body), `device "laptop" is not online — run: velto up on that machine`)
}
