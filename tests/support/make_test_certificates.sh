#!/bin/sh
# Makes the test CA and a server certificate for the loopback hosts the test services bind.
# Usage: make_test_certificates.sh <folder>
set -eu
out="$1"
mkdir -p "$out"
cd "$out"
openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null
openssl req -x509 -new -key ca.key -sha256 -days 3650 -subj "/CN=Tesmaro test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.crt 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out server.key.new 2>/dev/null
openssl req -new -key server.key.new -subj "/CN=127.0.0.1" -out server.csr 2>/dev/null
printf '%s\n' "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,DNS:localhost" \
  "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
  "extendedKeyUsage=serverAuth" > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -sha256 -days 3650 \
  -extfile server.ext -out server.crt 2>/dev/null
# The key as PKCS#8 would also do; Qt reads the SEC1 form openssl wrote.
mv server.key.new server.key
rm -f server.csr server.ext ca.srl
