package main

import (
	"encoding/binary"
	"encoding/json"
	"errors"
	"io"
)

// maxFrame is the largest JSON body a relay message may carry (1 MiB).
const maxFrame = 1 << 20

var errTooLarge = errors.New("message too large")

// envelope opens every relay stream. The payload stays raw until the type is known.
type envelope struct {
	Type    string          `json:"type"`
	Payload json.RawMessage `json:"payload,omitempty"`
}

// encodeFrame turns v into its wire form: a 4-byte big-endian length and compact JSON.
func encodeFrame(v any) ([]byte, error) {
	body, err := json.Marshal(v)
	if err != nil {
		return nil, err
	}
	return frameBytes(body)
}

func frameBytes(body []byte) ([]byte, error) {
	if len(body) > maxFrame {
		return nil, errTooLarge
	}
	frame := make([]byte, 4+len(body))
	binary.BigEndian.PutUint32(frame, uint32(len(body)))
	copy(frame[4:], body)
	return frame, nil
}

// readFrame reads exactly one frame and nothing beyond it. It returns the bytes it
// consumed (also on failure, so that a log shows what actually arrived) and the body.
func readFrame(r io.Reader) (raw []byte, body []byte, err error) {
	var header [4]byte
	n, err := io.ReadFull(r, header[:])
	if err != nil {
		return header[:n], nil, err
	}
	length := binary.BigEndian.Uint32(header[:])
	if length > maxFrame {
		return header[:], nil, errTooLarge
	}
	buf := make([]byte, 4+int(length))
	copy(buf, header[:])
	n, err = io.ReadFull(r, buf[4:])
	if err == io.EOF {
		err = io.ErrUnexpectedEOF
	}
	if err != nil {
		return buf[:4+n], nil, err
	}
	return buf, buf[4:], nil
}
