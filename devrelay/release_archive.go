package main

import (
	"archive/zip"
	"compress/flate"
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"io"
	"io/fs"
	"os"
	"time"
)

// archive is one release zip. It is written once at start into a temporary file in the
// state directory whose name is removed at once: programs of a debug build run to tens of
// megabytes, which should not sit in memory, and an unnamed file is never left behind
// however the process ends.
type archive struct {
	file   *os.File
	size   int64
	sha256 string // lowercase hex
}

// writeArchive packs a new archive with fill.
func writeArchive(dir string, fill func(*zip.Writer) error) (*archive, error) {
	f, err := os.CreateTemp(dir, "release-*.zip")
	if err != nil {
		return nil, fmt.Errorf("release archive: %w", err)
	}
	a := &archive{file: f}
	if err := a.pack(fill); err != nil {
		f.Close()
		return nil, err
	}
	return a, nil
}

func (a *archive) pack(fill func(*zip.Writer) error) error {
	if err := os.Remove(a.file.Name()); err != nil {
		return fmt.Errorf("release archive: %w", err)
	}
	digest := sha256.New()
	zw := zip.NewWriter(io.MultiWriter(a.file, digest))
	// Still deflate, as the updater must read it, but quick enough to pack a debug build at
	// every start.
	zw.RegisterCompressor(zip.Deflate, func(out io.Writer) (io.WriteCloser, error) {
		return flate.NewWriter(out, flate.BestSpeed)
	})
	if err := fill(zw); err != nil {
		return err
	}
	if err := zw.Close(); err != nil {
		return fmt.Errorf("release archive: %w", err)
	}
	size, err := a.file.Seek(0, io.SeekCurrent)
	if err != nil {
		return fmt.Errorf("release archive: %w", err)
	}
	a.size, a.sha256 = size, hex.EncodeToString(digest.Sum(nil))
	return nil
}

// reader reads the whole archive; each caller gets its own, so that answers can overlap.
func (a *archive) reader() *io.SectionReader { return io.NewSectionReader(a.file, 0, a.size) }

func (a *archive) Close() error { return a.file.Close() }

// packFiles packs the given files in their order under their names.
func packFiles(files []releaseFile) func(*zip.Writer) error {
	return func(zw *zip.Writer) error {
		for _, rf := range files {
			if err := packFile(zw, rf); err != nil {
				return fmt.Errorf("release file %s: %w", rf.name, err)
			}
		}
		return nil
	}
}

func packFile(zw *zip.Writer, rf releaseFile) error {
	in, err := os.Open(rf.path)
	if err != nil {
		return err
	}
	defer in.Close()
	info, err := in.Stat()
	if err != nil {
		return err
	}
	if !info.Mode().IsRegular() {
		return fmt.Errorf("%s is not a regular file", rf.path)
	}
	header := &zip.FileHeader{Name: rf.name, Method: zip.Deflate, Modified: info.ModTime()}
	header.SetMode(info.Mode().Perm())
	w, err := zw.CreateHeader(header)
	if err != nil {
		return err
	}
	_, err = io.Copy(w, in)
	return err
}

// copyEntries copies the entries of from that keep accepts, still compressed, in their order.
func copyEntries(from *archive, keep func(name string) bool) func(*zip.Writer) error {
	return func(zw *zip.Writer) error {
		zr, err := zip.NewReader(from.reader(), from.size)
		if err != nil {
			return fmt.Errorf("release archive: %w", err)
		}
		for _, f := range zr.File {
			if !keep(f.Name) {
				continue
			}
			if err := zw.Copy(f); err != nil {
				return fmt.Errorf("release archive: %w", err)
			}
		}
		return nil
	}
}

// isVeltoProgram tells the command-line program apart from the daemon and anything else packed.
func isVeltoProgram(name string) bool { return name == "velto" || name == "velto.exe" }

type hostileEntry struct {
	name string
	mode fs.FileMode
	body string // a symbolic link's target
}

// hostileEntries are entries an unpacker must not write where their names point, or at all.
func hostileEntries(archiveName string) []hostileEntry {
	return []hostileEntry{
		{"../../evil", 0o644, "written above the unpack folder\n"},
		{`C:\evil`, 0o644, "written to a drive root\n"},
		{"dir/../../x", 0o644, "climbed out through a subfolder\n"},
		{"CON", 0o644, "written to the console device\n"},
		{"sub/velto/", fs.ModeDir | 0o755, ""},
		{"evil-link", fs.ModeSymlink | 0o777, "../../evil-link-target"},
		{archiveName, 0o644, "not the archive\n"},
	}
}

// hostileArchive holds the hostile entries first, then every entry of the proper archive.
func hostileArchive(proper *archive, archiveName string) func(*zip.Writer) error {
	return func(zw *zip.Writer) error {
		for _, e := range hostileEntries(archiveName) {
			header := &zip.FileHeader{Name: e.name, Method: zip.Deflate, Modified: time.Now()}
			header.SetMode(e.mode)
			w, err := zw.CreateHeader(header)
			if err == nil {
				_, err = io.WriteString(w, e.body)
			}
			if err != nil {
				return fmt.Errorf("release archive: %w", err)
			}
		}
		return copyEntries(proper, func(string) bool { return true })(zw)
	}
}
