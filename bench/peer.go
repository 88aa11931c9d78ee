// A small net/http server with the daemon's two benchmark routes and its bearer check, so the
// benchmark can put the daemon side by side with Go's standard server on the same files.
package main

import (
	"crypto/subtle"
	"flag"
	"io"
	"log"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
)

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	token := flag.String("token", "", "bearer token")
	root := flag.String("root", ".", "folder the photos are served from")
	flag.Parse()

	authorized := func(r *http.Request) bool {
		h := strings.TrimSpace(r.Header.Get("Authorization"))
		if !strings.HasPrefix(h, "Bearer ") {
			return false
		}
		got := strings.TrimSpace(h[len("Bearer "):])
		return len(got) == len(*token) && subtle.ConstantTimeCompare([]byte(got), []byte(*token)) == 1
	}
	unauthorized := func(w http.ResponseWriter) {
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(http.StatusUnauthorized)
		io.WriteString(w, `{"error":"Unauthorized"}`)
	}

	mux := http.NewServeMux()
	mux.HandleFunc("/mgmt/health", func(w http.ResponseWriter, r *http.Request) {
		if !authorized(r) {
			unauthorized(w)
			return
		}
		w.Header().Set("Content-Type", "application/json")
		io.WriteString(w, `{"ok":true,"version":"dev"}`)
	})
	mux.HandleFunc("/mgmt/patient-photo", func(w http.ResponseWriter, r *http.Request) {
		if !authorized(r) {
			unauthorized(w)
			return
		}
		// filePath is a Windows path; its last element names the file in the root folder.
		p := r.URL.Query().Get("filePath")
		name := p[strings.LastIndexAny(p, `\/`)+1:]
		f, err := os.Open(filepath.Join(*root, filepath.Base(name)))
		if err != nil {
			http.NotFound(w, r)
			return
		}
		defer f.Close()
		st, err := f.Stat()
		if err != nil {
			http.NotFound(w, r)
			return
		}
		w.Header().Set("Content-Type", "image/jpeg")
		w.Header().Set("Content-Length", strconv.FormatInt(st.Size(), 10))
		io.Copy(w, f) // net/http hands an *os.File to sendfile
	})
	log.Fatal(http.ListenAndServe(*addr, mux))
}
