#!/usr/bin/python3
"""Small servers and clients for the end-to-end run.

  e2e_tools.py http PORT        an HTTP app answering every request with a
                                JSON echo: method, path, the client's
                                address and the request headers
  e2e_tools.py https PORT CERT KEY  the same app over TLS
  e2e_tools.py udp-echo PORT    a UDP echo service that prints "stop T" once
                                100 ms pass without a datagram (T: the last
                                one's arrival) and "resume T" at the first
                                datagram after such a pause
  e2e_tools.py udp-flow HOST PORT  sends a datagram every millisecond
  e2e_tools.py verify-jwt KEYS TOKEN AUDIENCE  checks a signed token with
                                the public keys listed in KEYS (a JSON list
                                of {"jwk": ...}) and its audience; prints
                                its claims
"""
import http.server
import json
import socket
import socketserver
import ssl
import sys
import threading
import time


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = json.dumps({"method": self.command, "path": self.path, "client": self.client_address[0].removeprefix("::ffff:"),
                           "headers": {k: v for k, v in self.headers.items()}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_HEAD = do_GET

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    # Both families on one socket: a mesh name may resolve to either.
    address_family = socket.AF_INET6

    def server_bind(self):
        # No reverse lookup of the bound address: the namespace's resolver
        # may be the mesh's, which answers only for the mesh.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "localhost", self.server_address[1]


def serve_http(port, cert=None, key=None):
    server = Server(("::", port), Echo)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("listening", flush=True)
    server.serve_forever()


def udp_echo(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    s.settimeout(0.02)
    print("listening", flush=True)
    last = None
    flowing = False
    while True:
        try:
            data, peer = s.recvfrom(2048)
        except socket.timeout:
            if flowing and time.time() - last > 0.1:
                print("stop %.6f" % last, flush=True)
                flowing = False
            continue
        last = time.time()
        if not flowing:
            print("resume %.6f" % last, flush=True)
            flowing = True
        s.sendto(data, peer)


def udp_flow(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    n = 0
    start = time.monotonic()
    while True:
        n += 1
        try:
            s.sendto(b"%d" % n, (host, port))
        except OSError:
            pass
        try:
            while True:
                s.recv(2048)
        except OSError:
            pass
        delay = start + n / 1000.0 - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def verify_jwt(keys_file, token, audience):
    from jwcrypto import jwk, jwt
    keys = jwk.JWKSet()
    with open(keys_file) as f:
        for k in json.load(f):
            keys.add(jwk.JWK(**k["jwk"]))
    checked = jwt.JWT(jwt=token, key=keys, check_claims={"aud": audience, "exp": None})
    print(checked.claims)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "http":
        serve_http(int(sys.argv[2]))
    elif mode == "https":
        serve_http(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif mode == "udp-echo":
        udp_echo(int(sys.argv[2]))
    elif mode == "udp-flow":
        udp_flow(sys.argv[2], int(sys.argv[3]))
    elif mode == "verify-jwt":
        verify_jwt(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown mode " + mode)
