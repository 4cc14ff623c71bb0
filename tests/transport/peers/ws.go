package main

import (
	"crypto/sha1"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"strconv"
	"time"

	"github.com/gorilla/websocket"
)

// runWS serves WebSocket behaviours on plain HTTP, one per path:
//
//	/echo                 every message back as it came (chooses the offered subprotocol)
//	/no-subprotocol       /echo, choosing no subprotocol
//	/other-subprotocol    answers with subprotocol "other"
//	/fragments?n=&seed=   n pattern bytes as one message in 256-byte frames, a ping in the middle
//	/partial              the first frame of a message; the rest after the client's next message
//	/big?n=&seed=         n pattern bytes as one message, then the message "end"
//	/close?code=&reason=  the message "bye", then a close with code and reason
//	/client-close         echo until the client closes; reports the code
//	/bad-frame?kind=      one invalid frame: masked, rsv, continuation, long-control
//	/status/403           a plain 403
//	/bad-accept           a 101 with a wrong Sec-WebSocket-Accept
//	/extension            a 101 that also chooses permessage-deflate
//
// Events: "pong <data>", "close-reply <code>", "client-close <code>".
func runWS(args []string) error {
	fs := flag.NewFlagSet("ws", flag.ContinueOnError)
	listen := fs.String("listen", "127.0.0.1:0", "address to listen on")
	if err := fs.Parse(args); err != nil {
		return err
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/echo", upgraded(echo))
	mux.HandleFunc("/no-subprotocol", upgradeWith(&websocket.Upgrader{}, false, nil, echo))
	mux.HandleFunc("/other-subprotocol", upgradeWith(&websocket.Upgrader{}, false,
		http.Header{"Sec-Websocket-Protocol": {"other"}}, echo))
	mux.HandleFunc("/fragments", upgradeWith(&websocket.Upgrader{WriteBufferSize: 256}, true, nil, fragments))
	mux.HandleFunc("/partial", upgraded(partial))
	mux.HandleFunc("/big", upgraded(big))
	mux.HandleFunc("/close", upgraded(serverClose))
	mux.HandleFunc("/client-close", upgraded(echo))
	mux.HandleFunc("/bad-frame", upgraded(badFrame))
	mux.HandleFunc("/status/403", func(w http.ResponseWriter, r *http.Request) { http.Error(w, "forbidden", 403) })
	mux.HandleFunc("/bad-accept", rawUpgrade(func(key string) string { return "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n" }))
	mux.HandleFunc("/extension", rawUpgrade(func(key string) string {
		return "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n"
	}))
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		return err
	}
	ready(ln.Addr().String())
	return http.Serve(ln, mux)
}

// upgraded serves handle on a WebSocket that takes the subprotocol the client offered.
func upgraded(handle func(*websocket.Conn, *http.Request)) http.HandlerFunc {
	return upgradeWith(&websocket.Upgrader{}, true, nil, handle)
}

func upgradeWith(base *websocket.Upgrader, chooseOffered bool, header http.Header,
	handle func(*websocket.Conn, *http.Request)) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		u := *base
		if chooseOffered {
			u.Subprotocols = websocket.Subprotocols(r)
		}
		conn, err := u.Upgrade(w, r, header)
		if err != nil {
			return
		}
		defer conn.Close()
		conn.SetPongHandler(func(data string) error {
			event("pong %s", data)
			return nil
		})
		handle(conn, r)
	}
}

func queryInt(r *http.Request, name string) int64 {
	v, _ := strconv.ParseInt(r.URL.Query().Get(name), 10, 64)
	return v
}

// echo sends every message back and reports how the client ended.
func echo(conn *websocket.Conn, r *http.Request) {
	for {
		kind, data, err := conn.ReadMessage()
		if err != nil {
			reportEnd(err, "client-close")
			return
		}
		if err := conn.WriteMessage(kind, data); err != nil {
			return
		}
	}
}

func reportEnd(err error, name string) {
	var closeErr *websocket.CloseError
	if errors.As(err, &closeErr) {
		event("%s %d", name, closeErr.Code)
	} else {
		event("%s error %v", name, err)
	}
}

func fragments(conn *websocket.Conn, r *http.Request) {
	n := queryInt(r, "n")
	w, err := conn.NextWriter(websocket.BinaryMessage)
	if err != nil {
		return
	}
	data, _ := io.ReadAll(newPattern(uint64(queryInt(r, "seed")), n))
	w.Write(data[:n/2])
	conn.WriteControl(websocket.PingMessage, []byte("mid"), time.Now().Add(time.Second))
	w.Write(data[n/2:])
	w.Close()
	echo(conn, r)
}

// partial writes frames by hand, so the message stays open until the client speaks.
func partial(conn *websocket.Conn, r *http.Request) {
	raw := conn.UnderlyingConn()
	raw.Write(frame(false, websocket.BinaryMessage, []byte("first-part")))
	if _, _, err := conn.ReadMessage(); err != nil {
		return
	}
	raw.Write(frame(true, 0, []byte("second-part")))
	echo(conn, r)
}

func big(conn *websocket.Conn, r *http.Request) {
	w, err := conn.NextWriter(websocket.BinaryMessage)
	if err != nil {
		return
	}
	io.Copy(w, newPattern(uint64(queryInt(r, "seed")), queryInt(r, "n")))
	w.Close()
	conn.WriteMessage(websocket.BinaryMessage, []byte("end"))
	echo(conn, r)
}

func serverClose(conn *websocket.Conn, r *http.Request) {
	conn.WriteMessage(websocket.BinaryMessage, []byte("bye"))
	msg := websocket.FormatCloseMessage(int(queryInt(r, "code")), r.URL.Query().Get("reason"))
	conn.WriteControl(websocket.CloseMessage, msg, time.Now().Add(time.Second))
	for {
		if _, _, err := conn.ReadMessage(); err != nil {
			reportEnd(err, "close-reply")
			return
		}
	}
}

func badFrame(conn *websocket.Conn, r *http.Request) {
	var f []byte
	switch r.URL.Query().Get("kind") {
	case "masked":
		f = frame(true, websocket.BinaryMessage, []byte("x"))
		f[1] |= 0x80
		f = append(f[:2], append([]byte{0, 0, 0, 0}, f[2:]...)...)
	case "rsv":
		f = frame(true, websocket.BinaryMessage, []byte("x"))
		f[0] |= 0x40
	case "continuation":
		f = frame(true, 0, []byte("x"))
	case "long-control":
		f = frame(true, websocket.PingMessage, make([]byte, 126))
	}
	conn.UnderlyingConn().Write(f)
	echo(conn, r)
}

// frame encodes one unmasked frame, as a server sends them.
func frame(fin bool, opcode int, payload []byte) []byte {
	b0 := byte(opcode)
	if fin {
		b0 |= 0x80
	}
	out := []byte{b0}
	switch n := len(payload); {
	case n < 126:
		out = append(out, byte(n))
	case n <= 0xffff:
		out = append(out, 126, byte(n>>8), byte(n))
	default:
		out = append(out, 127)
		out = binary.BigEndian.AppendUint64(out, uint64(n))
	}
	return append(out, payload...)
}

func acceptKey(key string) string {
	h := sha1.Sum([]byte(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"))
	return base64.StdEncoding.EncodeToString(h[:])
}

// rawUpgrade answers with a hand-made 101 response whose last fields come from extra.
func rawUpgrade(extra func(key string) string) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		conn, buf, err := w.(http.Hijacker).Hijack()
		if err != nil {
			return
		}
		defer conn.Close()
		fmt.Fprintf(buf, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n%s\r\n",
			extra(r.Header.Get("Sec-Websocket-Key")))
		buf.Flush()
		io.Copy(io.Discard, conn)
	}
}
