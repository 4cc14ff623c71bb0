package wsstream

import (
	"encoding/binary"
	"testing"
)

// The byte stream under yamux knows where frames end, however yamux splits its writes.
func TestFollowsYamuxFrameBoundaries(t *testing.T) {
	header := func(kind byte, length uint32) []byte {
		h := make([]byte, 12)
		h[1] = kind
		binary.BigEndian.PutUint32(h[8:], length)
		return h
	}
	data, window := header(0, 5), header(1, 1<<20)
	cases := []struct {
		name   string
		writes [][]byte
		atEnd  bool
	}{
		{"data frame whole", [][]byte{data, []byte("hello")}, true},
		{"data header only", [][]byte{data}, false},
		{"data body short", [][]byte{data, []byte("hel")}, false},
		{"header split", [][]byte{data[:5], data[5:], []byte("hello")}, true},
		{"header half", [][]byte{window[:7]}, false},
		{"window update has no body", [][]byte{window}, true},
		{"frames in one write", [][]byte{append(append(append([]byte{}, data...), "hello"...), window...)}, true},
	}
	for _, c := range cases {
		w := New(nil)
		for _, p := range c.writes {
			w.follow(p)
		}
		if atEnd := len(w.header) == 0 && w.bodyLeft == 0; atEnd != c.atEnd {
			t.Errorf("%s: at a frame boundary %v, want %v", c.name, atEnd, c.atEnd)
		}
	}
}
