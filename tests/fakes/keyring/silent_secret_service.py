#!/usr/bin/env python3
"""A Secret Service that never answers: it joins the session bus named by
DBUS_SESSION_BUS_ADDRESS, owns "org.freedesktop.secrets", prints "READY" and then reads every
call sent to it without ever replying, as a keyring whose session has gone quiet does.

Standard library only: the few D-Bus messages it sends are written here by hand (little-endian,
protocol version 1).
"""

import os
import socket
import struct
import sys

SERVICE = "org.freedesktop.secrets"
METHOD_RETURN, ERROR = 2, 3


def connect(address):
    for part in address.split(";"):
        kind, _, params = part.partition(":")
        if kind != "unix":
            continue
        fields = dict(item.split("=", 1) for item in params.split(",") if "=" in item)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if "path" in fields:
            sock.connect(fields["path"])
        elif "abstract" in fields:
            sock.connect("\0" + fields["abstract"])
        else:
            continue
        return sock
    sys.exit("no usable unix address in " + address)


def pad(buf, n):
    buf += b"\0" * (-len(buf) % n)


def put_string(buf, text):
    pad(buf, 4)
    data = text.encode()
    buf += struct.pack("<I", len(data)) + data + b"\0"


def put_signature(buf, text):
    data = text.encode()
    buf += bytes([len(data)]) + data + b"\0"


def method_call(serial, member, signature="", body=b""):
    fields = bytearray()
    for code, kind, value in (
        (1, "o", "/org/freedesktop/DBus"),
        (2, "s", "org.freedesktop.DBus"),
        (3, "s", member),
        (6, "s", "org.freedesktop.DBus"),
    ) + (((8, "g", signature),) if signature else ()):
        pad(fields, 8)
        fields += bytes([code])
        put_signature(fields, kind)
        (put_signature if kind == "g" else put_string)(fields, value)
    message = bytearray(b"l\x01\x00\x01" + struct.pack("<III", len(body), serial, len(fields)))
    message += fields
    pad(message, 8)
    return bytes(message) + body


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            sys.exit(0)  # the bus has gone
        data += chunk
    return data


def read_message_type(sock):
    head = read_exactly(sock, 16)
    body_length, _, fields_length = struct.unpack("<III", head[4:16])
    read_exactly(sock, fields_length + (-fields_length % 8) + body_length)
    return head[1]


def main():
    sock = connect(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
    reply = b""
    while not reply.endswith(b"\r\n"):
        reply += read_exactly(sock, 1)
    if not reply.startswith(b"OK"):
        sys.exit("the bus refused us: " + reply.decode(errors="replace"))
    sock.sendall(b"BEGIN\r\n")

    sock.sendall(method_call(1, "Hello"))
    body = bytearray()
    put_string(body, SERVICE)
    pad(body, 4)
    body += struct.pack("<I", 4)  # DBUS_NAME_FLAG_DO_NOT_QUEUE
    sock.sendall(method_call(2, "RequestName", "su", bytes(body)))
    returns = 0
    while returns < 2:
        kind = read_message_type(sock)
        if kind == ERROR:
            sys.exit("the bus refused a call")
        if kind == METHOD_RETURN:
            returns += 1
    print("READY", flush=True)
    while True:
        read_message_type(sock)


if __name__ == "__main__":
    main()
