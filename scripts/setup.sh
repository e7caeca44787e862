#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run. Idempotent: installs
# only what is missing. Needs root to install; without root it names what is missing and fails.
set -euo pipefail

PACKAGES=(
    # toolchain
    build-essential cmake ninja-build pkg-config ccache
    # GUI: JUCE modules and the X11/font libraries they build against
    juce-modules-source libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev
    libfreetype-dev libfontconfig1-dev
    # HTTP and HTTPS (POCO Net, NetSSL), MD5, files, JSON, lock-free queue; CAs for TLS; the
    # openssl tool makes a development build's release key
    libpoco-dev libssl-dev openssl ca-certificates libboost-filesystem-dev libboost-system-dev libboost-dev
    # bundle versions (Info.plist, XML and binary)
    libplist-dev
    # the package installer: flat packages, cpio, tar and zip; pbzx Payloads; bsdtar builds test packages
    libarchive-dev liblzma-dev libarchive-tools
    # disk images: unpacking (7zz), opening a file for the user; test images (xorriso)
    7zip xdg-utils xorriso
    # tests; curl for the download benchmark's comparison
    libgtest-dev libgmock-dev xvfb xauth curl
    # the demo and GUI tests: fonts for the window, xdpyinfo to tell whether a display answers
    fonts-dejavu-core x11-utils libpng-dev
    # the privileged helper: D-Bus (sdbus-c++, sd-bus), the system bus and polkit; its tests run a
    # private bus with a mock polkit authority
    libsdbus-c++-dev libsystemd-dev dbus polkitd python3-dbusmock
    # the Debian package: manual pages from markdown; lintian; the system test's journal and
    # private network namespace
    go-md2man lintian systemd iproute2
    # delta updates: zchunk (the library; the command-line tools to look into .zck files) and
    # nginx, the static web server that the delta tests, the benchmark and the demo serve a
    # published release feed with
    libzck-dev libzstd-dev zchunk nginx-light
)

missing=()
for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh: these packages are missing: ${missing[*]}" >&2
    echo "setup.sh: run this script as root to install them" >&2
    exit 1
fi

echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
