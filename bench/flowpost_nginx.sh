#!/usr/bin/env bash
# flowpost draining a filled store into nginx on loopback (answers 200 to every POST): plain
# HTTP/1.1 and HTTPS without HTTP/2 answered at once, then through nginx's proxy (which reads
# each body first) over plain HTTP/1.1 and over HTTPS (HTTP/2 offered through ALPN), all with a
# test authority.
#   bench/flowpost_nginx.sh [EXPORTS]
set -euo pipefail
source "$(dirname "$0")/flowpost_common.sh"
exports=${1:-20000}
[ -n "${FLOWPOST:-}" ] || bash "$root/scripts/build.sh" build >/dev/null
bash "$root/tests/support/make_test_ca.sh" "$work/certs" >/dev/null 2>&1
http_port=$(free_port)
https_port=$(free_port)
app_port=$(free_port)
direct_port=$(free_port)
direct_tls_port=$(free_port)
mkdir "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  client_max_body_size 16m;
  client_body_buffer_size 1m;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  # A web service reads the whole body before it answers. nginx's "return" answers at once and,
  # over HTTP/2, resets the stream of a body still arriving, which libcurl reports as a failed
  # request without the answer. So the front reads each body and hands it to the application
  # (an nginx server answering 200), as a TLS front end before a web application does.
  upstream app {
    server 127.0.0.1:$app_port;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$app_port;
    listen 127.0.0.1:$direct_port;
    location / { return 200 "ok"; }
  }
  server {
    listen 127.0.0.1:$direct_tls_port ssl;
    ssl_certificate $work/certs/server.pem;
    ssl_certificate_key $work/certs/server.key;
    location / { return 200 "ok"; }
  }
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl http2;
    ssl_certificate $work/certs/server.pem;
    ssl_certificate_key $work/certs/server.key;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/nginx/error.log" &
sleep 0.5
# Over HTTP/1.1 nginx may answer at once and read the rest of the body afterwards.
drain "nginx http, answered at once" "$exports" "http://127.0.0.1:$direct_port/in"
# Over TLS without HTTP/2 on offer, likewise (HTTP/1.1).
drain "nginx https/1.1, at once" "$exports" "https://localhost:$direct_tls_port/in"
drain "nginx http" "$exports" "http://127.0.0.1:$http_port/in"
drain "nginx https" "$exports" "https://localhost:$https_port/in"
