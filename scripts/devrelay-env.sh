# Sourced by build-devrelay.sh and test-devrelay.sh: prepares a GOPATH whose first entry
# holds a copy of Debian's hashicorp/yamux with one fix, then Debian's own Go libraries.
#
# The packaged yamux (2019 snapshot) makes Stream.Read report end-of-stream as soon as the
# local side has closed its sending direction. A relay that half-closes a stream and then
# reads the answer (HTTP bodies of unknown length, SSH half-close) needs Read to go on
# until the peer's FIN, as later yamux versions do. The copy also gains Stream.Reset: the
# packaged Close can only send FIN, which says nothing once the relay has sent its own, so a
# relay whose client went away could not tell the agent to stop. The copy lives under the
# build dir; /usr/share/gocode is never changed.
# Also makes devrelay/wsstream importable as velto/wsstream.
# Expects $build_dir (absolute); exports GOPATH, GO111MODULE and GOCACHE.

devrelay_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../devrelay" && pwd)

devrelay_prepare_gopath() {
  local system_gopath=/usr/share/gocode
  local upstream=$system_gopath/src/github.com/hashicorp/yamux
  local scratch=$build_dir/devrelay-gopath
  local patched=$scratch/src/github.com/hashicorp/yamux

  if [ ! -f "$upstream/stream.go" ]; then
    echo "devrelay: $upstream/stream.go missing — run scripts/setup.sh" >&2
    return 1
  fi
  rm -rf "$patched"
  mkdir -p "$patched"
  cp "$upstream"/*.go "$patched"/
  # Drop "case streamLocalClose: fallthrough" at the top of Read's state switch only.
  awk '
    /^func \(s \*Stream\) Read\(/ { in_read = 1 }
    in_read && !done && /^\tcase streamLocalClose:$/ { skip_next = 1; next }
    skip_next { skip_next = 0; done = 1; if ($0 ~ /^\t\tfallthrough$/) next }
    { print }
  ' "$upstream/stream.go" > "$patched/stream.go"

  local before after
  before=$(grep -c 'case streamLocalClose:' "$upstream/stream.go")
  after=$(grep -c 'case streamLocalClose:' "$patched/stream.go")
  if [ "$after" -ne $((before - 1)) ] || [ "$(wc -l < "$patched/stream.go")" -ne $(($(wc -l < "$upstream/stream.go") - 2)) ]; then
    echo "devrelay: the yamux Read fix did not apply to $upstream/stream.go (package version changed?)" >&2
    return 1
  fi

  cat > "$patched/velto_reset.go" <<'GO'
package yamux

// Reset abandons the stream in both directions at once and tells the peer with an RST frame.
func (s *Stream) Reset() error {
	s.stateLock.Lock()
	switch s.state {
	case streamClosed, streamReset:
		s.stateLock.Unlock()
		return nil
	}
	s.state = streamReset
	s.stateLock.Unlock()
	hdr := header(make([]byte, headerSize))
	hdr.encode(typeWindowUpdate, flagRST, s.id, 0)
	err := s.session.sendNoWait(hdr)
	s.notifyWaiting()
	s.session.closeStream(s.id)
	return err
}
GO

  # The WebSocket byte stream under yamux, shared by devrelay and the transport tests' Go peer.
  local shared=$scratch/src/velto/wsstream
  rm -rf "$shared"
  mkdir -p "$shared"
  for file in "$devrelay_dir"/wsstream/*.go; do
    [[ $file == *_test.go ]] || cp "$file" "$shared"/
  done

  export GOPATH="$scratch:$system_gopath"
  export GO111MODULE=off
  export GOCACHE="${GOCACHE:-$build_dir/devrelay-gocache}"
}
