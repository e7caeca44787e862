#!/usr/bin/env bash
# Builds flat packages (xar) for tests and the demo.
#
#   make-flat-package.sh OUT.pkg PAYLOAD [--install-location PATH] [--identifier ID] [--version V]
#                        [--scripts DIR] [--payload-compression gzip|rsyncable|none]
#       A component package: a PackageInfo, the Payload and, with --scripts, a Scripts archive.
#       PAYLOAD is a folder, packed as a gzip-compressed cpio archive by default, or for small
#       delta updates as a reproducible tar archive, gzip --rsyncable ("rsyncable") or left
#       uncompressed ("none"); or a ready Payload file used as it is (any compression, or pbzx).
#   make-flat-package.sh --product OUT.pkg COMPONENT.pkg...
#       A product archive: a Distribution naming the components in the order given, and each
#       component under its own file name.
#
# Files in the package are stored without further compression, so a test can find a Payload's
# bytes in the package.
set -euo pipefail

usage() {
    sed -n '4,12s/^# \{0,1\}//p' "$0" >&2
    exit 2
}

# Text made safe for an XML attribute or element.
xml_escape() {
    local text=$1
    text=${text//&/&amp;}
    text=${text//</&lt;}
    text=${text//>/&gt;}
    text=${text//\"/&quot;}
    printf '%s' "$text"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pack_xar() {  # OUT DIR NAME...
    local out=$1 dir=$2
    shift 2
    bsdtar --format xar --options xar:compression=none -cf "$out.tmp" -C "$dir" "$@"
    mv "$out.tmp" "$out"
}

if [ "${1:-}" = "--product" ]; then
    [ $# -ge 3 ] || usage
    out=$2
    shift 2
    mkdir "$work/product"
    refs=
    for component in "$@"; do
        name=$(basename "$component")
        case $name in
            *.pkg) ;;
            *) echo "make-flat-package.sh: a component's file name must end in .pkg: $component" >&2; exit 2 ;;
        esac
        mkdir "$work/product/$name"
        bsdtar -xf "$component" -C "$work/product/$name"
        id=$(xml_escape "${name%.pkg}")
        refs+="    <pkg-ref id=\"$id\">#$(xml_escape "$name")</pkg-ref>"$'\n'
    done
    {
        printf '<?xml version="1.0" encoding="utf-8"?>\n<installer-gui-script minSpecVersion="1">\n'
        printf '%s' "$refs"
        printf '</installer-gui-script>\n'
    } > "$work/product/Distribution"
    # The archive holds the components sorted by name, so that only the Distribution sets the order.
    mapfile -t names < <(for component in "$@"; do basename "$component"; done | LC_ALL=C sort)
    pack_xar "$out" "$work/product" Distribution "${names[@]}"
    exit 0
fi

[ $# -ge 2 ] || usage
out=$1
payload=$2
shift 2
location=/
identifier=com.toravex.package
version=1.0
scripts=
compression=gzip
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
        --install-location) location=$2 ;;
        --identifier) identifier=$2 ;;
        --version) version=$2 ;;
        --scripts) scripts=$2 ;;
        --payload-compression)
            case $2 in gzip | rsyncable | none) compression=$2 ;; *) usage ;; esac ;;
        *) usage ;;
    esac
    shift 2
done

mkdir "$work/component"
if [ -d "$payload" ]; then
    # A plain gzip stream changes entirely after its first changed byte; an rsyncable one starts
    # afresh at points that the content chooses, and an uncompressed one changes only where the
    # files do. These two are tar archives in name order, with no owner but root: cpio headers
    # hold inode numbers, which differ from one build to the next in every file's header.
    (cd "$payload" && find . -mindepth 1 | LC_ALL=C sort) > "$work/names"
    stable_tar() { bsdtar -cf - --format ustar --uid 0 --gid 0 --uname root --gname root -C "$payload" -n -T "$work/names"; }
    case $compression in
        gzip) bsdtar -cf "$work/component/Payload" --format odc --gzip -C "$payload" . ;;
        rsyncable) stable_tar | gzip -n --rsyncable > "$work/component/Payload" ;;
        none) stable_tar > "$work/component/Payload" ;;
    esac
elif [ -f "$payload" ]; then
    cp "$payload" "$work/component/Payload"
else
    echo "make-flat-package.sh: no such folder or file: $payload" >&2
    exit 2
fi
printf '<?xml version="1.0" encoding="utf-8"?>\n<pkg-info format-version="2" identifier="%s" version="%s" install-location="%s"/>\n' \
    "$(xml_escape "$identifier")" "$(xml_escape "$version")" "$(xml_escape "$location")" \
    > "$work/component/PackageInfo"
entries=(PackageInfo)
if [ -n "$scripts" ]; then
    bsdtar -cf "$work/component/Scripts" --format odc --gzip -C "$scripts" .
    entries+=(Scripts)
fi
entries+=(Payload)
pack_xar "$out" "$work/component" "${entries[@]}"
