#!/usr/bin/python3
"""An SMTP server that offers STARTTLS, for tests and the lab.

  tls_smtp_server.py HOST PORT CERT KEY

Listens on HOST (empty: every IPv4 and IPv6 address) and PORT, accepts every
message and prints one JSON line per message ({"from", "rcpts", "tls",
"data"}) after a first line "ready". Runs under Debian's python3 with
python3-aiosmtpd.
"""
import asyncio
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP


class Handler:
    async def handle_DATA(self, server, session, envelope):
        print(json.dumps({
            "from": envelope.mail_from,
            "rcpts": envelope.rcpt_tos,
            "tls": session.ssl is not None,
            "data": envelope.content.decode("utf-8", "replace"),
        }), flush=True)
        return "250 2.0.0 OK"


def main():
    host, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(Handler(), hostname="tls.lab", tls_context=ctx, require_starttls=False),
        host=host or None, port=port))
    print("ready", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
