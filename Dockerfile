# quorvel as a BIDS App: docker run IMAGE bids /data /out participant.
# Installs the wheel in dist/ (make wheel) that matches the base's own Python 3, so the base may be a Debian release
# whose Python has a wheel there (Debian 12: 3.11, Debian 13: 3.13).
ARG BASE=debian:bookworm-slim

FROM ${BASE} AS install
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends python3 python3-venv \
 && rm -rf /var/lib/apt/lists/*
COPY dist/*.whl /wheels/
# A build behind a proxy that inspects TLS hands pip its certificates as the secret pip_cert.
RUN --mount=type=secret,id=pip_cert \
    if [ -f /run/secrets/pip_cert ]; then export PIP_CERT=/run/secrets/pip_cert; fi \
 && python3 -m venv /opt/quorvel \
 && wheel=$(ls /wheels/quorvel-*-$(python3 -c 'import sys; print("cp%d%d" % sys.version_info[:2])')-*.whl) \
 && /opt/quorvel/bin/pip install --no-cache-dir --disable-pip-version-check "$wheel" \
 && /opt/quorvel/bin/quorvel --help > /dev/null

FROM ${BASE}
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends python3 \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --create-home --uid 1000 --user-group quorvel
COPY --from=install /opt/quorvel /opt/quorvel
ENV PATH=/opt/quorvel/bin:$PATH
USER quorvel
WORKDIR /home/quorvel
ENTRYPOINT ["quorvel"]
CMD ["--help"]
