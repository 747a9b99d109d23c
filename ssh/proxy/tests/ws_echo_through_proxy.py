# A WebSocket echo server on 127.0.0.1 and two clients that reach it through
# an HTTP proxy: the websockets client inside a CONNECT tunnel, and an
# absolute-form ws:// upgrade with frames written by hand. Prints OK.
#   ws_echo_through_proxy.py PROXY_PORT 'Proxy-Authorization: ...\r\n' HOST
# HOST names 127.0.0.1 as the proxy's forwarder reaches it.
import asyncio, base64, os, socket, sys
import websockets

proxy_port, auth, host = int(sys.argv[1]), sys.argv[2], sys.argv[3]

async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)

def proxy_socket(request):
    s = socket.create_connection(("127.0.0.1", proxy_port))
    s.sendall(request.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise SystemExit("proxy closed: %r" % head)
        head += chunk
    return s, head.decode()

async def main():
    server = await websockets.serve(echo, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    target = "%s:%d" % (host, port)
    # Through CONNECT: the websockets client on the tunnel's socket.
    s, head = proxy_socket("CONNECT %s HTTP/1.1\r\n%s\r\n" % (target, auth))
    assert head.startswith("HTTP/1.1 200 "), head
    s.setblocking(False)
    async with websockets.connect("ws://%s/" % target, sock=s) as ws:
        for message in ["hello", b"\x00" * 100000, "x" * 70000]:
            await ws.send(message)
            assert await ws.recv() == message
    # Absolute-form ws:// upgrade, frames by hand.
    key = base64.b64encode(os.urandom(16)).decode()
    # The echo server runs on this loop: the blocking handshake goes to a thread.
    request = ("GET ws://%s/chat HTTP/1.1\r\nHost: %s\r\n%sConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (target, target, auth, key))
    s, head = await asyncio.get_running_loop().run_in_executor(None, proxy_socket, request)
    assert head.startswith("HTTP/1.1 101 "), head
    assert "Upgrade: websocket" in head, head
    payload = b"ping through the proxy"
    mask = os.urandom(4)
    frame = bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    loop = asyncio.get_running_loop()
    s.setblocking(False)
    await loop.sock_sendall(s, frame)
    reply = b""
    while len(reply) < 2 + len(payload):
        chunk = await loop.sock_recv(s, 4096)
        assert chunk, reply
        reply += chunk
    assert reply == bytes([0x81, len(payload)]) + payload, reply
    code = b"\x03\xe8"  # a normal close, answered by a close
    await loop.sock_sendall(s, bytes([0x88, 0x82]) + mask + bytes(b ^ mask[i] for i, b in enumerate(code)))
    assert (await loop.sock_recv(s, 4096))[0] == 0x88
    s.close()
    server.close()
    await server.wait_closed()
    print("OK")

asyncio.run(main())
