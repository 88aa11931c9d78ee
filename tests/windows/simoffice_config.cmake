# cmake -DIN=build_config.h.in -DOUT=... -DTUNNEL_CLIENT=<file> -DELVO_DEFAULT_API_BASE=...
#       -DELVO_VERSION=... -DELVO_SUPPORT_EMAIL=... -P simoffice_config.cmake
# The build settings of the Windows simoffice program: the tunnel client stand-in, served by the
# simulated cloud, is its pinned tunnel client, with the digest of the stand-in as just built.
file(SHA256 ${TUNNEL_CLIENT} ELVO_CLOUDFLARED_SHA256)
set(ELVO_CLOUDFLARED_URL "${ELVO_DEFAULT_API_BASE}/cloudflared/cloudflared-windows-amd64.exe")
configure_file(${IN} ${OUT} @ONLY)
