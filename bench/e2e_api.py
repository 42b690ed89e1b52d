#!/usr/bin/python3
"""One call of the server's REST API for bench/e2e_lab.sh, timed.

  e2e_api.py HOST TOKEN METHOD PATH [JSON]

Prints the status, then the Unix time at which the status line came in
(read from the clock in this process, so the time this program took to
start does not count), then the body. The server's certificate is checked
against the system's bundle, which in the lab's namespaces holds the run's
CA.
"""
import http.client
import ssl
import sys
import time


def main():
    host, token, method, path = sys.argv[1:5]
    body = sys.argv[5].encode() if len(sys.argv) > 5 else None
    conn = http.client.HTTPSConnection(host, 443, timeout=30, context=ssl.create_default_context())
    conn.connect()
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    conn.request(method, "/api/v1" + path, body=body, headers=headers)
    reply = conn.getresponse()
    answered = time.time()
    data = reply.read().decode(errors="replace")
    conn.close()
    print(reply.status)
    print("%.6f" % answered)
    print(data)


if __name__ == "__main__":
    main()
