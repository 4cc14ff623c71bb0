package main

import (
	"bytes"
	"encoding/json"
	"io"
	"testing"
)

func TestFrameLogKeepsRawBytesInOrder(t *testing.T) {
	tr := startRelay(t, "")
	dev := tr.enroll("pc", "dev-token", "")
	agent := dev.connect(tr, "wss")
	agent.heartbeat(agent.token())

	var log struct{ Frames []frameEvent }
	tr.admin("/admin/frames?deviceId="+dev.id, nil, &log)
	want := []struct{ kind, direction string }{
		{"register", "in"}, {"register", "out"}, {"heartbeat", "in"}, {"heartbeat", "out"},
	}
	if len(log.Frames) != len(want) {
		t.Fatalf("frames %s", describe(log.Frames))
	}
	for i, w := range want {
		f := log.Frames[i]
		if f.StreamType != w.kind || f.Direction != w.direction || f.Transport != "wss" || f.Seq == 0 {
			t.Errorf("frame %d: %s", i, describe(f))
		}
	}
	registerFrame, _ := encodeFrame(envelope{Type: "register", Payload: mustJSON(map[string]string{
		"agentVersion": "0.3.2", "arch": "amd64", "deviceId": dev.id, "hostname": "sim", "os": "windows", "relayRegion": "local"})})
	if !bytes.Equal(log.Frames[0].Raw, registerFrame) {
		t.Errorf("raw register frame %q, sent %q", log.Frames[0].Raw, registerFrame)
	}
	var since struct{ Frames []frameEvent }
	tr.admin("/admin/frames?since=3", nil, &since)
	if len(since.Frames) != 1 || since.Frames[0].Seq != 4 {
		t.Errorf("frames since 3: %s", describe(since.Frames))
	}
}

func mustJSON(v any) json.RawMessage { data, _ := json.Marshal(v); return data }

func TestBatchAndRawStreams(t *testing.T) {
	tr := startRelay(t, "")
	dev := tr.enroll("pc", "dev-token", "")
	dev.connect(tr, "quic").serve(map[string]func(muxStream, json.RawMessage){
		"batch_command": func(st muxStream, payload json.RawMessage) {
			var req struct{ Operation string }
			json.Unmarshal(payload, &req)
			writeRecord(st, map[string]string{"operation": req.Operation, "status": "success"})
		},
		// Answers with whatever followed the envelope, to show the bytes arrive intact.
		"echo_rest": func(st muxStream, _ json.RawMessage) {
			rest, _ := io.ReadAll(st)
			st.Write(rest)
		},
	})

	var batch struct {
		Answer json.RawMessage
		Raw    []byte
		Error  string
	}
	tr.admin("/admin/batch", map[string]any{"deviceId": dev.id, "operation": "heartbeat-check"}, &batch)
	var answer bytes.Buffer
	json.Compact(&answer, batch.Answer)
	if answer.String() != `{"operation":"heartbeat-check","status":"success"}` || batch.Error != "" {
		t.Fatalf("batch answer %s", describe(batch))
	}
	if want, _ := frameBytes(answer.Bytes()); !bytes.Equal(batch.Raw, want) {
		t.Errorf("raw answer %q", batch.Raw)
	}

	frame, _ := encodeFrame(envelope{Type: "echo_rest", Payload: json.RawMessage(`{}`)})
	split := [][]byte{frame[:2], frame[2:7], append(frame[7:], "tail"...), []byte(" bytes")}
	var raw struct {
		Data  []byte
		EOF   bool
		Error string
	}
	tr.admin("/admin/raw", map[string]any{"deviceId": dev.id, "chunks": split}, &raw)
	if string(raw.Data) != "tail bytes" || !raw.EOF {
		t.Fatalf("raw answer %s", describe(raw))
	}
}

func TestKickAndQUICBlock(t *testing.T) {
	tr := startRelay(t, "")
	dev := tr.enroll("pc", "dev-token", "")
	agent := dev.connect(tr, "quic")
	c := tr.waitConn("open=1&transport=quic")
	var kicked struct{ Kicked int }
	tr.admin("/admin/kick", map[string]string{"conn": c.ID}, &kicked)
	<-agent.conn.Done()
	if kicked.Kicked != 1 {
		t.Errorf("kicked %d", kicked.Kicked)
	}

	tr.admin("/admin/quic", map[string]bool{"blocked": true}, nil)
	if conn, err := dev.dial(tr, "quic", roleAgent); err == nil {
		conn.Close()
		t.Fatalf("QUIC got through while blocked")
	}
	dev.connect(tr, "wss")
	var info instanceInfo
	tr.admin("/admin/info", nil, &info)
	if !info.QUICBlocked || info.QUIC != tr.addrs["quic"] || info.Gateway != tr.addrs["gateway"] {
		t.Errorf("info %s", describe(info))
	}
	tr.admin("/admin/quic", map[string]bool{"blocked": false}, nil)
	dev.connect(tr, "quic")
}
