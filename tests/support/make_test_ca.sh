#!/usr/bin/env bash
# Makes a test authority and two server certificates in the given folder: one for 127.0.0.1 and
# localhost signed by the authority, one for another host name, one self-signed, and an expired
# one signed by the authority.
set -euo pipefail
cd "$1"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=flowtap test CA" 2>/dev/null
sign() {  # name, subjectAltName
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
sign server "IP:127.0.0.1,DNS:localhost"
sign otherhost "DNS:other.example"
openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.pem -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
# A client certificate, for an endpoint that asks for one (ssl_verify_client).
sign client "DNS:flowpost.test"
chmod 600 client.key
# A client certificate signed by the authority whose time is over (2020), for the refusals of
# an expired certificate.
mkdir -p expired-ca
: > expired-ca/index.txt
echo 01 > expired-ca/serial
cat > expired-ca/ca.cnf <<'CNF'
[ca]
default_ca = test
[test]
database = expired-ca/index.txt
serial = expired-ca/serial
new_certs_dir = expired-ca
default_md = sha256
policy = any
[any]
commonName = supplied
CNF
openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=expired" 2>/dev/null
openssl ca -batch -config expired-ca/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z -notext 2>/dev/null
