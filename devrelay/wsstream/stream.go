// Package wsstream presents a WebSocket as one continuous byte stream, for yamux over WSS. The
// dev relay and the transport tests' peer share it.
package wsstream

import (
	"encoding/binary"
	"errors"
	"io"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

// Stream writes every write as one binary message and reads incoming messages back to back. It
// follows the yamux frames written through it, so that WriteBetweenFrames can slip bytes in
// between two of them.
type Stream struct {
	ws     *websocket.Conn
	reader io.Reader

	writeMu  sync.Mutex
	boundary *sync.Cond // signalled after every write, for WriteBetweenFrames
	header   []byte     // the part of a yamux header written so far
	bodyLeft uint32     // bytes of a data frame's body still to be written
	broken   bool       // a write failed or the stream was closed: no frame will be finished
}

func New(ws *websocket.Conn) *Stream {
	w := &Stream{ws: ws}
	w.boundary = sync.NewCond(&w.writeMu)
	return w
}

func (w *Stream) Read(p []byte) (int, error) {
	for {
		if w.reader == nil {
			_, r, err := w.ws.NextReader()
			if err != nil {
				return 0, err
			}
			w.reader = r
		}
		n, err := w.reader.Read(p)
		if err == io.EOF {
			w.reader = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (w *Stream) Write(p []byte) (int, error) {
	w.writeMu.Lock()
	defer w.writeMu.Unlock()
	defer w.boundary.Broadcast()
	if err := w.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		w.broken = true
		return 0, err
	}
	w.follow(p)
	return len(p), nil
}

// follow keeps track of where the yamux frames in p begin and end. yamux writes a header
// and its body in separate writes; only data frames have a body (the length field of the
// other types is a window delta, a ping id or an error code).
func (w *Stream) follow(p []byte) {
	const headerSize, typeData = 12, 0
	for len(p) > 0 {
		if w.bodyLeft > 0 {
			n := uint32(len(p))
			if n > w.bodyLeft {
				n = w.bodyLeft
			}
			w.bodyLeft -= n
			p = p[n:]
			continue
		}
		n := headerSize - len(w.header)
		if n > len(p) {
			n = len(p)
		}
		w.header = append(w.header, p[:n]...)
		p = p[n:]
		if len(w.header) == headerSize {
			if w.header[1] == typeData {
				w.bodyLeft = binary.BigEndian.Uint32(w.header[8:])
			}
			w.header = w.header[:0]
		}
	}
}

// WriteBetweenFrames writes raw bytes as one message once yamux has finished the frame it
// is writing, for bytes no yamux session would send.
func (w *Stream) WriteBetweenFrames(p []byte) error {
	w.writeMu.Lock()
	defer w.writeMu.Unlock()
	for !w.broken && (len(w.header) > 0 || w.bodyLeft > 0) {
		w.boundary.Wait()
	}
	if w.broken {
		return errors.New("the WebSocket is closed")
	}
	return w.ws.WriteMessage(websocket.BinaryMessage, p)
}

// Close closes the WebSocket first: that ends a write blocked on a stalled peer, which holds
// writeMu.
func (w *Stream) Close() error {
	msg := websocket.FormatCloseMessage(websocket.CloseNormalClosure, "")
	w.ws.WriteControl(websocket.CloseMessage, msg, time.Now().Add(time.Second))
	err := w.ws.Close()
	w.writeMu.Lock()
	w.broken = true
	w.boundary.Broadcast()
	w.writeMu.Unlock()
	return err
}
