#!/usr/bin/python3
# The fake service's FTPS drop box: pyftpdlib with TLS required on the
# control and data channels, on loopback. Reads its settings as one JSON line
# on standard input (so the login never shows in the process list), prints
# its port, serves until killed.
import json
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

cfg = json.loads(sys.stdin.readline())
authorizer = DummyAuthorizer()
authorizer.add_user(cfg["user"], cfg["pass"], cfg["root"], perm="elradfmwMT")


class Handler(TLS_FTPHandler):
    certfile = cfg["cert"]
    keyfile = cfg["key"]
    tls_control_required = True
    tls_data_required = True

    # A test asks for stored files one byte short (a transfer cut unnoticed)
    # by putting ".short" in the root.
    def on_file_received(self, file):
        if os.path.exists(os.path.join(cfg["root"], ".short")):
            os.truncate(file, max(0, os.path.getsize(file) - 1))


class Data(TLS_DTPHandler):
    # curl starts TLS on the data connection before it sends STOR; pyftpdlib
    # would take that early ClientHello for a closed connection.
    def readable(self):
        if not self._initialized and not self.receive:
            return self._ssl_want_read or self._ssl_accepting
        return super().readable()


class SlowData(Data, ThrottledDTPHandler):
    read_limit = int(cfg.get("throttle", 0)) or 1
    write_limit = int(cfg.get("throttle", 0)) or 1


Handler.authorizer = authorizer
Handler.dtp_handler = SlowData if cfg.get("throttle", 0) > 0 else Data

server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever(handle_exit=True)
