# Shell helpers of the benchmarks that run a server beside tidewend; sourced, not run.
# The caller sets `work` (a scratch folder) and, before nginx_conf, `back_port` (the back
# end every upstream block names); `nginx_workers` sets the worker count (default auto).

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {  # port
  for _ in $(seq 200); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$1)))" && return 0
    sleep 0.05
  done
  echo "$(basename "$0"): nothing listens on port $1" >&2; exit 1
}

nginx_conf() {  # file, port, server block body, access log (off: none)
  cat > "$1" <<EOF2
worker_processes ${nginx_workers:-auto};
pid $work/tmp/nginx-$2.pid;
error_log $work/logs/nginx-$2-error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log $4;
  client_body_temp_path $work/tmp/body-$2;
  proxy_temp_path $work/tmp/proxy-$2;
  fastcgi_temp_path $work/tmp/fcgi-$2;
  uwsgi_temp_path $work/tmp/uwsgi-$2;
  scgi_temp_path $work/tmp/scgi-$2;
  keepalive_requests 100000;
  upstream back { server 127.0.0.1:$back_port; keepalive 64; }
  server {
    listen 127.0.0.1:$2 backlog=4096;
    $3
  }
}
EOF2
}
