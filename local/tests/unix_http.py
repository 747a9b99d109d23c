#!/usr/bin/python3
"""A small HTTP server on a Unix socket, serving a directory.

unix_http.py SOCKET DIRECTORY: removes nothing, binds the socket (mode as the
umask leaves it) and serves GET requests until killed.
"""
import functools
import http.server
import socketserver
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def address_string(self):
        return "unix"

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


server = Server(sys.argv[1], functools.partial(Handler, directory=sys.argv[2]))
server.serve_forever()
