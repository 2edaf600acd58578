#!/usr/bin/env bash
# Makes a test CA and server certificates in $1 for the TLS tests:
#   ca.pem                      the test CA (handed to the helper through SSL_CERT_FILE)
#   server.pem / server.key     for 127.0.0.1 and localhost, signed by the CA
#   wrongname.pem / .key        signed by the CA for another host name only
#   untrusted.pem / .key        self-signed for 127.0.0.1 and localhost, not from the CA
set -euo pipefail
d=$1
mkdir -p "$d"
cd "$d"
quiet() { "$@" >/dev/null 2>&1; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Orvo Test CA"
issue() {  # name subjectAltName
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$2" >"$1.ext"
  quiet openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext"
}
issue server "IP:127.0.0.1,DNS:localhost"
issue wrongname "DNS:other.invalid"
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout untrusted.key -out untrusted.pem -days 2 \
  -subj "/CN=localhost" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
