"""The simulated site: every peer of the door controller on loopback.

Modules:
  ca       test CA, server certificates and a service-account key document
  mgmt     management web server (HTTPS): address file and the .asp endpoints
  link     TCP link server, and PortKeeper, a loopback port that can accept,
           refuse or stay silent
  echo     public-address echo (HTTPS) and the internet probe listener (TCP)
  cidline  caller-ID line on a pseudo-terminal
  google   token and FCM endpoints (HTTPS), when present
  site     the whole site in one object, and the config.ini it implies
  tlshttp  the threaded HTTPS server base shared by mgmt, google and echo
           (HTTP/1.1 keep-alive, connection and handshake counts)
  proxy    a TCP proxy that delays each direction, so a peer looks one round
           trip away

Every server binds 127.0.0.1 on a port the OS chooses, runs in daemon threads
of the calling process, and every wait is bounded.
"""
