#!/usr/bin/env bash
# Renders the launcher's pictures from their SVG sources (needs rsvg-convert and ImageMagick).
# The PNGs, the .ico and the SVGs are committed; run this after changing draw.mjs.
set -euo pipefail
art="$(cd "$(dirname "$0")" && pwd)"
ui="$art/.."
icons="$art/../../icons"

node "$art/draw.mjs"
rsvg-convert -w 192 -h 192 "$art/favicon.svg" -o "$ui/public/favicon.png"
rsvg-convert -w 601 -h 415 "$art/logo.svg" -o "$ui/public/logo.png"
rsvg-convert -w 1728 -h 1024 "$art/splash-landscape.svg" -o "$ui/public/splash-landscape.png"
rsvg-convert -w 144 -h 144 "$icons/icon.svg" -o "$icons/icon.png"

# Windows wants the small sizes drawn from the outline, not scaled down from the large picture.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for size in 16 24 32 48 64 128 144; do
  rsvg-convert -w "$size" -h "$size" "$icons/icon.svg" -o "$tmp/$size.png"
done
convert "$tmp"/{16,24,32,48,64,128,144}.png "$icons/icon.ico"

# The freedesktop icon theme's sizes, for the Linux desktop entry; the SVG is the scalable one.
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "$icons/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" "$icons/icon.svg" -o "$icons/hicolor/${size}x${size}/apps/net.quellmark.ov.png"
done
