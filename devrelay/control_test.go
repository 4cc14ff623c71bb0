package main

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"encoding/pem"
	"io"
	"net/http"
	"strings"
	"testing"
)

func post(t *testing.T, url, auth, body string) (int, string) {
	t.Helper()
	req, _ := http.NewRequest(http.MethodPost, url, strings.NewReader(body))
	if auth != "" {
		req.Header.Set("Authorization", auth)
	}
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	data, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, string(data)
}

func TestEnrollRefusals(t *testing.T) {
	tr := startRelay(t, "", "-tokens", "tok-a=org-a,tok-b")
	url := tr.url("control", "/v1/devices/enroll")
	cases := []struct {
		name, auth, body string
		status           int
		text             string
	}{
		{"no token", "", `{"name":"pc"}`, 401, "enrollment token"},
		{"unknown token", "Bearer nope", `{"name":"pc"}`, 401, "enrollment token"},
		{"not bearer", "tok-a", `{"name":"pc"}`, 401, "enrollment token"},
		{"other organization", "Bearer tok-a", `{"name":"pc","organizationId":"org-x"}`, 403, "org-a"},
		{"not json", "Bearer tok-a", `{name`, 400, "bad enrollment request"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			status, text := post(t, url, c.auth, c.body)
			if status != c.status {
				t.Fatalf("status %d (%s), want %d", status, text, c.status)
			}
			mustContain(t, text, c.text)
		})
	}
}

func TestEnrollIssuesCertificateAndKeepsStateAcrossRestarts(t *testing.T) {
	state := t.TempDir()
	tr := startRelay(t, state, "-tokens", "tok-a=org-a,tok-b", "-org", "org-default")
	status, text := post(t, tr.url("control", "/v1/devices/enroll"), "Bearer tok-b",
		`{"name":"Build Box","hostname":"bb","os":"windows","arch":"amd64","agentVersion":"0.3.2"}`)
	if status != http.StatusCreated {
		t.Fatalf("status %d: %s", status, text)
	}
	var raw map[string]any
	json.Unmarshal([]byte(text), &raw)
	for _, key := range []string{"deviceId", "organizationId", "certPem", "keyPem", "caPem", "expiresAt"} {
		if s, _ := raw[key].(string); s == "" {
			t.Errorf("answer lacks %q: %s", key, text)
		}
	}
	if _, ok := raw["relayCertPem"]; ok {
		t.Errorf("relayCertPem sent without -pin-relay-cert")
	}
	var resp enrollResponse
	json.Unmarshal([]byte(text), &resp)
	if resp.OrganizationID != "org-default" {
		t.Errorf("organization %q, want org-default", resp.OrganizationID)
	}
	block, _ := pem.Decode([]byte(resp.CertPEM))
	cert, err := x509.ParseCertificate(block.Bytes)
	if err != nil {
		t.Fatal(err)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM([]byte(resp.CAPEM))
	if _, err := cert.Verify(x509.VerifyOptions{Roots: roots, KeyUsages: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth}}); err != nil {
		t.Errorf("device certificate does not verify against caPem: %v", err)
	}
	if cert.Subject.CommonName != resp.DeviceID {
		t.Errorf("certificate names %q, device is %q", cert.Subject.CommonName, resp.DeviceID)
	}

	tr.s.stop()
	again := startRelay(t, state)
	if string(again.s.ca.certPEM) != resp.CAPEM {
		t.Errorf("CA changed across restart")
	}
	if string(again.s.relayCert.certPEM) != string(tr.s.relayCert.certPEM) {
		t.Errorf("relay certificate changed across restart")
	}
	list := deviceList(t, again, "/v1/devices?orgId=org-default", "")
	if len(list) != 1 || list[0].ID != resp.DeviceID || list[0].Slug != "build-box" || list[0].Status != "offline" {
		t.Errorf("device list after restart: %s", describe(list))
	}
}

func TestPinnedRelayCertificate(t *testing.T) {
	tr := startRelay(t, "", "-pin-relay-cert")
	dev := tr.enroll("pc", "dev-token", "")
	if dev.resp.RelayCertPEM != string(tr.s.relayCert.certPEM) {
		t.Fatalf("relayCertPem is not the relay's own certificate")
	}
	// The simulator trusts only the pinned leaf; both transports must still verify.
	for _, transport := range []string{"quic", "wss"} {
		dev.connect(tr, transport)
	}
}

func deviceList(t *testing.T, tr *testRelay, path, token string) []listedDevice {
	t.Helper()
	req, _ := http.NewRequest(http.MethodGet, tr.url("control", path), nil)
	if token != "" {
		req.Header.Set("Authorization", "Bearer "+token)
	}
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	if resp.StatusCode != http.StatusOK {
		t.Fatalf("device list: status %d", resp.StatusCode)
	}
	var body struct{ Devices []listedDevice }
	json.NewDecoder(resp.Body).Decode(&body)
	return body.Devices
}

func TestDeviceListFollowsConnectionsAndSettings(t *testing.T) {
	tr := startRelay(t, "", "-tokens", "tok-a=org-a,tok-b=org-b")
	a := tr.enroll("alpha", "tok-a", "")
	tr.enroll("beta", "tok-b", "")
	if list := deviceList(t, tr, "/v1/devices?orgId=org-a", ""); len(list) != 1 || list[0].Name != "alpha" || list[0].Online {
		t.Fatalf("org-a list before connecting: %s", describe(list))
	}
	agent := a.connect(tr, "quic")
	if list := deviceList(t, tr, "/v1/devices?orgId=org-a", ""); list[0].Status != "online" || !list[0].Online {
		t.Fatalf("connected device not online: %s", describe(list))
	}
	agent.conn.Close()
	tr.waitConn("open=0&deviceId=" + a.id)
	if list := deviceList(t, tr, "/v1/devices?orgId=org-a", ""); list[0].Status != "offline" {
		t.Fatalf("disconnected device still online: %s", describe(list))
	}

	tr.admin("/admin/answers", map[string]any{"deviceList": map[string]any{"requireAuth": true, "status": map[string]string{a.id: "Online"}}}, nil)
	resp, _ := http.Get(tr.url("control", "/v1/devices?orgId=org-a"))
	resp.Body.Close()
	if resp.StatusCode != http.StatusUnauthorized {
		t.Errorf("list without token answered %d with requireAuth", resp.StatusCode)
	}
	if list := deviceList(t, tr, "/v1/devices?orgId=org-a", "tok-a"); list[0].Status != "Online" {
		t.Errorf("status override not shown: %s", describe(list))
	}
}

func TestVersionEndpoint(t *testing.T) {
	tr := startRelay(t, "", "-latest-version", "0.4.0", "-min-version", "0.3.10", "-version-status", "500")
	get := func() (int, string) {
		resp, err := http.Get(tr.url("control", "/v1/agent/version"))
		if err != nil {
			t.Fatal(err)
		}
		defer resp.Body.Close()
		data, _ := io.ReadAll(resp.Body)
		return resp.StatusCode, string(data)
	}
	status, body := get()
	var v map[string]string
	json.Unmarshal([]byte(body), &v)
	if status != 500 || v["latestVersion"] != "0.4.0" || v["minVersion"] != "0.3.10" {
		t.Fatalf("got %d %s", status, body)
	}
	tr.admin("/admin/answers", map[string]any{"version": map[string]any{"statusCode": 200, "rawBody": "not json"}}, nil)
	if status, body = get(); status != 200 || body != "not json" {
		t.Fatalf("raw body setting: %d %q", status, body)
	}
}

// The relay refuses clients without a certificate from the dev CA on both transports.
func TestRelayRequiresDeviceCertificate(t *testing.T) {
	tr := startRelay(t, "")
	dev := tr.enroll("pc", "dev-token", "")
	stranger := *dev
	stranger.cert = tls.Certificate{}
	for _, transport := range []string{"quic", "wss"} {
		conn, err := stranger.dial(tr, transport, roleAgent)
		if err == nil {
			// TLS 1.3 reports a refused client certificate only on the first exchange.
			err = exchange(conn, "register", map[string]string{}, &map[string]any{})
			conn.Close()
		}
		if err == nil {
			t.Errorf("%s: a client without certificate got through", transport)
		}
	}
}
