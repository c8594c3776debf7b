#!/usr/bin/python3
"""A stand-in for the rendezvous service that the host's mailbox line and the Viewer's dialer talk
to, for tests.

Serves HTTPS and WebSocket on one port of 127.0.0.1 or --address (chosen by the kernel) with the certificate it
is given. GET /v1/macs/<macID> becomes a WebSocket; connections are numbered 1, 2, ... in the order
they open. A line counts as registered once its registration was valid and "registered" went back.
The Viewer's two requests:
  GET  /v1/macs/<macID>/key     404 unless a registered line for macID is open, else 200
                                {"publicKey": base64url of the key it registered}
  POST /v1/macs/<macID>/offers  {"sender", "payload"} (strings; else 400); 404 unless a registered
                                line is open. The offer goes down the newest such line as
                                {"type": "offer", "id", "sender", "payload"}; the line's reply with
                                that id decides: "answer" 200 {"payload"}, "decline" 403, "unable"
                                503; no reply within 10 s, 504.
A "reply" command answers the next requests of an endpoint ("key" or "offers") itself, whatever is
registered. Every other path is 404.

Driven over JSON lines: commands arrive on stdin, events leave on stdout, one object per line,
flushed at once. The first event is {"event": "listening", "port": N}. A command acts on its
"connection" when it names one, else on the newest connection still open; when none is open it is
answered with {"event": "error", ...}. Every command that acted is answered with
{"event": "done", "cmd": ...} once its frame was handed to the transport. A command's "id", when
given, comes back in its "done" or "error", so that a driver can pair them. stdin closing ends the
program.

Events ("connection" is the connection's number):
  listening   port
  connected   connection, macID (from the path)
  challenged  connection, nonce: a challenge went out (on opening, and on "challenge")
  registered  connection, valid, why: a "register" arrived; when valid and auto-register is on,
              {"type": "registered"} has been sent
  ping        connection: the bare text "ping" arrived; "pong" has been sent unless pings are ignored
  message     connection, text: any other text frame
  binary      connection, size
  closed      connection, code (the host's close code, null without a close frame), and reason
              or error when there was one
  http        method, path, endpoint ("key" or "offers"), macID, status, and for a POST its
              contentType and body (text): one per request of the Viewer, once answered
  done        cmd, id, connection (for commands that acted on one)
  error       cmd, id, why
Commands ("connection" optional on the first seven):
  send {text, times = 1, rate}: the frame `times` times, each "{n}" in it replaced by the frame's
  number from 1, at most `rate` frames a second when given; send {texts}: each frame in turn, back
  to back; sendBinary {base64}, close {reason, code = 1000}, drop, challenge, stopReading,
  breakProtocol {base64}: the bytes written raw beneath the WebSocket (inside TLS), say a broken
  frame header, and then silence: nothing more is read, answered or closed;
  answerPings {on}, autoRegister {on}, nonce {base64url, or null for 32 random bytes each time},
  reply {endpoint, status, body = "" (text), times = 1}: the next `times` requests of the endpoint
  get that status and body (Content-Type application/json), queued after earlier ones;
  relay {answer}: every "turn" request from now on is answered with the object `answer`, its "type"
  and "id" added (the request still shows as a "message")
"""

import argparse
import asyncio
import base64
import binascii
import hashlib
import json
import logging
import os
import re
import socket
import ssl
import struct
import sys

from aiohttp import web, WSMsgType
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

REGISTER_PREFIX = b"Amberglade register v1\n"
# Generous on purpose: frames over the line's 64 KiB limit must still arrive, so that a test can
# see the host send them.
MAX_MESSAGE_SIZE = 1 << 20
# How long a close we started waits for the host's answer before the connection is cut.
CLOSE_ANSWER_SECONDS = 10.0
# Commands may carry frames far larger than the line allows.
STDIN_LINE_LIMIT = 64 << 20
# How long an offer waits for the host's reply on its line.
OFFER_REPLY_SECONDS = 10.0
ENDPOINTS = ("key", "offers")

_B64URL = re.compile(r"^[A-Za-z0-9_-]*$")


def b64url_encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text) -> bytes:
    """Decodes base64url without padding; raises ValueError for anything else, even non-canonical
    trailing bits, so that a host encoding badly is noticed."""
    if not isinstance(text, str) or not _B64URL.match(text) or len(text) % 4 == 1:
        raise ValueError("not base64url without padding")
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if b64url_encode(data) != text:
        raise ValueError("not canonical base64url")
    return data


def emit(event: dict) -> None:
    try:
        sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
        sys.stdout.flush()
    except (BrokenPipeError, ValueError):
        # The driver has gone; nothing is listening any more.
        pass


class CommandError(Exception):
    pass


class Connection:
    def __init__(self, number: int, mac_id: str, ws: web.WebSocketResponse, transport):
        self.number = number
        self.mac_id = mac_id
        self.ws = ws
        self.transport = transport
        self.nonce = b""
        self.close_sent = False
        self.dropped = False
        self.ended = False
        self.close_timer = None
        # The key of a valid registration that was answered with "registered".
        self.registered_key = None

    @property
    def is_open(self) -> bool:
        return not (self.close_sent or self.dropped or self.ended)


class FakeRendezvous:
    def __init__(self):
        self.connections = {}
        self.next_number = 1
        self.answer_pings = True
        self.auto_register = True
        self.fixed_nonce = None
        # Per endpoint: the replies that the next requests get instead, each [status, body, times].
        self.replies = {endpoint: [] for endpoint in ENDPOINTS}
        # Offers waiting for the host's reply, by the id sent down the line.
        self.pending_offers = {}
        self.next_offer = 1
        # What every relay request of a host's line is answered with (type and id added), if anything.
        self.relay_answer = None

    # ---- the WebSocket side -------------------------------------------------------------------

    async def mailbox(self, request: web.Request):
        transport = request.transport
        ws = web.WebSocketResponse(
            heartbeat=None,
            autoping=True,
            # Closing is handled here, so that a close we started can still read the host's answer.
            autoclose=False,
            compress=False,
            max_msg_size=MAX_MESSAGE_SIZE,
        )
        await ws.prepare(request)
        number = self.next_number
        self.next_number += 1
        connection = Connection(number, request.match_info["macID"], ws, transport)
        self.connections[number] = connection
        emit({"event": "connected", "connection": number, "macID": connection.mac_id})
        peer_code = None
        peer_reason = None
        error = None
        try:
            await self.send_challenge(connection)
            while True:
                message = await ws.receive()
                if message.type == WSMsgType.TEXT:
                    await self.on_text(connection, message.data)
                elif message.type == WSMsgType.BINARY:
                    emit({"event": "binary", "connection": number, "size": len(message.data)})
                elif message.type == WSMsgType.CLOSE:
                    # An empty close frame carries no code.
                    peer_code = message.data or None
                    peer_reason = message.extra
                    if connection.close_sent:
                        # This answers ours; aiohttp must not send another close frame.
                        ws._closed = True
                    else:
                        connection.close_sent = True
                        await ws.close(code=1000)
                    break
                elif message.type == WSMsgType.ERROR:
                    # A broken or oversized frame (aiohttp has sent its close frame), or a cut
                    # connection.
                    error = f"{type(message.data).__name__}: {message.data}"
                    break
                else:
                    # CLOSED: the stream ended.
                    break
        except (ConnectionError, OSError):
            pass
        finally:
            connection.ended = True
            if connection.close_timer is not None:
                connection.close_timer.cancel()
            event = {"event": "closed", "connection": number, "code": peer_code}
            if peer_reason:
                event["reason"] = peer_reason
            if error:
                event["error"] = error
            emit(event)
        return ws

    async def send_challenge(self, connection: Connection) -> None:
        nonce = self.fixed_nonce if self.fixed_nonce is not None else os.urandom(32)
        connection.nonce = nonce
        encoded = b64url_encode(nonce)
        await connection.ws.send_str(json.dumps({"type": "challenge", "nonce": encoded}))
        emit({"event": "challenged", "connection": connection.number, "nonce": encoded})

    async def on_text(self, connection: Connection, text: str) -> None:
        number = connection.number
        if text == "ping":
            if self.answer_pings:
                await connection.ws.send_str("pong")
            emit({"event": "ping", "connection": number})
            return
        try:
            body = json.loads(text)
        except ValueError:
            body = None
        if isinstance(body, dict) and body.get("type") == "register":
            why = self.check_registration(connection, body)
            valid = why is None
            if valid and self.auto_register:
                await connection.ws.send_str(json.dumps({"type": "registered"}))
                connection.registered_key = b64url_decode(body["publicKey"])
            emit({"event": "registered", "connection": number, "valid": valid, "why": why or "ok"})
            return
        emit({"event": "message", "connection": number, "text": text})
        if isinstance(body, dict) and body.get("type") == "turn" and self.relay_answer is not None:
            await connection.ws.send_str(json.dumps({**self.relay_answer, "type": "turn", "id": body.get("id")}))
            return
        if isinstance(body, dict) and body.get("type") in ("answer", "decline", "unable"):
            waiting = self.pending_offers.pop(body.get("id"), None)
            if waiting is not None and not waiting.done():
                waiting.set_result(body)

    # ---- the Viewer's requests ----------------------------------------------------------------

    def registered_line(self, mac_id: str):
        lines = [c for c in self.connections.values()
                 if c.is_open and c.mac_id == mac_id and c.registered_key is not None]
        return max(lines, key=lambda c: c.number) if lines else None

    def take_reply(self, endpoint: str):
        queued = self.replies[endpoint]
        if not queued:
            return None
        status, body, times = queued[0]
        if times <= 1:
            queued.pop(0)
        else:
            queued[0][2] = times - 1
        return status, body

    async def viewer_request(self, request: web.Request, endpoint: str, answer) -> web.Response:
        mac_id = request.match_info["macID"]
        event = {"event": "http", "method": request.method, "path": request.path, "endpoint": endpoint,
                 "macID": mac_id}
        if request.method == "POST":
            event["contentType"] = request.headers.get("Content-Type", "")
            event["body"] = await request.text()
        replied = self.take_reply(endpoint)
        if replied is not None:
            status, text = replied
        else:
            status, body = await answer(request, mac_id)
            text = "" if body is None else json.dumps(body)
        event["status"] = status
        emit(event)
        return web.Response(status=status, text=text, content_type="application/json")

    async def key(self, request: web.Request) -> web.Response:
        async def answer(_request, mac_id):
            line = self.registered_line(mac_id)
            if line is None:
                return 404, None
            return 200, {"publicKey": b64url_encode(line.registered_key)}
        return await self.viewer_request(request, "key", answer)

    async def offers(self, request: web.Request) -> web.Response:
        async def answer(request, mac_id):
            try:
                body = json.loads(await request.text())
            except ValueError:
                body = None
            if not (isinstance(body, dict) and isinstance(body.get("sender"), str)
                    and isinstance(body.get("payload"), str)):
                return 400, None
            line = self.registered_line(mac_id)
            if line is None:
                return 404, None
            offer_id = str(self.next_offer)
            self.next_offer += 1
            waiting = asyncio.get_running_loop().create_future()
            self.pending_offers[offer_id] = waiting
            try:
                await line.ws.send_str(json.dumps({"type": "offer", "id": offer_id, "sender": body["sender"],
                                                   "payload": body["payload"]}))
                reply = await asyncio.wait_for(waiting, OFFER_REPLY_SECONDS)
            except asyncio.TimeoutError:
                return 504, None
            except (ConnectionError, OSError, RuntimeError):
                return 503, None
            finally:
                self.pending_offers.pop(offer_id, None)
            kind = reply.get("type")
            if kind == "answer" and isinstance(reply.get("payload"), str):
                return 200, {"payload": reply["payload"]}
            if kind == "decline":
                return 403, None
            return 503, None
        return await self.viewer_request(request, "offers", answer)

    @staticmethod
    def check_registration(connection: Connection, body: dict):
        """None when the registration proves the key behind the path's macID, else why not."""
        try:
            key_bytes = b64url_decode(body.get("publicKey"))
        except ValueError as error:
            return f"publicKey: {error}"
        if len(key_bytes) != 65 or key_bytes[0] != 0x04:
            return f"publicKey is {len(key_bytes)} bytes, not an uncompressed P-256 point"
        try:
            key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), key_bytes)
        except ValueError:
            return "publicKey is not on P-256"
        mac_id = b64url_encode(hashlib.sha256(key_bytes).digest())
        if mac_id != connection.mac_id:
            return f"publicKey hashes to {mac_id}, the path names {connection.mac_id}"
        try:
            signature = b64url_decode(body.get("signature"))
        except ValueError as error:
            return f"signature: {error}"
        if len(signature) != 64:
            return f"signature is {len(signature)} bytes, not 64"
        r = int.from_bytes(signature[:32], "big")
        s = int.from_bytes(signature[32:], "big")
        signed = REGISTER_PREFIX + connection.mac_id.encode("utf-8") + b"\n" + connection.nonce
        try:
            key.verify(encode_dss_signature(r, s), signed, ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            return "signature does not verify"
        return None

    # ---- the command side ---------------------------------------------------------------------

    def target(self, command: dict) -> Connection:
        wanted = command.get("connection")
        if wanted is not None:
            connection = self.connections.get(wanted)
            if connection is None or not connection.is_open:
                raise CommandError(f"connection {wanted} is not open")
            return connection
        open_ones = [c for c in self.connections.values() if c.is_open]
        if not open_ones:
            raise CommandError("no connection is open")
        return max(open_ones, key=lambda c: c.number)

    async def run_command(self, command: dict) -> dict:
        """Does what `command` asks; the "done" event's extra fields."""
        name = command.get("cmd")
        if name == "answerPings":
            self.answer_pings = bool(command.get("on", True))
            return {}
        if name == "autoRegister":
            self.auto_register = bool(command.get("on", True))
            return {}
        if name == "nonce":
            encoded = command.get("base64url")
            try:
                self.fixed_nonce = None if encoded is None else b64url_decode(encoded)
            except ValueError as error:
                raise CommandError(f"nonce: {error}")
            return {}
        if name == "relay":
            answer = command.get("answer")
            if not isinstance(answer, dict):
                raise CommandError("relay needs an object \"answer\"")
            self.relay_answer = answer
            return {}
        if name == "reply":
            endpoint = command.get("endpoint")
            if endpoint not in ENDPOINTS:
                raise CommandError(f"reply: endpoint must be one of {ENDPOINTS}")
            status = command.get("status")
            body = command.get("body", "")
            times = command.get("times", 1)
            if not isinstance(status, int) or not isinstance(body, str) or not isinstance(times, int) or times < 1:
                raise CommandError("reply needs an integer status, a text body and times >= 1")
            self.replies[endpoint].append([status, body, times])
            return {}
        if name not in ("send", "sendBinary", "close", "drop", "challenge", "stopReading", "breakProtocol"):
            raise CommandError(f"unknown command {name!r}")

        connection = self.target(command)
        ws = connection.ws
        if name == "send" and "texts" in command:
            texts = command.get("texts")
            if not isinstance(texts, list) or not all(isinstance(text, str) for text in texts):
                raise CommandError("send needs \"texts\" to be a list of strings")
            for text in texts:
                await ws.send_str(text)
        elif name == "send":
            text = command.get("text")
            times = command.get("times", 1)
            rate = command.get("rate")
            if not isinstance(text, str) or not isinstance(times, int) or times < 1:
                raise CommandError("send needs a string \"text\" and times >= 1")
            if rate is not None and (not isinstance(rate, (int, float)) or rate <= 0):
                raise CommandError("send: rate must be a positive number")
            loop = asyncio.get_running_loop()
            start = loop.time()
            numbered = "{n}" in text
            for number in range(1, times + 1):
                await ws.send_str(text.replace("{n}", str(number)) if numbered else text)
                if rate is not None:
                    delay = start + number / rate - loop.time()
                    if delay > 0:
                        await asyncio.sleep(delay)
        elif name == "sendBinary":
            try:
                data = base64.b64decode(command.get("base64", ""), validate=True)
            except (binascii.Error, TypeError) as error:
                raise CommandError(f"sendBinary: {error}")
            await ws.send_bytes(data)
        elif name == "challenge":
            await self.send_challenge(connection)
        elif name == "breakProtocol":
            try:
                data = base64.b64decode(command.get("base64", ""), validate=True)
            except (binascii.Error, TypeError) as error:
                raise CommandError(f"breakProtocol: {error}")
            connection.transport.pause_reading()
            connection.transport.write(data)
        elif name == "stopReading":
            # The host's frames pile up in the kernel's buffers and then in the host.
            connection.transport.pause_reading()
        elif name == "close":
            code = int(command.get("code", 1000))
            reason = str(command.get("reason", "")).encode("utf-8")
            connection.close_sent = True
            # Written straight to the writer: WebSocketResponse.close() would stop the reading loop
            # and so never see the host's answer.
            await ws._writer.close(code, reason)
            loop = asyncio.get_running_loop()
            connection.close_timer = loop.call_later(CLOSE_ANSWER_SECONDS, connection.transport.abort)
        elif name == "drop":
            connection.dropped = True
            sock = connection.transport.get_extra_info("socket")
            if sock is not None:
                # A reset rather than a FIN, the way a connection lost on the way behaves.
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            # Closes the socket beneath TLS at once: no close_notify, no close frame.
            connection.transport.abort()
        return {"connection": connection.number}

    async def read_commands(self) -> None:
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader(limit=STDIN_LINE_LIMIT)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                return
            line = line.strip()
            if not line:
                continue
            try:
                command = json.loads(line)
                if not isinstance(command, dict):
                    raise CommandError("a command is a JSON object")
            except (ValueError, CommandError) as error:
                emit({"event": "error", "why": f"unreadable command: {error}"})
                continue
            reply = {"cmd": command.get("cmd")}
            if "id" in command:
                reply["id"] = command["id"]
            try:
                extra = await self.run_command(command)
                emit({"event": "done", **reply, **extra})
            except CommandError as error:
                emit({"event": "error", **reply, "why": str(error)})
            except Exception as error:  # the transport refused, say after the connection went
                emit({"event": "error", **reply, "why": f"{type(error).__name__}: {error}"})


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate chain, PEM")
    parser.add_argument("--key", required=True, help="server private key, PEM")
    parser.add_argument("--address", default="127.0.0.1", help="the IPv4 address to listen on")
    arguments = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(arguments.cert, arguments.key)
    context.set_alpn_protocols(["http/1.1"])

    fake = FakeRendezvous()
    app = web.Application()
    app.router.add_get("/v1/macs/{macID}", fake.mailbox)
    app.router.add_get("/v1/macs/{macID}/key", fake.key)
    app.router.add_post("/v1/macs/{macID}/offers", fake.offers)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, arguments.address, 0, ssl_context=context)
    await site.start()
    emit({"event": "listening", "port": runner.addresses[0][1]})

    await fake.read_commands()
    for connection in fake.connections.values():
        if not connection.ended:
            connection.transport.abort()
    await runner.cleanup()


if __name__ == "__main__":
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING)
    asyncio.run(main())
