# Sourced by scripts/test-windows.sh (needs: wine, build, pass, fail, WINEPREFIX).
# The Windows build's HTTP client (libcurl over Schannel) on an office network, under Wine: servers
# on Linux loopback (HTTPS with certificates from a private authority made here by openssl, devcloud
# with a clock 3 h 12 min ahead), driven by tests/windows/https_probe.exe.
#   1. the chain a server presents, read through Schannel by the handshake that sends no request
#      (the one a refused certificate is explained with): the issuer named, the dates read, for a
#      certificate valid now and one valid only from two hours on;
#   2. a cloud answer whose Date is 3 h 12 min ahead: the clock reading says so;
#   3. a certificate from an authority nobody trusts: where the TLS library refuses it, the error
#      names its issuer.
# What Wine cannot show (said here and in the README): Wine's Schannel does not check a server's
# chain at all, so it accepts the certificate of (3): the refusal, its message and revocation
# checking (best effort or not) are proven on Linux with OpenSSL and by reading, not under Wine.

echo "==> windows: the HTTP client on an office network (Schannel under Wine)"
np_work=$(mktemp -d /tmp/elvo-network-proof.XXXXXX)
np_freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
np_pids=()

# A private authority, a server certificate valid now and one valid only from two hours on.
np_start=$(date -u -d '+2 hours' +%y%m%d%H%M%SZ)
(
  cd "$np_work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30 \
    -subj "/O=Elvo Proof Security/CN=Elvo Proof Inspection Root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj "/CN=127.0.0.1"
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "extendedKeyUsage=serverAuth" >ext.cnf
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 20 -extfile ext.cnf -out now.pem
  printf '%s\n' "[ca]" "default_ca=proof" "[proof]" "database=index.txt" "new_certs_dir=." "serial=serial" \
    "default_md=sha256" "policy=any" "unique_subject=no" "[any]" "commonName=supplied" >ca.cnf
  : >index.txt
  echo 03 >serial
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in srv.csr -out future.pem -notext \
    -startdate "$np_start" -enddate "$(date -u -d '+20 days' +%y%m%d%H%M%SZ)" -extfile ext.cnf
  echo "hello" >index.html
) >"$np_work/openssl.out" 2>&1 || { fail "certificates for the network proof"; sed 's/^/      /' "$np_work/openssl.out"; }
# A certificate's dates as RFC 3339, the way the program prints them.
np_date() { date -u -d "$(openssl x509 -in "$1" -noout "-$2" | cut -d= -f2)" +%Y-%m-%dT%H:%M:%SZ; }

# An HTTPS server on loopback presenting a certificate (Python's: its answers carry a length, so a
# client that accepted the certificate is not left waiting for the connection to close).
np_tls_server() {
  (cd "$np_work" && exec python3 -c '
import http.server, ssl, sys
srv = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), http.server.SimpleHTTPRequestHandler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], "srv.key")
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()' "$1" "$2" </dev/null >"$np_work/server-$1.out" 2>&1) &
  np_pids+=($!)
}
np_now=$(np_freeport)
np_tls_server "$np_now" now.pem
np_future=$(np_freeport)
np_tls_server "$np_future" future.pem
np_devcloud=build/dev/tools/devcloud/devcloud
if [ ! -x "$np_devcloud" ]; then
  cmake --preset dev >/dev/null && cmake --build --preset dev --target devcloud >/dev/null
fi
echo '{"clockOffsetSeconds": 11520}' >"$np_work/scenario.json"
"$np_devcloud" --port 0 --ready-file "$np_work/port" --scenario "$np_work/scenario.json" \
  >"$np_work/devcloud.out" 2>&1 </dev/null &
np_pids+=($!)
for _ in $(seq 100); do
  [ -s "$np_work/port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$np_now") 2>/dev/null &&
    (exec 3<>"/dev/tcp/127.0.0.1/$np_future") 2>/dev/null && break
  sleep 0.1
done
np_cloud=$(cat "$np_work/port" 2>/dev/null || true)

np_probe() { "$wine" "$build/tests/windows/https_probe.exe" "$@" </dev/null 2>&1 | tr -d '\r'; }
np_issuer='issuer: "Elvo Proof Inspection Root" (Elvo Proof Security)'

# 1. The presented chain through Schannel: issuer and dates.
for np_cert in now future; do
  np_port=$np_now
  [ "$np_cert" = future ] && np_port=$np_future
  np_out=$(np_probe --presented "https://127.0.0.1:$np_port/")
  np_from=$(np_date "$np_work/$np_cert.pem" startdate)
  np_until=$(np_date "$np_work/$np_cert.pem" enddate)
  if grep -qxF "$np_issuer" <<<"$np_out" && grep -qx "from: $np_from" <<<"$np_out" &&
    grep -qx "until: $np_until" <<<"$np_out"; then
    pass "Schannel's view of the presented certificate ($np_cert): issuer named, valid $np_from to $np_until"
  else
    fail "Schannel's view of the presented certificate ($np_cert; expected from $np_from until $np_until)"
    sed 's/^/      /' <<<"$np_out"
  fi
done

# 2. A cloud answer whose Date is 3 h 12 min ahead.
np_out=$(np_probe "http://127.0.0.1:$np_cloud/api/version")
if grep -qxF "clock: the system clock is 3 h 12 min behind 127.0.0.1" <<<"$np_out"; then
  pass "a cloud answer's Date 3 h 12 min ahead is read as our clock being behind"
else
  fail "a cloud answer's Date 3 h 12 min ahead"; sed 's/^/      /' <<<"$np_out"
fi

# 3. An authority nobody trusts.
np_out=$(np_probe "https://127.0.0.1:$np_now/index.html")
if grep -qF 'the certificate presented for 127.0.0.1 is not trusted by this computer: it was issued by "Elvo Proof Inspection Root" (Elvo Proof Security)' <<<"$np_out"; then
  pass "an untrusted certificate is refused with its issuer named"
elif grep -qx "status 200" <<<"$np_out"; then
  echo "    note: Wine's Schannel accepted a certificate from an authority nobody trusts (it does not check"
  echo "          the chain); the refusal and its message are proven on Linux (tests/tls_diagnosis_test.cpp)"
else
  fail "a certificate from an untrusted authority"; sed 's/^/      /' <<<"$np_out"
fi

for pid in "${np_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
rm -rf "$np_work"
