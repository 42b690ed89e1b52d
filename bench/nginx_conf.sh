# Sourced by the bench scripts that run nginx beside our servers.
#
# nginx_conf DIR WORKERS HTTP [MAIN]: writes DIR/nginx.conf for an nginx in
# the foreground with its pid file, error log and temporary files in DIR
# and no access log. HTTP is what goes into the http block after those
# lines; MAIN (whole lines, each ending in a newline) goes before
# worker_processes.
nginx_conf() {
  local dir=$1 workers=$2 http=$3 main=${4:-}
  cat >"$dir/nginx.conf" <<EOF
daemon off;
${main}worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
$http
}
EOF
}
