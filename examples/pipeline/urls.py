"""Server and stream addresses as the demo shows them: never with a password.

A Redis URL (``redis://user:password@host:port/db``, ``rediss://...``,
``unix://user:password@/path?db=0``) or a stream source (``rtsp://...``) may
carry a password in its user part or in its query (``?password=...``).
Every line that names such an address shows ``shown(url)``; a text that may
quote it (an exception's) goes through ``scrub(text, url)``.

The nodes of a Redis Cluster may be given as several addresses separated by
commas (``redis://a:7000,redis://b:7001``): a comma starts another address
only where a scheme follows it, so a comma in a password is still part of it.
"""

import os
import re
from urllib.parse import parse_qsl, unquote, urlsplit

MASK = "***"

# The scheme, when there is one: what follows is [user[:password]@]rest.
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://|(?:redis|rediss|unix):", re.IGNORECASE)
_QUERY_SECRET = re.compile(r"(?P<key>[?&](?:password|pass|pwd)=)(?P<value>[^&#]*)",
                           re.IGNORECASE)

SCHEMES = ("redis", "rediss", "unix")

_NEXT_ADDRESS = re.compile(r",(?=(?:redis|rediss|unix)://)", re.IGNORECASE)


def addresses(url):
    """The addresses of ``url``: one, or several separated by commas."""
    return _NEXT_ADDRESS.split(url)


def _user_part(text):
    """(before the password, the password, from its '@' on), or None when
    ``text`` has no password in a user part.  The password runs from the
    first ':' of the user part to the last '@': written unescaped, a '/',
    '?' or '@' in it is still masked whole (at worst, more than the password
    is)."""
    scheme = _SCHEME.match(text)
    start = scheme.end() if scheme is not None else 0
    at, colon = text.rfind("@"), text.find(":", start)
    if at < 0 or not start <= colon < at:
        return None
    return text[:colon + 1], text[colon + 1:at], text[at:]


def shown(url):
    """``url`` with its password replaced by ***; the user name stays (each
    address's, when it holds several).  A character that is not printable
    is shown escaped, so that the address stays on its line."""
    if url is None:
        return url
    return ",".join(_shown(one) for one in addresses(str(url)))


def _shown(url):
    text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(url))
    text = _QUERY_SECRET.sub(lambda m: m.group("key") + MASK, text)
    parts = _user_part(text)
    return text if parts is None else parts[0] + MASK + parts[2]


def secrets(url):
    """The passwords ``url`` carries, as written and decoded."""
    found = set()
    for one in addresses(url or ""):
        found.update(m.group("value") for m in _QUERY_SECRET.finditer(one))
        parts = _user_part(one)
        if parts is not None:
            found.add(parts[1])
    return {s for value in found for s in (value, unquote(value)) if s}


def scrub(text, url):
    """``text`` with ``url`` shown masked and any password of it replaced by
    *** (a library's message may quote the address, or a part of it)."""
    text = str(text)
    if url:
        text = text.replace(url, shown(url) or "")
        for secret in sorted(secrets(url), key=len, reverse=True):
            text = text.replace(secret, MASK)
    return text


def from_environment(given, environ=None):
    """The server of --redis, or else of the environment's REDIS_URL (None
    when neither is set)."""
    if given:
        return given
    return (os.environ if environ is None else environ).get("REDIS_URL") or None


def check_redis_url(url):
    """None when ``url`` is a Redis URL the client can use, otherwise what
    is wrong with it (in words that do not quote its password)."""
    if not url.isprintable():
        return "it has control characters"
    try:
        parts = urlsplit(url)
    except ValueError:
        return "it is not a URL (a host in brackets not closed)"
    scheme = parts.scheme.lower()
    if scheme not in SCHEMES or (scheme != "unix" and "//" not in url):
        return "a Redis URL starts with redis://, rediss:// or unix://"
    hostport = parts.netloc.rpartition("@")[2]
    if scheme == "unix":
        if not parts.path:
            return "unix:// needs the path of the socket"
    else:
        if hostport.startswith("["):
            host, _, port = hostport[1:].partition("]")
            port = port[1:] if port.startswith(":") else port
        else:
            host, _, port = hostport.rpartition(":") if ":" in hostport else (hostport, "", "")
        if port and not (re.fullmatch(r"[0-9]{1,5}", port) and 1 <= int(port) <= 65535):
            return "its port must be a number from 1 to 65535"
        if not re.fullmatch(r"[A-Za-z0-9._:%-]*", host):
            return "its host name has characters a host name cannot have"
    db = parts.path.lstrip("/") if scheme != "unix" else ""
    for key, value in parse_qsl(parts.query):
        if key == "db":
            db = value
    if db and not re.fullmatch(r"[0-9]{1,5}", db):
        return "its database must be a number"
    return None


def absolute_socket(url, folder):
    """``url`` as the client reads it: a Unix socket written unix:PATH (a
    relative path taken from ``folder``) becomes unix:///absolute/path."""
    if url[:5].lower() != "unix:" or url[5:7] == "//":
        return url
    return "unix://" + os.path.join(folder, url[5:])
