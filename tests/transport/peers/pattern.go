package main

import (
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"io"
)

// patternReader yields n bytes that both ends can compute from a seed: the little-endian words of
// a splitmix64 sequence.
type patternReader struct {
	state uint64
	left  int64
	word  [8]byte
	used  int
}

func newPattern(seed uint64, n int64) *patternReader {
	return &patternReader{state: seed, left: n, used: 8}
}

func (p *patternReader) Read(b []byte) (int, error) {
	if p.left == 0 {
		return 0, io.EOF
	}
	if int64(len(b)) > p.left {
		b = b[:p.left]
	}
	for i := range b {
		if p.used == 8 {
			p.state += 0x9E3779B97F4A7C15
			z := p.state
			z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
			z = (z ^ (z >> 27)) * 0x94D049BB133111EB
			binary.LittleEndian.PutUint64(p.word[:], z^(z>>31))
			p.used = 0
		}
		b[i] = p.word[p.used]
		p.used++
	}
	p.left -= int64(len(b))
	return len(b), nil
}

func patternDigest(seed uint64, n int64) string {
	h := sha256.New()
	io.Copy(h, newPattern(seed, n))
	return hex.EncodeToString(h.Sum(nil))
}
