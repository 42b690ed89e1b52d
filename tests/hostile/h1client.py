"""HTTP/1.1 clients over TLS or plain sockets for hostile probes and the
memory measurements. Standard library only.
"""

import re
import socket
import ssl
import threading
import warnings

import kmserver


def tls_context(alpn=("http/1.1",), version=None, ciphers=None):
    """A client context that trusts any certificate; `version` pins one TLS
    version, `ciphers` the TLS 1.2 suites offered."""
    warnings.filterwarnings("ignore", "ssl.TLSVersion.TLSv1", DeprecationWarning)  # offered on purpose
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if version is not None:
        ctx.minimum_version = version
        ctx.maximum_version = version
    if ciphers is not None:
        ctx.set_ciphers(ciphers)
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    return ctx


def tls_connect(port, ctx=None, timeout=10.0):
    """A TLS connection to `port` on loopback (HTTP/1.1 unless `ctx` says otherwise)."""
    raw = socket.create_connection((kmserver.LOOPBACK, port), timeout=timeout)
    return (ctx or tls_context()).wrap_socket(raw, server_hostname="localhost")


def connect(srv, listener, timeout=10.0):
    """A connection to `srv`'s "https" listener (TLS, HTTP/1.1) or its "plain" one."""
    if listener == "https":
        return tls_connect(srv.https_port, timeout=timeout)
    return socket.create_connection((kmserver.LOOPBACK, srv.plain_port), timeout=timeout)


def body_flood(srv, conns, size, stop=lambda: False, timeout=30.0):
    """`conns` HTTPS connections each sending GET /healthz with a `size`-byte
    body, all starting at once, each until the server answers, the body is
    sent or `stop()` holds. The status each got (None: no answer)."""
    answers, lock = [], threading.Lock()
    start = threading.Barrier(conns)
    chunk = b"x" * (256 * 1024)

    def one():
        code = None
        try:
            s = connect(srv, "https", timeout=timeout)
            start.wait(timeout)
            s.sendall(f"GET /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: {size}\r\n\r\n".encode())
            left = size
            s.settimeout(0.2)
            got = b""
            while b"\r\n" not in got and not stop():
                if left:
                    try:
                        n = min(left, len(chunk))
                        s.sendall(chunk[:n])
                        left -= n
                    except socket.timeout:
                        pass
                    except OSError:
                        left = 0
                try:
                    c = s.recv(4096)
                    if not c:
                        break
                    got += c
                except (socket.timeout, ssl.SSLWantReadError):
                    pass
                except OSError:
                    break
            m = re.match(rb"HTTP/1\.1 (\d{3})", got)
            code = int(m.group(1)) if m else None
            s.close()
        except (OSError, threading.BrokenBarrierError):
            pass
        with lock:
            answers.append(code)

    threads = [threading.Thread(target=one) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(4 * timeout)
    return answers
