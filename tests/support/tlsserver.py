#!/usr/bin/env python3
"""HTTPS on 127.0.0.1 for tests, with a self-signed certificate for 127.0.0.1
made by OpenSSL when it starts.

Usage: tlsserver.py DIR. Serves the files under DIR/www (GET and HEAD),
writes the port to DIR/port once it listens, and ends when DIR/stop appears
(or after ten minutes), removing DIR/port as it goes. The tests' side
(httpsserver.cpp) may run under Wine, so everything crosses through files.
"""
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time


def main():
    work = sys.argv[1]
    cert = os.path.join(work, "cert.pem")
    key = os.path.join(work, "key.pem")
    subprocess.run(
        [shutil.which("openssl", path=os.environ.get("PATH", "") + ":/usr/bin:/bin") or "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, capture_output=True)
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=www, **kwargs)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # A client that refuses the certificate ends its handshake; the accept
    # loop drops that connection and goes on.
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port_file = os.path.join(work, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    stop = os.path.join(work, "stop")
    deadline = time.monotonic() + 600
    while not os.path.exists(stop) and time.monotonic() < deadline:
        time.sleep(0.05)
    server.shutdown()
    server.server_close()
    os.remove(port_file)


if __name__ == "__main__":
    main()
