"""A python3-h2 server for checking the C++ HTTP/2 client: listens on
127.0.0.1 (port 0), prints the port, serves one connection and exits.

  /hello     "hello"
  /big       300 KiB, sent only as the client's window allows
  /sent      bytes of /big sent so far
  /pinged    "yes" once the client answered the server's PING
"""
import socket

import h2.config
import h2.connection
import h2.events

BIG = 300 * 1024


def main():
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    print(lsock.getsockname()[1], flush=True)
    lsock.settimeout(30)
    sock, _ = lsock.accept()
    sock.settimeout(30)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    conn.ping(b"kestrel!")
    sock.sendall(conn.data_to_send())
    big = {}  # stream id -> bytes sent
    pinged = False

    def answer(sid, body):
        conn.send_headers(sid, [(":status", "200"), ("content-length", str(len(body)))])
        conn.send_data(sid, body, end_stream=True)

    def pump():
        for sid, sent in list(big.items()):
            room = min(conn.local_flow_control_window(sid), BIG - sent)
            while room > 0:
                n = min(room, conn.max_outbound_frame_size)
                conn.send_data(sid, b"b" * n, end_stream=sent + n == BIG)
                sent += n
                room -= n
            big[sid] = sent
            if sent == BIG:
                del big[sid]

    while True:
        data = sock.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.PingAckReceived) and ev.ping_data == b"kestrel!":
                pinged = True
            elif isinstance(ev, h2.events.RequestReceived):
                path = dict(ev.headers)[":path"]
                if path == "/hello":
                    answer(ev.stream_id, b"hello")
                elif path == "/big":
                    conn.send_headers(ev.stream_id, [(":status", "200")])
                    big[ev.stream_id] = 0
                elif path == "/sent":
                    answer(ev.stream_id, str(sum(big.values()) if big else BIG).encode())
                elif path == "/pinged":
                    answer(ev.stream_id, b"yes" if pinged else b"no")
            elif isinstance(ev, h2.events.ConnectionTerminated):
                return
        pump()
        out = conn.data_to_send()
        if out:
            sock.sendall(out)


if __name__ == "__main__":
    main()
