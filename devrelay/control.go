package main

import (
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net/http"
	"os"
	"path/filepath"
	"regexp"
	"strings"
	"sync"
	"time"
)

// device is one enrolled machine, kept in devices.json in the state directory.
type device struct {
	ID             string    `json:"id"`
	Name           string    `json:"name"`
	Slug           string    `json:"slug"`
	Hostname       string    `json:"hostname"`
	OS             string    `json:"os"`
	Arch           string    `json:"arch"`
	AgentVersion   string    `json:"agentVersion"`
	OrganizationID string    `json:"organizationId"`
	EnrolledAt     time.Time `json:"enrolledAt"`
	ExpiresAt      string    `json:"expiresAt"`
}

type deviceStore struct {
	mu   sync.Mutex
	path string
	list []device
}

func openDeviceStore(dir string) (*deviceStore, error) {
	st := &deviceStore{path: filepath.Join(dir, "devices.json")}
	data, err := os.ReadFile(st.path)
	if os.IsNotExist(err) {
		return st, nil
	}
	if err != nil {
		return nil, err
	}
	if err := json.Unmarshal(data, &st.list); err != nil {
		return nil, fmt.Errorf("%s is damaged (delete it to forget all devices): %w", st.path, err)
	}
	return st, nil
}

func (st *deviceStore) add(d device) error {
	st.mu.Lock()
	defer st.mu.Unlock()
	d.Slug = st.uniqueSlug(slugify(d.Name))
	st.list = append(st.list, d)
	data, err := json.MarshalIndent(st.list, "", "  ")
	if err != nil {
		return err
	}
	tmp := st.path + ".tmp"
	if err := os.WriteFile(tmp, data, 0o644); err != nil {
		return err
	}
	return os.Rename(tmp, st.path)
}

func (st *deviceStore) all() []device {
	st.mu.Lock()
	defer st.mu.Unlock()
	return append([]device(nil), st.list...)
}

// find resolves a reference the way people type it: a device id, else a slug, else a name.
func (st *deviceStore) find(ref string) *device {
	if ref == "" {
		return nil
	}
	list := st.all()
	for _, field := range []func(device) string{
		func(d device) string { return d.ID },
		func(d device) string { return d.Slug },
		func(d device) string { return d.Name },
	} {
		for i := range list {
			if field(list[i]) == ref {
				return &list[i]
			}
		}
	}
	return nil
}

var notSlug = regexp.MustCompile(`[^a-z0-9]+`)

func slugify(name string) string {
	slug := strings.Trim(notSlug.ReplaceAllString(strings.ToLower(name), "-"), "-")
	if slug == "" {
		return "device"
	}
	return slug
}

func (st *deviceStore) uniqueSlug(base string) string {
	taken := map[string]bool{}
	for _, d := range st.list {
		taken[d.Slug] = true
	}
	slug := base
	for n := 2; taken[slug]; n++ {
		slug = fmt.Sprintf("%s-%d", base, n)
	}
	return slug
}

func (s *server) controlHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/v1/devices/enroll", s.handleEnroll)
	mux.HandleFunc("/v1/devices", s.handleDeviceList)
	mux.HandleFunc("/v1/agent/version", s.handleVersion)
	return mux
}

type enrollRequest struct {
	Name           string `json:"name"`
	Hostname       string `json:"hostname"`
	OS             string `json:"os"`
	Arch           string `json:"arch"`
	AgentVersion   string `json:"agentVersion"`
	RelayRegion    string `json:"relayRegion"`
	OrganizationID string `json:"organizationId"`
}

type enrollResponse struct {
	DeviceID       string `json:"deviceId"`
	OrganizationID string `json:"organizationId,omitempty"`
	CertPEM        string `json:"certPem"`
	KeyPEM         string `json:"keyPem"`
	CAPEM          string `json:"caPem"`
	RelayCertPEM   string `json:"relayCertPem,omitempty"`
	ExpiresAt      string `json:"expiresAt"`
}

func (s *server) handleEnroll(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		http.Error(w, "use POST", http.StatusMethodNotAllowed)
		return
	}
	org, ok := s.tokenOrg(r)
	if !ok {
		http.Error(w, "invalid or missing enrollment token — create one in the dashboard", http.StatusUnauthorized)
		return
	}
	if raw := s.answers().Enroll; raw.RawBody != "" {
		writeRaw(w, raw.StatusCode, http.StatusCreated, raw.RawBody)
		return
	}
	var req enrollRequest
	if err := json.NewDecoder(r.Body).Decode(&req); err != nil {
		http.Error(w, "bad enrollment request: "+err.Error(), http.StatusBadRequest)
		return
	}
	if req.OrganizationID != "" && req.OrganizationID != org {
		http.Error(w, fmt.Sprintf("this token belongs to organization %s, not %s", org, req.OrganizationID), http.StatusForbidden)
		return
	}
	d := device{
		ID: newDeviceID(), Name: req.Name, Hostname: req.Hostname, OS: req.OS, Arch: req.Arch,
		AgentVersion: req.AgentVersion, OrganizationID: org, EnrolledAt: time.Now().UTC(),
	}
	if d.Name == "" {
		d.Name = d.Hostname
	}
	cert, err := s.ca.issueDevice(d.ID, org, s.opts.certValidity)
	if err != nil {
		http.Error(w, "issue certificate: "+err.Error(), http.StatusInternalServerError)
		return
	}
	d.ExpiresAt = cert.notAfter.Format(time.RFC3339)
	if err := s.devices.add(d); err != nil {
		http.Error(w, "store device: "+err.Error(), http.StatusInternalServerError)
		return
	}
	resp := enrollResponse{
		DeviceID: d.ID, OrganizationID: org, CertPEM: string(cert.certPEM), KeyPEM: string(cert.keyPEM),
		CAPEM: string(s.ca.certPEM), ExpiresAt: d.ExpiresAt,
	}
	if s.opts.pinRelayCert {
		resp.RelayCertPEM = string(s.relayCert.certPEM)
	}
	log.Printf("enrolled %q as %s in %s", d.Name, d.ID, org)
	writeJSON(w, http.StatusCreated, resp)
}

// tokenOrg checks the bearer token and names the organization it belongs to.
func (s *server) tokenOrg(r *http.Request) (string, bool) {
	header := r.Header.Get("Authorization")
	if !strings.HasPrefix(header, "Bearer ") {
		return "", false
	}
	org, ok := s.opts.tokens[strings.TrimPrefix(header, "Bearer ")]
	return org, ok
}

type listedDevice struct {
	ID             string `json:"id"`
	Name           string `json:"name"`
	Slug           string `json:"slug"`
	Status         string `json:"status"`
	Online         bool   `json:"online"`
	OrganizationID string `json:"organizationId"`
	Hostname       string `json:"hostname"`
	AgentVersion   string `json:"agentVersion"`
}

func (s *server) handleDeviceList(w http.ResponseWriter, r *http.Request) {
	a := s.answers().DeviceList
	_, tokenOK := s.tokenOrg(r)
	if (a.RequireAuth || r.Header.Get("Authorization") != "") && !tokenOK {
		http.Error(w, "invalid or missing token", http.StatusUnauthorized)
		return
	}
	if a.RawBody != "" {
		writeRaw(w, a.StatusCode, http.StatusOK, a.RawBody)
		return
	}
	if a.StatusCode != 0 && a.StatusCode != http.StatusOK {
		http.Error(w, "device list refused by test setting", a.StatusCode)
		return
	}
	orgID := r.URL.Query().Get("orgId")
	list := []listedDevice{}
	for _, d := range s.devices.all() {
		if orgID != "" && d.OrganizationID != orgID {
			continue
		}
		online := s.online(d.ID)
		status := map[bool]string{true: "online", false: "offline"}[online]
		if forced, ok := a.Status[d.ID]; ok {
			status = forced
		}
		list = append(list, listedDevice{
			ID: d.ID, Name: d.Name, Slug: d.Slug, Status: status, Online: online,
			OrganizationID: d.OrganizationID, Hostname: d.Hostname, AgentVersion: d.AgentVersion,
		})
	}
	writeJSON(w, http.StatusOK, map[string]any{"devices": list})
}

func (s *server) handleVersion(w http.ResponseWriter, r *http.Request) {
	a := s.answers().Version
	if a.RawBody != "" {
		writeRaw(w, a.StatusCode, http.StatusOK, a.RawBody)
		return
	}
	status := a.StatusCode
	if status == 0 {
		status = http.StatusOK
	}
	writeJSON(w, status, map[string]string{"latestVersion": a.LatestVersion, "minVersion": a.MinVersion})
}

// writeRaw answers with a body set by a test, as JSON whatever it holds; status 0 is fallback.
func writeRaw(w http.ResponseWriter, status, fallback int, body string) {
	if status == 0 {
		status = fallback
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	io.WriteString(w, body)
}

func newDeviceID() string {
	h := randomHex(16)
	return h[0:8] + "-" + h[8:12] + "-" + h[12:16] + "-" + h[16:20] + "-" + h[20:32]
}

func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	enc := json.NewEncoder(w)
	enc.SetIndent("", "  ")
	enc.Encode(v)
}
