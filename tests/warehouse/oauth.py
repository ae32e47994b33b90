"""Bearer tokens checked against an OAuth issuer: the warehouse as a resource server.

`JwtIssuerAuth` accepts "Authorization: Bearer <JWT>" only for an RS256 JWT
signed by one of the issuer's JWKS keys, issued by that issuer for the
warehouse's resource, and not expired. The keys are read once, when the
authenticator is built.
"""
from __future__ import annotations

import base64
import json
from urllib.parse import parse_qsl, urlencode

import aiohttp
import time
import urllib.request

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

RESOURCE = "urn:quarn:warehouse"
DISCOVERY_PATH = "/oidc/.well-known/oauth-authorization-server"
TOKEN_PATH = "/oidc/v1/token"
# The issuer's public client that may exchange foreign tokens.
FEDERATION_CLIENT = "federation-exchange"


def azure_login_redirect(tenant: str) -> web.Response:
    """What a workspace's "/aad/auth" answers: the tenant's Microsoft sign-in page."""
    return web.Response(status=302, headers={
        "Location": f"https://login.microsoftonline.com/{tenant}/oauth2/authorize?client_id=x"})


def _b64url(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _rsa_key(jwk: dict) -> rsa.RSAPublicKey:
    n = int.from_bytes(_b64url(jwk["n"]), "big")
    e = int.from_bytes(_b64url(jwk["e"]), "big")
    return rsa.RSAPublicNumbers(e, n).public_key()


class JwtIssuerAuth:
    def __init__(self, issuer: str):
        self.issuer = issuer.rstrip("/")
        with urllib.request.urlopen(f"{self.issuer}/.well-known/openid-configuration",
                                    timeout=10) as r:
            self.metadata = json.load(r)
        with urllib.request.urlopen(self.metadata["jwks_uri"], timeout=10) as r:
            jwks = json.load(r)
        self.keys = {k["kid"]: _rsa_key(k) for k in jwks["keys"] if k.get("kty") == "RSA"}
        # Access tokens seen and accepted, for tests that count token fetches.
        self.accepted: set[str] = set()

    def check(self, token: str) -> bool:
        try:
            header_b64, payload_b64, sig_b64 = token.split(".")
            header = json.loads(_b64url(header_b64))
            claims = json.loads(_b64url(payload_b64))
            key = self.keys.get(header.get("kid"))
            if key is None or header.get("alg") != "RS256":
                return False
            key.verify(_b64url(sig_b64), f"{header_b64}.{payload_b64}".encode(),
                       padding.PKCS1v15(), hashes.SHA256())
        except (ValueError, KeyError, InvalidSignature, json.JSONDecodeError):
            return False
        ok = (claims.get("iss") == self.issuer and claims.get("aud") == RESOURCE
              and isinstance(claims.get("exp"), int) and claims["exp"] > time.time())
        if ok:
            self.accepted.add(token)
        return ok

    def __call__(self, request: web.Request) -> bool:
        header = request.headers.get("Authorization", "")
        return header.startswith("Bearer ") and self.check(header[len("Bearer "):])

    def discovery_redirect(self) -> web.Response:
        """The workspace's discovery address leads to the issuer's own document."""
        return web.Response(status=302,
                            headers={"Location": f"{self.issuer}/.well-known/openid-configuration"})

    async def forward_token_request(self, body: bytes) -> web.Response:
        """The workspace's token endpoint: token exchanges go to the issuer as
        its federation client."""
        fields = parse_qsl(body.decode(errors="replace"), keep_blank_values=True)
        fields.append(("client_id", FEDERATION_CLIENT))
        async with aiohttp.ClientSession() as http:
            async with http.post(f"{self.issuer}/token", data=urlencode(fields),
                                 headers={"Content-Type": "application/x-www-form-urlencoded"}
                                 ) as r:
                return web.Response(status=r.status, body=await r.read(),
                                    content_type="application/json")
