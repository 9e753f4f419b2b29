"""Test certificates and a service-account key document, made fresh at run time.

Nothing here is ever written outside the directory the caller names, and no
key is meant to outlive the run that made it.
"""

import datetime
import ipaddress
import json
import os
import secrets

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

DEFAULT_NAMES = ("127.0.0.1", "localhost")


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _write_private(path, data):
    """Writes a key file readable by its owner only."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def _san(names):
    entries = []
    for name in names:
        try:
            entries.append(x509.IPAddress(ipaddress.ip_address(name)))
        except ValueError:
            entries.append(x509.DNSName(name))
    return x509.SubjectAlternativeName(entries)


def _key_pem(key):
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )


def _unique_stem(dirpath, prefix):
    while True:
        stem = os.path.join(dirpath, f"{prefix}-{secrets.token_hex(4)}")
        if not os.path.exists(stem + ".pem"):
            return stem


def _server_builder(subject_cn, names, public_key, issuer_name, not_after_days=30):
    now = _now()
    return (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject_cn)]))
        .issuer_name(issuer_name)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=not_after_days))
        .add_extension(_san(names), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=False,
                crl_sign=False, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
    )


class CA:
    """A certificate authority that lives for one run.

    `cert_path` is its PEM certificate; `issue()` makes server certificates
    under it.
    """

    def __init__(self, dirpath):
        os.makedirs(dirpath, exist_ok=True)
        self.dirpath = str(dirpath)
        self._key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Vexlon test site"),
            x509.NameAttribute(NameOID.COMMON_NAME, "Vexlon test CA"),
        ])
        now = _now()
        pub = self._key.public_key()
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(pub)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(
                x509.KeyUsage(
                    digital_signature=True, content_commitment=False, key_encipherment=False,
                    data_encipherment=False, key_agreement=False, key_cert_sign=True,
                    crl_sign=True, encipher_only=False, decipher_only=False,
                ),
                critical=True,
            )
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(pub), critical=False)
            .sign(self._key, hashes.SHA256())
        )
        self.cert_path = os.path.join(self.dirpath, "ca.pem")
        with open(self.cert_path, "wb") as f:
            f.write(self.cert.public_bytes(serialization.Encoding.PEM))

    def issue(self, dirpath, names=DEFAULT_NAMES):
        """Makes a server certificate for `names` (IP addresses and DNS names)
        and returns (cert_path, key_path). Each call writes new files, so
        several servers can share one directory."""
        os.makedirs(dirpath, exist_ok=True)
        key = ec.generate_private_key(ec.SECP256R1())
        ca_pub = self._key.public_key()
        cert = (
            _server_builder(names[0], names, key.public_key(), self.cert.subject)
            .add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_pub), critical=False
            )
            .sign(self._key, hashes.SHA256())
        )
        stem = _unique_stem(str(dirpath), "server")
        cert_path, key_path = stem + ".pem", stem + ".key"
        with open(cert_path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        _write_private(key_path, _key_pem(key))
        return cert_path, key_path


def make_ca(dirpath):
    return CA(dirpath)


def make_untrusted_cert(dirpath, names=DEFAULT_NAMES):
    """A self-signed server certificate that no test CA vouches for.
    Returns (cert_path, key_path)."""
    os.makedirs(dirpath, exist_ok=True)
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
    cert = _server_builder(names[0], names, key.public_key(), subject).sign(key, hashes.SHA256())
    stem = _unique_stem(str(dirpath), "untrusted")
    cert_path, key_path = stem + ".pem", stem + ".key"
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    _write_private(key_path, _key_pem(key))
    return cert_path, key_path


class ServiceAccount:
    """A service-account key document with a fresh 2048-bit RSA key.

    `path` is the JSON document; `info` its content as a dict; `private_key`
    and `public_key` the cryptography key objects; `private_key_pem` the PKCS#8
    PEM bytes that the document carries as text.
    """

    def __init__(self, dirpath, project_id, client_email, token_uri):
        os.makedirs(dirpath, exist_ok=True)
        self.project_id = project_id
        self.client_email = client_email
        self.private_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.public_key = self.private_key.public_key()
        self.private_key_pem = _key_pem(self.private_key)
        self.private_key_id = secrets.token_hex(20)
        self.client_id = str(100000000000000000000 + secrets.randbelow(10 ** 20))
        cert_name = client_email.replace("@", "%40")
        self.info = {
            "type": "service_account",
            "project_id": project_id,
            "private_key_id": self.private_key_id,
            "private_key": self.private_key_pem.decode("ascii"),
            "client_email": client_email,
            "client_id": self.client_id,
            "auth_uri": "https://accounts.google.com/o/oauth2/auth",
            "token_uri": token_uri,
            "auth_provider_x509_cert_url": "https://www.googleapis.com/oauth2/v1/certs",
            "client_x509_cert_url": f"https://www.googleapis.com/robot/v1/metadata/x509/{cert_name}",
            "universe_domain": "googleapis.com",
        }
        self.path = os.path.join(str(dirpath), "service-account.json")
        # json.dump writes the key's line feeds as \n escapes, as the real documents do.
        data = (json.dumps(self.info, indent=2) + "\n").encode("ascii")
        _write_private(self.path, data)


def make_service_account(dirpath, project_id="vexlon-test",
                         client_email="pusher@vexlon-test.iam.example",
                         token_uri="https://oauth2.googleapis.com/token"):
    return ServiceAccount(dirpath, project_id, client_email, token_uri)
